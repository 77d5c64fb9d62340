// TLS over a connected socket with SChannel, the Windows build's TLS: TLS
// 1.2 or 1.3 only. SChannel is told to leave the server's certificate to
// us (manual validation), and we verify it after the handshake, before any
// byte of ours is sent: the chain must end at one of the authorities of
// `forward-ca` (or be trusted by the system's store when none is given),
// every certificate in it valid now and the server's fit for TLS servers,
// and the certificate must name the URL's host (an IP address only by an
// IP address entry). The contract is os/tls_stream.h. The bytes go
// through the seam's socket calls (fwd_os.h); this file holds only the
// security calls.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// UNICODE_STRING, which SCH_CREDENTIALS (needed for TLS 1.3) refers to.
#include <subauth.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "forward/fwd_os.h"
#include "forward/session.h"
#include "os/tls_stream.h"
#include "os/utf8.h"

namespace trqlogd {
namespace forward {
namespace {

std::wstring Wide(const std::string& utf8) {
  trq::utf8::Text text = trq::utf8::FromUtf8(utf8.data(), utf8.size());
  return std::wstring(text.begin(), text.end());
}

// "0x80090325 SEC_E_UNTRUSTED_ROOT" and the system's words where it has them.
std::string StatusText(SECURITY_STATUS status) {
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
  char* message = nullptr;
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<char*>(&message), 0, nullptr);
  while (length > 0 && (message[length - 1] == '\r' || message[length - 1] == '\n' || message[length - 1] == ' '))
    --length;
  if (length > 0) text += ": " + std::string(message, length);
  if (message != nullptr) LocalFree(message);
  return text;
}

using Der = std::vector<BYTE>;

// The DER contents of each "-----BEGIN `label`-----" block of a PEM text
// (text around and between the blocks, as certtool writes it, is skipped).
std::vector<Der> PemBlocks(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  std::vector<Der> blocks;
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const size_t body = at + begin.size();
    const size_t stop = pem.find(end, body);
    if (stop == std::string::npos) break;
    at = stop + end.size();
    DWORD size = 0;
    const char* base64 = pem.data() + body;
    const DWORD length = static_cast<DWORD>(stop - body);
    if (!CryptStringToBinaryA(base64, length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) continue;
    Der der(size);
    if (CryptStringToBinaryA(base64, length, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) {
      der.resize(size);
      blocks.push_back(std::move(der));
    }
  }
  return blocks;
}

// The certificates of a PEM file (every CERTIFICATE block) in a new memory
// store; null with `why` when the file cannot be read or holds none.
HCERTSTORE LoadPemCertificates(const std::string& path, std::string* why) {
  std::string pem;
  bool missing = false;
  if (!fos::ReadWhole(path, &pem, &missing, why)) return nullptr;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) {
    *why = path + ": no certificate store: " + StatusText(static_cast<SECURITY_STATUS>(GetLastError()));
    return nullptr;
  }
  int count = 0;
  for (const Der& der : PemBlocks(pem, "CERTIFICATE")) {
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++count;
  }
  if (count == 0) {
    CertCloseStore(store, 0);
    *why = "no certificate authority read from " + path;
    return nullptr;
  }
  return store;
}

std::string LastErrorText() { return StatusText(static_cast<SECURITY_STATUS>(GetLastError())); }

// Key material is wiped before its memory is given back.
void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}
void Wipe(std::string* text) { Wipe(&(*text)[0], text->size()); }
void Wipe(std::vector<Der>* blocks) {
  for (Der& der : *blocks) Wipe(der.data(), der.size());
}

// One DER element of der[at, end): its tag and where its contents lie.
// False when it is malformed or runs past `end`.
struct DerElement {
  BYTE tag = 0;
  size_t start = 0, length = 0;
  size_t end() const { return start + length; }
};
bool ReadDer(const Der& der, size_t at, size_t end, DerElement* e) {
  if (end > der.size() || at >= end || end - at < 2) return false;
  e->tag = der[at];
  size_t length = der[at + 1];
  size_t p = at + 2;
  if ((length & 0x80) != 0) {
    const size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || bytes > end - p) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | der[p++];
  }
  if (length > end - p) return false;
  e->start = p;
  e->length = length;
  return true;
}

// The PKCS #1 RSA key inside a PKCS #8 PrivateKeyInfo: SEQUENCE { INTEGER
// version, SEQUENCE { OID rsaEncryption, ... }, OCTET STRING key, ... }.
// Read here because Wine's CryptoAPI does not decode PKCS #8.
bool RsaKeyOfPkcs8(const Der& der, Der* pkcs1) {
  static const BYTE kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  DerElement info, version, algorithm, oid, key;
  if (!ReadDer(der, 0, der.size(), &info) || info.tag != 0x30) return false;
  if (!ReadDer(der, info.start, info.end(), &version) || version.tag != 0x02) return false;
  if (!ReadDer(der, version.end(), info.end(), &algorithm) || algorithm.tag != 0x30) return false;
  if (!ReadDer(der, algorithm.start, algorithm.end(), &oid) || oid.tag != 0x06) return false;
  if (oid.length != sizeof kRsaEncryption || memcmp(&der[oid.start], kRsaEncryption, oid.length) != 0) return false;
  if (!ReadDer(der, algorithm.end(), info.end(), &key) || key.tag != 0x04) return false;
  pkcs1->assign(der.begin() + static_cast<ptrdiff_t>(key.start), der.begin() + static_cast<ptrdiff_t>(key.end()));
  return true;
}

// The RSA private key of a PEM file as a CryptoAPI PRIVATEKEYBLOB: PKCS #1
// ("RSA PRIVATE KEY", as certtool writes it) or unencrypted PKCS #8
// ("PRIVATE KEY", as openssl writes it). SChannel signs with RSA keys only.
bool LoadRsaKeyBlob(const std::string& path, Der* blob, std::string* why) {
  std::string pem;
  bool missing = false;
  if (!fos::ReadWhole(path, &pem, &missing, why)) return false;
  std::vector<Der> pkcs1 = PemBlocks(pem, "RSA PRIVATE KEY");
  std::vector<Der> pkcs8 = PemBlocks(pem, "PRIVATE KEY");
  Wipe(&pem);
  for (const Der& der : pkcs8) {
    Der inner;
    if (RsaKeyOfPkcs8(der, &inner)) pkcs1.push_back(std::move(inner));
    Wipe(inner.data(), inner.size());
  }
  Wipe(&pkcs8);
  if (pkcs1.empty()) {
    *why = path + ": no RSA private key (PEM \"RSA PRIVATE KEY\" or unencrypted \"PRIVATE KEY\")";
    return false;
  }
  BYTE* decoded = nullptr;
  DWORD size = 0;
  const bool ok =
      CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, pkcs1[0].data(),
                          static_cast<DWORD>(pkcs1[0].size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size);
  Wipe(&pkcs1);
  if (!ok) {
    *why = path + ": the RSA private key cannot be read: " + LastErrorText();
    return false;
  }
  blob->assign(decoded, decoded + size);
  Wipe(decoded, size);
  LocalFree(decoded);
  return true;
}

// The client certificate (the first of `tls.cert_file`) with its private
// key (`tls.key_file`). The key lives in an ephemeral key container of
// this process (CRYPT_VERIFYCONTEXT): never written to disk, gone with the
// certificate, which owns the container through its key context. It is
// exportable because Wine's SChannel hands the key to GnuTLS that way.
PCCERT_CONTEXT LoadClientCertificate(const TlsFiles& tls, std::string* why) {
  std::string pem;
  bool missing = false;
  if (!fos::ReadWhole(tls.cert_file, &pem, &missing, why)) return nullptr;
  const std::vector<Der> certificates = PemBlocks(pem, "CERTIFICATE");
  PCCERT_CONTEXT certificate = certificates.empty()
                                   ? nullptr
                                   : CertCreateCertificateContext(X509_ASN_ENCODING, certificates[0].data(),
                                                                  static_cast<DWORD>(certificates[0].size()));
  if (certificate == nullptr) {
    *why = "no client certificate read from " + tls.cert_file;
    return nullptr;
  }
  std::unique_ptr<const CERT_CONTEXT, BOOL(WINAPI*)(PCCERT_CONTEXT)> hold(certificate, CertFreeCertificateContext);
  Der blob;
  if (!LoadRsaKeyBlob(tls.key_file, &blob, why)) return nullptr;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    Wipe(blob.data(), blob.size());
    *why = "key container for " + tls.key_file + ": " + LastErrorText();
    return nullptr;
  }
  HCRYPTKEY key = 0;
  const bool imported =
      CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &key) != 0;
  Wipe(blob.data(), blob.size());
  if (!imported) {
    *why = tls.key_file + ": the key cannot be imported: " + LastErrorText();
    CryptReleaseContext(provider, 0);
    return nullptr;
  }
  CryptDestroyKey(key);  // the container keeps the key pair
  // The key must be the certificate's: its public half against the
  // certificate's, so that a mismatch is named here, not by the server.
  DWORD size = 0;
  CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
  std::vector<BYTE> info(size > 0 ? size : 1);
  const bool matches = size > 0 &&
                       CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()), &size) &&
                       CertComparePublicKeyInfo(X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()),
                                                &certificate->pCertInfo->SubjectPublicKeyInfo);
  if (!matches) {
    *why = tls.key_file + " is not the key of the certificate " + tls.cert_file;
    CryptReleaseContext(provider, 0);
    return nullptr;
  }
  CERT_KEY_CONTEXT key_context = {};
  key_context.cbSize = sizeof key_context;
  key_context.hCryptProv = provider;
  key_context.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID, 0, &key_context)) {
    *why = "client certificate " + tls.cert_file + ": " + LastErrorText();
    CryptReleaseContext(provider, 0);
    return nullptr;
  }
  return hold.release();
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

bool InStore(HCERTSTORE store, PCCERT_CONTEXT certificate) {
  bool found = false;
  PCCERT_CONTEXT c = nullptr;
  while (!found && (c = CertEnumCertificatesInStore(store, c)) != nullptr) found = SameCertificate(c, certificate);
  if (c != nullptr) CertFreeCertificateContext(c);
  return found;
}

// The chain's error bits in words (the ones a rejected chain shows).
std::string ChainErrors(DWORD bits) {
  struct Bit {
    DWORD bit;
    const char* text;
  };
  static const Bit kBits[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate is expired or not yet valid"},
      {CERT_TRUST_IS_REVOKED, "a certificate is revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature is wrong"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the certificate is not for TLS servers"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "its root is not trusted"},
      {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
      {CERT_TRUST_INVALID_EXTENSION, "an extension is invalid"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "an issuer is no authority"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "name constraints are not met"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "the chain does not reach a root"},
  };
  std::string text;
  for (const Bit& b : kBits) {
    if ((bits & b.bit) != 0) text += (text.empty() ? "" : ", ") + std::string(b.text);
  }
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(bits));
  return (text.empty() ? std::string("chain error") : text) + " (" + hex + ")";
}

// An IPv4 or IPv6 address in its bytes; false for a host name.
bool AddressBytes(const std::string& host, std::string* bytes) {
  unsigned char buffer[16];
  if (InetPtonA(AF_INET, host.c_str(), buffer) == 1) {
    bytes->assign(reinterpret_cast<char*>(buffer), 4);
    return true;
  }
  if (InetPtonA(AF_INET6, host.c_str(), buffer) == 1) {
    bytes->assign(reinterpret_cast<char*>(buffer), 16);
    return true;
  }
  return false;
}

std::string Lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// RFC 6125 matching of a DNS name of the certificate: equal, ignoring case,
// or a "*." wildcard that stands for exactly the host's first label.
bool NameMatches(std::string pattern, const std::string& host) {
  pattern = Lower(pattern);
  const std::string h = Lower(host);
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    size_t dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.compare(dot, std::string::npos, pattern, 1, std::string::npos) == 0;
  }
  return pattern == h;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Whether the certificate names `host`: a name by a DNS entry of its
// subjectAltName (by its common name only when it has no DNS entry), an
// address only by an IP address entry.
bool NamesHost(PCCERT_CONTEXT certificate, const std::string& host) {
  std::string address;
  const bool is_address = AddressBytes(host, &address);
  bool has_dns_name = false, matched = false;
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                certificate->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (extension != nullptr &&
      CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                          CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
      if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        has_dns_name = true;
        matched = !is_address && NameMatches(Narrow(entry.pwszDNSName), host);
      } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        matched = is_address && entry.IPAddress.cbData == address.size() &&
                  memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
      }
    }
    LocalFree(names);
  }
  if (matched || is_address || has_dns_name) return matched;
  wchar_t common_name[256] = {};
  CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common_name, 256);
  return common_name[0] != 0 && Lower(Narrow(common_name)) == Lower(host);
}

class SchannelStream : public Stream {
 public:
  explicit SchannelStream(fos::Socket s) : socket_(s) {
    SecInvalidateHandle(&credentials_);
    SecInvalidateHandle(&context_);
  }
  ~SchannelStream() override {
    if (established_) SendCloseNotify();
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
    if (SecIsValidHandle(&credentials_)) FreeCredentialsHandle(&credentials_);
    if (authorities_ != nullptr) CertCloseStore(authorities_, 0);
    if (client_ != nullptr) CertFreeCertificateContext(client_);
    fos::Close(socket_);
  }

  bool Start(const CollectorUrl& url, const TlsFiles& tls, std::string* why) {
    if (!tls.cert_file.empty() && (client_ = LoadClientCertificate(tls, why)) == nullptr) return false;
    if (!tls.ca_file.empty() && (authorities_ = LoadPemCertificates(tls.ca_file, why)) == nullptr) return false;
    if (!AcquireCredentials(why)) return false;
    std::string address;
    // The server name goes out as SNI; an address is no name to send.
    if (!AddressBytes(url.host, &address)) target_ = Wide(url.host);
    if (!Handshake(url.host, why) || !CheckVersion(url.host, why)) return false;
    const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) {
      *why = "TLS record sizes: " + StatusText(status);
      return false;
    }
    if (!Verify(url.host, tls.ca_file, why)) return false;
    established_ = true;
    return true;
  }

  // Credentials for TLS 1.2 and 1.3 only. Windows negotiates TLS 1.3 only
  // with SCH_CREDENTIALS (Windows 10 1809 and later), and refuses the 1.3
  // bit in the older SCHANNEL_CRED; where SCH_CREDENTIALS is not known,
  // SCHANNEL_CRED with TLS 1.2 alone. Either way SChannel leaves the
  // server's certificate to us (Verify) and offers no client certificate
  // that it would pick on its own.
  bool AcquireCredentials(std::string* why) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    const DWORD count = client_ != nullptr ? 1 : 0;
    PCCERT_CONTEXT* certificates = client_ != nullptr ? &client_ : nullptr;
    TLS_PARAMETERS parameters = {};
    parameters.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS current = {};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.cCreds = count;
    current.paCred = certificates;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &current,
                                  nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED older = {};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.cCreds = count;
      older.paCred = certificates;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      older.dwFlags = flags;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &older, nullptr, nullptr, &credentials_, &expiry);
    }
    if (status != SEC_E_OK) {
      SecInvalidateHandle(&credentials_);
      *why = "TLS credentials: " + StatusText(status);
      return false;
    }
    return true;
  }

  bool Write(const char* data, size_t length, std::string* why) override {
    const size_t written = length;
    std::vector<char> record;
    while (length > 0) {
      const size_t n = length < sizes_.cbMaximumMessage ? length : sizes_.cbMaximumMessage;
      record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
      memcpy(record.data() + sizes_.cbHeader, data, n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0);
      if (status != SEC_E_OK) {
        *why = "TLS send: " + StatusText(status);
        return false;
      }
      // The trailer may come out shorter than its room: send what was made.
      const size_t made = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!Put(record.data(), made, kIoTimeoutMs, why)) return false;
      data += n;
      length -= n;
    }
    wire_.Wrote(written);
    return true;
  }

  bool Delivered(uint64_t* bytes, std::string* why) override {
    uint64_t held = 0;
    if (!fos::Unacknowledged(socket_, wire_.wire(), &held, why)) return false;
    *bytes = wire_.DeliveredOf(wire_.wire() - held);
    return true;
  }

  long Read(char* buffer, size_t capacity, int timeout_ms, std::string* why) override {
    const int64_t give_up = fos::MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    while (plain_.empty() && !peer_closed_) {
      if (!incoming_.empty()) {
        const int decrypted = Decrypt(why);
        if (decrypted < 0) return fos::kFailed;
        if (decrypted > 0) continue;
      }
      // A record is incomplete (or none came yet): wait for more bytes.
      const int64_t left = give_up - fos::MonotonicMs();
      const long got = ReceiveMore(left > 0 ? static_cast<int>(left) : 0, why);
      if (got == 0) peer_closed_ = true;
      if (got < 0) return got;
    }
    const size_t n = plain_.size() < capacity ? plain_.size() : capacity;
    memcpy(buffer, plain_.data(), n);
    plain_.erase(0, n);
    return static_cast<long>(n);
  }

 private:
  static constexpr size_t kIncomingMost = 256 * 1024;
  static constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

  // Appends what the socket has to `incoming_`: the count, 0 when the peer
  // closed, fos::kTimedOut or fos::kFailed (with `why`). Beyond
  // kIncomingMost bytes that make no whole record or handshake message it
  // fails: a TLS record is at most 16 KiB and some overhead, and a peer
  // must not make us buffer what it announces.
  long ReceiveMore(int timeout_ms, std::string* why) {
    char chunk[16384];
    if (incoming_.size() >= kIncomingMost) {
      *why = "TLS receive: the collector sent " + std::to_string(incoming_.size()) +
             " bytes that make no whole TLS record or handshake message";
      return fos::kFailed;
    }
    long n = fos::Receive(socket_, chunk, sizeof chunk, timeout_ms, why);
    if (n > 0) incoming_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // Every byte for the socket goes through here, counted for Delivered.
  bool Put(const char* data, size_t length, int timeout_ms, std::string* why) {
    if (!fos::SendAll(socket_, data, length, timeout_ms, why)) return false;
    wire_.Put(length);
    return true;
  }

  // Sends the handshake's output tokens and frees them.
  bool SendTokens(SecBuffer* out, std::string* why) {
    bool sent = true;
    if (out->pvBuffer != nullptr && out->cbBuffer > 0)
      sent = Put(static_cast<const char*>(out->pvBuffer), out->cbBuffer, kIoTimeoutMs, why);
    if (out->pvBuffer != nullptr) FreeContextBuffer(out->pvBuffer);
    out->pvBuffer = nullptr;
    out->cbBuffer = 0;
    return sent;
  }

  // Keeps in `incoming_` only the bytes SChannel left over (an EXTRA buffer).
  void KeepExtra(const SecBuffer& maybe_extra) {
    if (maybe_extra.BufferType == SECBUFFER_EXTRA && maybe_extra.cbBuffer <= incoming_.size())
      incoming_.erase(0, incoming_.size() - maybe_extra.cbBuffer);
    else
      incoming_.clear();
  }

  // The handshake from the start (the context is not yet made), or its
  // continuation with the bytes in `incoming_` (a renegotiation, TLS 1.3's
  // messages after the handshake).
  bool Handshake(const std::string& host, std::string* why) {
    const bool fresh = !SecIsValidHandle(&context_);
    // A continuation starts with what `incoming_` holds, even nothing:
    // SChannel says whether it needs more (SEC_E_INCOMPLETE_MESSAGE).
    bool need_bytes = false;
    wchar_t* target = target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str());
    for (bool first = fresh;; first = false) {
      if (need_bytes) {
        const long got = ReceiveMore(kIoTimeoutMs, why);
        if (got == 0 || got == fos::kTimedOut) {
          *why = "TLS handshake with " + host +
                 (got == 0 ? ": the collector closed the connection" : ": the collector did not answer in time");
          return false;
        }
        if (got < 0) return false;
      }
      SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, &incoming_[0]},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input = {SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc output = {SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target, request_,
                                                          0, 0, first ? nullptr : &input, 0,
                                                          first ? &context_ : nullptr, &output, &attributes, nullptr);
      if ((status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_INCOMPLETE_CREDENTIALS) &&
          out[0].pvBuffer != nullptr) {
        FreeContextBuffer(out[0].pvBuffer);
        out[0].pvBuffer = nullptr;
        out[0].cbBuffer = 0;
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_bytes = true;
        continue;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && (request_ & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
        // The server asks for a client certificate and we have none: the
        // same bytes again, going on without one (the server decides
        // whether that will do). Once only.
        request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
        need_bytes = false;
        continue;
      }
      if (FAILED(status)) {
        if (first) SecInvalidateHandle(&context_);
        if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
        *why = "TLS handshake with " + host + ": " + StatusText(status);
        return false;
      }
      if (!SendTokens(&out[0], why)) return false;
      if (!first) KeepExtra(in[1]);
      if (status == SEC_E_OK) return true;
      if (status != SEC_I_CONTINUE_NEEDED) {
        *why = "TLS handshake with " + host + ": " + StatusText(status);
        return false;
      }
      need_bytes = incoming_.empty();
    }
  }

  // Decrypts the first record of `incoming_`: 1 done (its bytes, if any, in
  // `plain_`), 0 the record is incomplete, -1 failed (with `why`).
  int Decrypt(std::string* why) {
    SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, &incoming_[0]},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
      *why = "TLS receive: " + StatusText(status);
      return -1;
    }
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain_.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
    }
    if (extra != nullptr)
      KeepExtra(*extra);
    else
      incoming_.clear();
    if (status == SEC_I_CONTEXT_EXPIRED) {
      // The collector's close_notify: it sends nothing more.
      peer_closed_ = true;
      established_ = false;
    }
    if (status == SEC_I_RENEGOTIATE && !Handshake("the collector", why)) return -1;
    return 1;
  }

  // The version the handshake settled on must be TLS 1.2 or 1.3. Not every
  // SChannel honours the versions that the credentials disable (Wine 8
  // takes SCH_CREDENTIALS and ignores its TLS_PARAMETERS), so it is checked
  // here, before any byte of ours is sent.
  bool CheckVersion(const std::string& host, std::string* why) {
    SecPkgContext_ConnectionInfo info = {};
    const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) {
      *why = "TLS version of " + host + ": " + StatusText(status);
      return false;
    }
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      const char* name = (info.dwProtocol & SP_PROT_TLS1_1_CLIENT) != 0   ? "TLS 1.1"
                         : (info.dwProtocol & SP_PROT_TLS1_0_CLIENT) != 0 ? "TLS 1.0"
                                                                          : "an older protocol";
      char hex[16];
      snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(info.dwProtocol));
      *why = "TLS handshake with " + host + ": the collector settled on " + name + " (" + hex +
             "); TLS 1.2 or later is required";
      return false;
    }
    return true;
  }

  // The server's certificate, verified: the chain, then the host name.
  bool Verify(const std::string& host, const std::string& ca_file, std::string* why) {
    PCCERT_CONTEXT server = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
    if (status != SEC_E_OK || server == nullptr) {
      *why = "the collector " + host + " showed no certificate: " + StatusText(status);
      return false;
    }
    std::unique_ptr<const CERT_CONTEXT, BOOL(WINAPI*)(PCCERT_CONTEXT)> hold(server, CertFreeCertificateContext);
    // The chain is built from what the server sent (its store) and our
    // authorities; the system's own stores are searched as well.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr) {
      *why = "certificate store: " + StatusText(static_cast<SECURITY_STATUS>(GetLastError()));
      return false;
    }
    if (server->hCertStore != nullptr) CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
    if (authorities_ != nullptr) CertAddStoreToCollection(extra, authorities_, 0, 0);
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {server_auth};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
    CertCloseStore(extra, 0);
    if (!built || chain == nullptr) {
      *why = "the collector's certificate is not trusted: no chain: " +
             StatusText(static_cast<SECURITY_STATUS>(GetLastError()));
      return false;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, void(WINAPI*)(PCCERT_CHAIN_CONTEXT)> hold_chain(chain,
                                                                                              CertFreeCertificateChain);
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (authorities_ != nullptr) {
      // A private authority is no root the system trusts: that one bit is
      // expected, provided the root is one of the configured certificates.
      const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
      const bool ours = simple != nullptr && simple->cElement > 0 &&
                        InStore(authorities_, simple->rgpElement[simple->cElement - 1]->pCertContext);
      if (!ours) {
        *why = "the collector's certificate is not trusted: it does not chain to an authority of " + ca_file;
        return false;
      }
      errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // Revocation is not asked for (a private authority publishes no list),
    // so its bits are never set; every other bit rejects the chain.
    if (errors != 0) {
      *why = "the collector's certificate is not trusted: " + ChainErrors(errors);
      return false;
    }
    if (!NamesHost(server, host)) {
      *why = "the collector's certificate is not trusted: it does not name the host " + host;
      return false;
    }
    return true;
  }

  // An orderly end: our close_notify, sent if the socket takes it at once.
  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
    SecBufferDesc control_desc = {SECBUFFER_VERSION, 1, control};
    if (ApplyControlToken(&context_, &control_desc) != SEC_E_OK) return;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    wchar_t* target = target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str());
    SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, &context_, target, kRequest, 0, 0, nullptr, 0,
                                                        nullptr, &output, &attributes, nullptr);
    std::string ignored;
    if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
      if (out[0].pvBuffer != nullptr && out[0].cbBuffer > 0)
        Put(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer, 0, &ignored);
    }
    if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
  }

  fos::Socket socket_;
  CredHandle credentials_;
  CtxtHandle context_;
  HCERTSTORE authorities_ = nullptr;
  PCCERT_CONTEXT client_ = nullptr;
  std::wstring target_;
  SecPkgContext_StreamSizes sizes_ = {};
  WireCount wire_;
  std::string incoming_;              // received, not yet decrypted
  std::string plain_;                 // decrypted, not yet read
  unsigned long request_ = kRequest;  // what InitializeSecurityContext is asked for
  bool established_ = false;
  bool peer_closed_ = false;
};

}  // namespace

std::unique_ptr<Stream> OpenTlsStream(fos::Socket socket, const CollectorUrl& url, const TlsFiles& tls,
                                      std::string* why) {
  std::unique_ptr<SchannelStream> stream(new SchannelStream(socket));
  if (!stream->Start(url, tls, why)) return nullptr;
  return std::unique_ptr<Stream>(stream.release());
}

}  // namespace forward
}  // namespace trqlogd
