#include "forward_settings.h"

#include <errno.h>
#include <stdlib.h>

#include "forwarder.h"
#include "settings.h"

namespace trqlogd {
namespace {

// Takes plain decimal digits only, so a sign, a space or a unit is refused. The limit of 12 digits
// keeps strtoll far from overflow. Despite its name it also reads the milliseconds of
// forward-backoff-max.
bool Seconds(const std::string& text, int64_t most, int64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
  long long n = strtoll(text.c_str(), nullptr, 10);
  if (n > most) return false;
  *value = n;
  return true;
}

}  // namespace

std::vector<std::string> ForwardOptionNames() {
  return {"forward",       "forward-ca",          "forward-cert",           "forward-key", "forward-facility",
          "forward-grace", "forward-backoff-max", "forward-answer-timeout", "state-dir"};
}

bool IsForwardSetting(const std::string& name) {
  for (const std::string& n : ForwardOptionNames()) {
    if (n == name) return true;
  }
  return false;
}

bool ApplyForwardSetting(const std::string& name, const std::string& value, ForwardSettings* s, std::string* error) {
  int64_t n = 0;
  if (name == "forward") {
    forward::CollectorUrl url;
    std::string why;
    if (!forward::ParseCollectorUrl(value, &url, &why)) {
      *error = "forward: " + why;
      return false;
    }
    s->collectors.push_back(value);
  } else if (name == "forward-ca" || name == "forward-cert" || name == "forward-key" || name == "state-dir") {
    if (value.empty()) {
      *error = name + ": the file name must not be empty";
      return false;
    }
    std::string* field = name == "forward-ca"     ? &s->ca_file
                         : name == "forward-cert" ? &s->cert_file
                         : name == "forward-key"  ? &s->key_file
                                                  : &s->state_dir;
    *field = value;
  } else if (name == "forward-facility") {
    int f = forward::FacilityByName(value);
    if (f < 0) {
      *error = "forward-facility: expected a facility name (kern, user, daemon, local0 ... local7) or 0 to 23: '" +
               value + "'";
      return false;
    }
    s->facility = f;
  } else if (name == "forward-grace") {
    if (!Seconds(value, int64_t{3650} * 86400, &n)) {
      *error = "forward-grace: expected seconds from 0 to ten years: '" + value + "'";
      return false;
    }
    s->grace_seconds = n;
  } else if (name == "forward-backoff-max") {
    if (!Seconds(value, 3600000, &n) || n < 500) {
      *error = "forward-backoff-max: expected milliseconds from 500 to 3600000: '" + value + "'";
      return false;
    }
    s->backoff_most_ms = static_cast<int>(n);
  } else if (name == "forward-answer-timeout") {
    if (!Seconds(value, 3600, &n) || n < 1) {
      *error = "forward-answer-timeout: expected seconds from 1 to 3600: '" + value + "'";
      return false;
    }
    s->answer_timeout_seconds = static_cast<int>(n);
  } else {
    *error = "unknown setting '" + name + "'";
    return false;
  }
  return true;
}

bool CheckForwardSettings(const ForwardSettings& s, std::string* error) {
  if (s.cert_file.empty() != s.key_file.empty()) {
    *error = "forward-cert and forward-key: a client certificate needs its key, and a key its certificate";
    return false;
  }
  return true;
}

std::string DefaultStateDir() {
  // Beside the fallback directory's default: <state home>/trqlogd/state.
  std::string fallback = DefaultFallbackDir();
  // The last occurrence is cut, so a home directory with "fallback" in its own name stays whole:
  // /srv/fallback/trqlogd/fallback becomes /srv/fallback/trqlogd/state.
  size_t cut = fallback.rfind("fallback");
  return fallback.substr(0, cut) + "state";
}

forward::ForwardConfig ForwardConfigOf(const ForwardSettings& s) {
  forward::ForwardConfig c;
  for (const std::string& text : s.collectors) {
    forward::CollectorUrl url;
    std::string why;
    if (forward::ParseCollectorUrl(text, &url, &why)) c.collectors.push_back(url);
  }
  c.tls = {s.ca_file, s.cert_file, s.key_file};
  c.facility = s.facility;
  c.state_dir = s.state_dir.empty() ? DefaultStateDir() : s.state_dir;
  c.grace_seconds = s.grace_seconds;
  c.backoff_most_ms = s.backoff_most_ms;
  c.answer_timeout_ms = s.answer_timeout_seconds * 1000;
  return c;
}

}  // namespace trqlogd
