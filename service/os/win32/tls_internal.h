// What the Windows build's TLS files share (no other file includes it):
// tls_stream.cpp, the SChannel stream (handshake, records, reads and
// writes), calls tls_certificate_file.cpp for the PEM files that the
// settings name and tls_certificate_check.cpp for the verdict on the
// collector's certificate. The contract the three implement together is
// os/tls_stream.h.
#ifndef TRQLOGD_OS_WIN32_TLS_INTERNAL_H_
#define TRQLOGD_OS_WIN32_TLS_INTERNAL_H_

// The layer's Windows headers in their order, its one wide-text conversion
// and its one text of a system message.
#include "os/win32/internal.h"
// UNICODE_STRING, which SCH_CREDENTIALS (needed for TLS 1.3) refers to.
#include <subauth.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "forward/session.h"
#include "os/utf8.h"

namespace trqlogd {
namespace forward {
namespace schannel {

using os::Wide;

// "0x80090325 SEC_E_UNTRUSTED_ROOT" and the system's words where it has them.
inline std::string StatusText(SECURITY_STATUS status) {
  struct Name {
    SECURITY_STATUS status;
    const char* name;
  };
  static const Name kNames[] = {
      {SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
      {SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
      {SEC_E_UNSUPPORTED_FUNCTION, "SEC_E_UNSUPPORTED_FUNCTION"},
      {SEC_E_TARGET_UNKNOWN, "SEC_E_TARGET_UNKNOWN"},
      {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
      {SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND"},
      {SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN"},
      {SEC_E_LOGON_DENIED, "SEC_E_LOGON_DENIED"},
      {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
      {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED"},
      {SEC_E_CONTEXT_EXPIRED, "SEC_E_CONTEXT_EXPIRED"},
      {SEC_E_INCOMPLETE_MESSAGE, "SEC_E_INCOMPLETE_MESSAGE"},
      {SEC_E_BUFFER_TOO_SMALL, "SEC_E_BUFFER_TOO_SMALL"},
      {SEC_E_WRONG_PRINCIPAL, "SEC_E_WRONG_PRINCIPAL"},
      {SEC_E_CERT_EXPIRED, "SEC_E_CERT_EXPIRED"},
      {SEC_E_UNTRUSTED_ROOT, "SEC_E_UNTRUSTED_ROOT"},
      {SEC_E_ILLEGAL_MESSAGE, "SEC_E_ILLEGAL_MESSAGE"},
      {SEC_E_CERT_UNKNOWN, "SEC_E_CERT_UNKNOWN"},
      {SEC_E_ALGORITHM_MISMATCH, "SEC_E_ALGORITHM_MISMATCH"},
      {SEC_E_DECRYPT_FAILURE, "SEC_E_DECRYPT_FAILURE"},
      {SEC_E_ENCRYPT_FAILURE, "SEC_E_ENCRYPT_FAILURE"},
      {SEC_E_UNSUPPORTED_PREAUTH, "SEC_E_UNSUPPORTED_PREAUTH"},
      {SEC_I_CONTEXT_EXPIRED, "SEC_I_CONTEXT_EXPIRED"},
      {SEC_I_RENEGOTIATE, "SEC_I_RENEGOTIATE"},
      {SEC_I_INCOMPLETE_CREDENTIALS, "SEC_I_INCOMPLETE_CREDENTIALS"},
  };
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  std::string text = hex;
  for (const Name& n : kNames) {
    if (n.status == status) text += std::string(" ") + n.name;
  }
  const std::string message = os::SystemMessage(static_cast<unsigned long>(status));
  if (!message.empty()) text += ": " + message;
  return text;
}

inline std::string LastErrorText() { return StatusText(static_cast<SECURITY_STATUS>(GetLastError())); }

// A certificate context of ours, freed with the holder.
using CertificateHold = std::unique_ptr<const CERT_CONTEXT, BOOL(WINAPI*)(PCCERT_CONTEXT)>;

// tls_certificate_file.cpp

// The certificates of a PEM file (every CERTIFICATE block) in a new memory
// store; null with `why` when the file cannot be read or holds none.
HCERTSTORE LoadPemCertificates(const std::string& path, std::string* why);
// The client certificate (the first of `tls.cert_file`) with its RSA
// private key (`tls.key_file`), which must be the certificate's; null with
// `why`.
PCCERT_CONTEXT LoadClientCertificate(const TlsFiles& tls, std::string* why);

// tls_certificate_check.cpp

// An IPv4 or IPv6 address in its bytes; false for a host name.
bool AddressBytes(const std::string& host, std::string* bytes);
// Whether the collector's certificate `server` may be trusted for `host`:
// its chain ends at one of `authorities` (the certificates of `ca_file`)
// or, when that is null, is trusted by the system's store, and the
// certificate names `host`. False with `why` saying what failed.
bool CheckCollectorCertificate(PCCERT_CONTEXT server, HCERTSTORE authorities, const std::string& host,
                               const std::string& ca_file, std::string* why);

}  // namespace schannel
}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_OS_WIN32_TLS_INTERNAL_H_
