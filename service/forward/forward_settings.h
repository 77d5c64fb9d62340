// The forwarding settings of trqlogd: their names, checks, help text and
// the forwarder's configuration made from them. settings.cpp hands every
// setting whose name begins with "forward" or is "state-dir" here.
#ifndef TRQLOGD_FORWARD_FORWARD_SETTINGS_H_
#define TRQLOGD_FORWARD_FORWARD_SETTINGS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "syslog_message.h"

// The options' part of --help, a literal that the help text takes in.
#define TRQLOGD_FORWARD_HELP                                                       \
  "Forwarding to log collectors (off unless --forward is given):\n"                \
  "  --forward URL          send every stored line to the collector at URL:\n"     \
  "                         relp://HOST:PORT or relp+tls://HOST:PORT\n"            \
  "                         (acknowledged; nothing is lost), tcp://HOST:PORT or\n" \
  "                         tls://HOST:PORT (RFC 6587 octet counting);\n"          \
  "                         repeatable; on the command line it replaces the\n"     \
  "                         file's list\n"                                         \
  "  --forward-ca FILE      certificate authorities (PEM) that the certificate\n"  \
  "                         of a tls:// or relp+tls:// collector must chain to\n"  \
  "                         (default: the system's); its name must match the\n"    \
  "                         URL's host\n"                                          \
  "  --forward-cert FILE    client certificate (PEM) for tls:// and relp+tls://\n" \
  "  --forward-key FILE     its private key (PEM)\n"                               \
  "  --forward-facility F   syslog facility: a name (local0 ... local7, user,\n"   \
  "                         daemon, ...) or 0 to 23 (default local0)\n"            \
  "  --forward-grace SECS   keep a file that retention would remove while a\n"     \
  "                         collector has not got all of it, for at most SECS\n"   \
  "                         seconds (default 604800, 7 days; not for\n"            \
  "                         --keep-free)\n"                                        \
  "  --forward-backoff-max MS  reconnect waits double up to MS milliseconds\n"     \
  "                         (default 30000)\n"                                     \
  "  --forward-answer-timeout SECS  a RELP collector that\n"                       \
  "                         acknowledges nothing on the way for SECS seconds\n"    \
  "                         counts as gone: reconnect, send it again\n"            \
  "                         (default 20)\n"                                        \
  "  --state-dir DIR        where the positions of the collectors and the\n"       \
  "                         statistics file are kept (made when missing;\n"        \
  "                         default $XDG_STATE_HOME/trqlogd/state or\n"            \
  "                         ~/.local/state/trqlogd/state)\n"

namespace trqlogd {
namespace forward {
struct ForwardConfig;
}

struct ForwardSettings {
  std::vector<std::string> collectors;  // --forward URL, repeatable; none: no forwarding
  std::string ca_file, cert_file, key_file;
  int facility = forward::kDefaultFacility;
  std::string state_dir;  // empty: DefaultStateDir()
  int64_t grace_seconds = 7 * 86400;
  int backoff_most_ms = 30000;
  int answer_timeout_seconds = 20;
};

// Whether `name` is one of the forwarding settings.
bool IsForwardSetting(const std::string& name);
// Applies one of them; false with `error` ("name: what is wrong").
bool ApplyForwardSetting(const std::string& name, const std::string& value, ForwardSettings* s, std::string* error);
// Checks that need all of them (a key without its certificate, ...).
bool CheckForwardSettings(const ForwardSettings& s, std::string* error);
// The option names for getopt, each taking a value.
std::vector<std::string> ForwardOptionNames();

// $XDG_STATE_HOME/trqlogd/state, else $HOME/.local/state/trqlogd/state,
// else ./trqlogd-state.
std::string DefaultStateDir();

forward::ForwardConfig ForwardConfigOf(const ForwardSettings& s);

}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_FORWARD_SETTINGS_H_
