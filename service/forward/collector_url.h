// The address of a log collector: relp://host:port, relp+tls://host:port,
// tcp://host:port or tls://host:port (host a name, an IPv4 address or an
// IPv6 address in [ ]).
#ifndef TRQLOGD_FORWARD_COLLECTOR_URL_H_
#define TRQLOGD_FORWARD_COLLECTOR_URL_H_

#include <stdint.h>

#include <string>

namespace trqlogd {
namespace forward {

// The protocol (RELP or octet-counted syslog) and the stream under it
// (plain TCP or TLS); kRelpTls is RELP over the same TLS stream as kTls.
enum class Transport { kRelp, kTcp, kTls, kRelpTls };

inline bool SpeaksRelp(Transport t) { return t == Transport::kRelp || t == Transport::kRelpTls; }
inline bool OverTls(Transport t) { return t == Transport::kTls || t == Transport::kRelpTls; }

struct CollectorUrl {
  Transport transport = Transport::kRelp;
  std::string host;
  uint16_t port = 0;
  std::string text;  // as given
};

// False with `why` (naming the URL) when `url` is none of the four forms.
bool ParseCollectorUrl(const std::string& url, CollectorUrl* out, std::string* why);

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_COLLECTOR_URL_H_
