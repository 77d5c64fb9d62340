// The PEM files that the forwarding settings name, read for SChannel: the
// authorities of `forward-ca` into a memory store, and the client
// certificate of `forward-cert` with its RSA private key of `forward-key`
// (PKCS #1, or unencrypted PKCS #8, which is unwrapped here). Key material
// is wiped from memory once it has been handed to CryptoAPI.
#include <string.h>

#include <string>
#include <vector>

#include "os/files.h"
#include "os/net.h"
#include "os/win32/tls_internal.h"

namespace trqlogd {
namespace forward {
namespace schannel {
namespace {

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
  if (!os::ReadWhole(path, &pem, &missing, why)) return false;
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

// The first certificate of the PEM file `path`; null with `why`.
PCCERT_CONTEXT FirstCertificate(const std::string& path, std::string* why) {
  std::string pem;
  bool missing = false;
  if (!os::ReadWhole(path, &pem, &missing, why)) return nullptr;
  const std::vector<Der> certificates = PemBlocks(pem, "CERTIFICATE");
  PCCERT_CONTEXT certificate = certificates.empty()
                                   ? nullptr
                                   : CertCreateCertificateContext(X509_ASN_ENCODING, certificates[0].data(),
                                                                  static_cast<DWORD>(certificates[0].size()));
  if (certificate == nullptr) *why = "no client certificate read from " + path;
  return certificate;
}

// The RSA key pair of the PEM file `path` in an ephemeral key container of
// this process (CRYPT_VERIFYCONTEXT), never written to disk. It is
// exportable because Wine's SChannel hands the key to GnuTLS that way.
// 0 with `why`.
HCRYPTPROV ImportRsaKey(const std::string& path, std::string* why) {
  Der blob;
  if (!LoadRsaKeyBlob(path, &blob, why)) return 0;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    Wipe(blob.data(), blob.size());
    *why = "key container for " + path + ": " + LastErrorText();
    return 0;
  }
  HCRYPTKEY key = 0;
  const bool imported =
      CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &key) != 0;
  Wipe(blob.data(), blob.size());
  if (!imported) {
    *why = path + ": the key cannot be imported: " + LastErrorText();
    CryptReleaseContext(provider, 0);
    return 0;
  }
  CryptDestroyKey(key);  // the container keeps the key pair
  return provider;
}

// Whether the key pair in `provider` is the one of `certificate`: its
// public half against the certificate's.
bool IsKeyOf(HCRYPTPROV provider, PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
  std::vector<BYTE> info(size > 0 ? size : 1);
  return size > 0 &&
         CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                  reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()), &size) &&
         CertComparePublicKeyInfo(X509_ASN_ENCODING, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()),
                                  &certificate->pCertInfo->SubjectPublicKeyInfo);
}

}  // namespace

HCERTSTORE LoadPemCertificates(const std::string& path, std::string* why) {
  std::string pem;
  bool missing = false;
  if (!os::ReadWhole(path, &pem, &missing, why)) return nullptr;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) {
    *why = path + ": no certificate store: " + LastErrorText();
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

// The key's container is owned by the certificate through its key context:
// it goes with the certificate.
PCCERT_CONTEXT LoadClientCertificate(const TlsFiles& tls, std::string* why) {
  PCCERT_CONTEXT certificate = FirstCertificate(tls.cert_file, why);
  if (certificate == nullptr) return nullptr;
  CertificateHold hold(certificate, CertFreeCertificateContext);
  const HCRYPTPROV provider = ImportRsaKey(tls.key_file, why);
  if (provider == 0) return nullptr;
  // A key that is not the certificate's is named here, not by the server.
  if (!IsKeyOf(provider, certificate)) {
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

}  // namespace schannel
}  // namespace forward
}  // namespace trqlogd
