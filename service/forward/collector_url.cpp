/*
 * Turns a collector's URL text into transport, host and port in one pass from left to right:
 * scheme, then host, then port. The first part that does not fit ends the parse with a reason that
 * quotes the whole URL. The result is built in a local and copied to the caller only at the end,
 * so a failed parse leaves the caller's value as it was.
 */
#include "collector_url.h"

namespace trqlogd {
namespace forward {

bool ParseCollectorUrl(const std::string& url, CollectorUrl* out, std::string* why) {
  auto fail = [&](const std::string& what) {
    *why = "collector '" + url + "': " + what +
           " (expected relp://HOST:PORT, relp+tls://HOST:PORT, tcp://HOST:PORT or tls://HOST:PORT)";
    return false;
  };
  size_t sep = url.find("://");
  if (sep == std::string::npos) return fail("no scheme");
  std::string scheme = url.substr(0, sep);
  CollectorUrl c;
  if (scheme == "relp") {
    c.transport = Transport::kRelp;
  } else if (scheme == "relp+tls") {
    c.transport = Transport::kRelpTls;
  } else if (scheme == "tcp") {
    c.transport = Transport::kTcp;
  } else if (scheme == "tls") {
    c.transport = Transport::kTls;
  } else {
    return fail("unknown scheme '" + scheme + "'");
  }
  std::string rest = url.substr(sep + 3);
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return fail("an IPv6 address without its closing ]");
    c.host = rest.substr(1, close - 1);
    if (c.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return fail("bad IPv6 address");
    colon = close + 1;
    if (colon >= rest.size() || rest[colon] != ':') return fail("no port");
  } else {
    // The last colon splits off the port, so an IPv6 address without brackets, such as ::1:514,
    // yields the host "::1" and is refused below for its colons.
    colon = rest.rfind(':');
    if (colon == std::string::npos) return fail("no port");
    c.host = rest.substr(0, colon);
    if (c.host.empty()) return fail("no host");
    for (char ch : c.host) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_';
      if (!ok) return fail("bad host name");
    }
  }
  std::string port = rest.substr(colon + 1);
  // At most five digits reach stoul, so it can neither throw nor overflow; 99999 still gets
  // through and fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return fail("bad port '" + port + "'");
  }
  unsigned long n = std::stoul(port);
  if (n == 0 || n > 65535) return fail("port out of range 1 to 65535");
  c.port = static_cast<uint16_t>(n);
  c.text = url;
  *out = c;
  return true;
}

}  // namespace forward
}  // namespace trqlogd
