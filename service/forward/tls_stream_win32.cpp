// TLS in the Windows build: none. GnuTLS is not built for MinGW-w64, and
// the settings check refuses tls:// collectors there (forward_settings.cpp).
// Should a tls:// URL reach a session all the same, the connection is
// closed and refused: never are lines sent in the clear in place of TLS.
#include "fwd_os.h"
#include "session.h"

namespace trqlogd {
namespace forward {

std::unique_ptr<Stream> OpenTlsStream(fos::Socket socket, const CollectorUrl& url, const TlsFiles&, std::string* why) {
  fos::Close(socket);
  *why = url.text + ": tls:// is not in the Windows build";
  return nullptr;
}

}  // namespace forward
}  // namespace trqlogd
