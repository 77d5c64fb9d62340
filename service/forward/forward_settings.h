// The forwarding settings of trqlogd: their names, checks, help text and
// the forwarder's configuration made from them. settings.cpp hands every
// setting whose name begins with "forward" or is "state-dir" here.
#ifndef TRQLOGD_FORWARD_FORWARD_SETTINGS_H_
#define TRQLOGD_FORWARD_FORWARD_SETTINGS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "syslog_message.h"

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
};

// Whether `name` is one of the forwarding settings.
bool IsForwardSetting(const std::string& name);
// Applies one of them; false with `error` ("name: what is wrong").
bool ApplyForwardSetting(const std::string& name, const std::string& value, ForwardSettings* s, std::string* error);
// Checks that need all of them (a key without its certificate, ...).
bool CheckForwardSettings(const ForwardSettings& s, std::string* error);
// The option names for getopt, each taking a value.
std::vector<std::string> ForwardOptionNames();
// The options' part of --help.
const char* ForwardHelpText();

// $XDG_STATE_HOME/trqlogd/state, else $HOME/.local/state/trqlogd/state,
// else ./trqlogd-state.
std::string DefaultStateDir();

forward::ForwardConfig ForwardConfigOf(const ForwardSettings& s);

}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_FORWARD_SETTINGS_H_
