// The verdict on the collector's certificate, which SChannel leaves to us
// (manual validation) and the stream asks for after the handshake, before
// any byte of ours is sent: the chain must end at one of the authorities
// of `forward-ca` (or be trusted by the system's store when none is
// given), every certificate in it valid now and the server's fit for TLS
// servers, and the certificate must name the URL's host (an IP address
// only by an IP address entry).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string.h>

#include <string>

#include "os/win32/tls_internal.h"

namespace trqlogd {
namespace forward {
namespace schannel {
namespace {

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

// The chain of `server`, built from what the server sent (its store) and
// `authorities`; the system's own stores are searched as well. Null with
// `why`.
PCCERT_CHAIN_CONTEXT BuildChain(PCCERT_CONTEXT server, HCERTSTORE authorities, std::string* why) {
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra == nullptr) {
    *why = "certificate store: " + LastErrorText();
    return nullptr;
  }
  if (server->hCertStore != nullptr) CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
  if (authorities != nullptr) CertAddStoreToCollection(extra, authorities, 0, 0);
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
    *why = "the collector's certificate is not trusted: no chain: " + LastErrorText();
    return nullptr;
  }
  return chain;
}

// Whether a built chain is trusted: it ends at one of `authorities` when
// there are any, else at a root the system trusts, and carries no other
// error. False with `why`.
bool ChainTrusted(PCCERT_CHAIN_CONTEXT chain, HCERTSTORE authorities, const std::string& ca_file, std::string* why) {
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  if (authorities != nullptr) {
    // A private authority is no root the system trusts: that one bit is
    // expected, provided the root is one of the configured certificates.
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    const bool ours = simple != nullptr && simple->cElement > 0 &&
                      InStore(authorities, simple->rgpElement[simple->cElement - 1]->pCertContext);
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
  return true;
}

}  // namespace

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

bool CheckCollectorCertificate(PCCERT_CONTEXT server, HCERTSTORE authorities, const std::string& host,
                               const std::string& ca_file, std::string* why) {
  PCCERT_CHAIN_CONTEXT chain = BuildChain(server, authorities, why);
  if (chain == nullptr) return false;
  std::unique_ptr<const CERT_CHAIN_CONTEXT, void(WINAPI*)(PCCERT_CHAIN_CONTEXT)> hold_chain(chain,
                                                                                            CertFreeCertificateChain);
  if (!ChainTrusted(chain, authorities, ca_file, why)) return false;
  if (!NamesHost(server, host)) {
    *why = "the collector's certificate is not trusted: it does not name the host " + host;
    return false;
  }
  return true;
}

}  // namespace schannel
}  // namespace forward
}  // namespace trqlogd
