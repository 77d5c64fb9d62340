// The forwarder's TLS: a stream (forward/session.h) of TLS 1.2 or 1.3 over a
// connected socket, for tls:// and relp+tls:// collectors. The one
// contract of its two implementations: os/posix/tls_stream.cpp with GnuTLS,
// os/win32/tls_stream.cpp with SChannel (beside it tls_certificate_file.cpp
// reads the PEM files and tls_certificate_check.cpp verifies the
// collector's certificate, with tls_internal.h between them). Both send
// their bytes through the forwarder's socket calls (os/net.h).
#ifndef TRQLOGD_OS_TLS_STREAM_H_
#define TRQLOGD_OS_TLS_STREAM_H_

#include <memory>
#include <string>

#include "forward/collector_url.h"
#include "forward/session.h"
#include "os/net.h"

namespace trqlogd {
namespace forward {

// Makes `socket`, connected to the collector of `url`, a TLS stream and
// completes the handshake, each wait for the collector bounded by
// kIoTimeoutMs. Verification cannot be turned off: the collector's
// certificate must chain to an authority of `tls.ca_file` (the system's
// trusted authorities when empty) and name `url.host`, and the handshake
// must settle on TLS 1.2 or later; nothing written to the stream goes out
// before that holds. With `tls.cert_file` the stream offers that client
// certificate, whose private key is `tls.key_file` (PEM; the Windows build
// takes RSA keys only). The host name goes out as the server name (SNI)
// unless it is an address.
//
// The socket is the stream's from the call on: closed with the stream, or
// before the call returns null with `why` (what failed: a file, the
// handshake, the certificate, the version). The stream's Write returns
// once every record of its bytes is on the socket, and Delivered counts
// them by the socket's acknowledged bytes (WireCount). One thread uses a
// stream at a time.
std::unique_ptr<Stream> OpenTlsStream(os::Socket socket, const CollectorUrl& url, const TlsFiles& tls,
                                      std::string* why);

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_OS_TLS_STREAM_H_
