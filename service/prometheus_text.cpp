/*
 * Renders one statistics snapshot as Prometheus text by appending to a single string.
 * PrometheusText first writes the state and time gauges, then walks two tables: StatsFields for
 * the service's counts and CollectorFields for the numbers of each collector. Constructing a
 * Family writes its header lines at once and each Sample call appends a line after them, so a
 * family's samples must all be added before the next Family on the same string is constructed.
 */
#include "prometheus_text.h"

#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace trqlogd {
namespace {

constexpr char kPrefix[] = "trqlogd_";

// A HELP text: '\' and a line feed escaped.
std::string HelpText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is doubled so that a backslash followed by an n in the text stays distinct
    // from an escaped line feed. Quotes pass through, since a HELP text is not quoted.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since 1970 of `ms`, with its milliseconds.
std::string Seconds(int64_t ms) {
  char buffer[32];
  const int64_t whole = ms / 1000, rest = ms % 1000;
  if (rest < 0) {
    snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(whole - 1),
             static_cast<long long>(rest + 1000));
  } else {
    // The remainder is padded to three digits: 12005 ms gives "12.005", where an unpadded 5 would
    // read as half a second.
    snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(whole), static_cast<long long>(rest));
  }
  return buffer;
}

// One family: its HELP and TYPE lines, then its samples, each
// "name{label="value"} number" (no labels: "name number").
class Family {
 public:
  // The suffix follows from the kind: "collector_sent" as a counter becomes
  // "trqlogd_collector_sent_total", while a gauge keeps its bare name.
  Family(std::string* out, const std::string& metric, StatsField::Kind kind, const std::string& help)
      : out_(out), name_(kPrefix + metric + (kind == StatsField::kCounter ? "_total" : "")) {
    *out_ += "# HELP " + name_ + " " + HelpText(help) + "\n";
    *out_ += "# TYPE " + name_ + (kind == StatsField::kCounter ? " counter\n" : " gauge\n");
  }
  void Sample(const std::string& value) { *out_ += name_ + " " + value + "\n"; }
  // Escapes the label value itself, so callers pass it raw; `label` and `value` are written as
  // they are.
  void Sample(const char* label, const std::string& label_value, const std::string& value) {
    *out_ += name_ + "{" + label + "=\"" + PrometheusLabelValue(label_value) + "\"} " + value + "\n";
  }

 private:
  // Not owned; the string must outlive the Family.
  std::string* out_;
  std::string name_;
};

// A collector's numbers, each a family of one sample per collector.
struct CollectorField {
  const char* metric;
  StatsField::Kind kind;
  const char* help;
  // A plain function pointer, so the table's lambdas capture nothing and must return exactly
  // uint64_t; those choosing between 1 and 0 would otherwise return int and not convert.
  uint64_t (*of)(const forward::CollectorStatus&);
};

const std::vector<CollectorField>& CollectorFields() {
  using C = forward::CollectorStatus;
  static const std::vector<CollectorField> fields = {
      {"collector_connected", StatsField::kGauge, "Whether the collector is connected (1) or not (0).",
       [](const C& c) -> uint64_t { return c.connected ? 1 : 0; }},
      {"collector_sent", StatsField::kCounter, "Records handed to the collector.", [](const C& c) { return c.sent; }},
      {"collector_acknowledged", StatsField::kCounter,
       "Records the collector acknowledged, or sent on a connection that stayed up.",
       [](const C& c) { return c.safe; }},
      {"collector_behind_lines", StatsField::kGauge, "Lines stored that the collector has not got yet.",
       [](const C& c) { return c.behind_lines; }},
      {"collector_behind_lines_estimated", StatsField::kGauge,
       "Whether collector_behind_lines is estimated from the bytes (1), as for a large backlog, or counted (0).",
       [](const C& c) -> uint64_t { return c.lines_estimated ? 1 : 0; }},
      {"collector_behind_bytes", StatsField::kGauge, "Bytes stored that the collector has not got yet.",
       [](const C& c) { return c.behind_bytes; }},
      {"collector_reconnects", StatsField::kCounter, "Connections made again after one was lost.",
       [](const C& c) { return c.reconnects; }},
      {"collector_refound", StatsField::kCounter, "Positions found again by content after a rewrite of the file.",
       [](const C& c) { return c.rewrites_refound; }},
  };
  return fields;
}

}  // namespace

// Unlike HelpText this escapes the quote too, which would otherwise end the value early.
std::string PrometheusLabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusText(const StatsSnapshot& s) {
  std::string out;
  Family(&out, "up", StatsField::kGauge, "Whether the service runs (1) or has stopped (0).")
      .Sample(s.stopped ? "0" : "1");
  Family(&out, "start_time_seconds", StatsField::kGauge, "When the service started, in seconds since 1970 (UTC).")
      .Sample(Seconds(s.started_ms));
  Family(&out, "snapshot_time_seconds", StatsField::kGauge,
         "When these statistics were taken, in seconds since 1970 (UTC).")
      .Sample(Seconds(s.updated_ms));
  for (const StatsField& f : StatsFields()) {
    Family family(&out, f.metric, f.kind, f.help);
    // A field with a member pointer is a single number; one without is split by reason, read
    // through `of`.
    if (f.value != nullptr) {
      family.Sample(std::to_string(s.counts.*f.value));
      continue;
    }
    for (int i = 0; i < f.reasons; ++i) family.Sample("reason", f.reason(i), std::to_string(f.of(s.counts, i)));
  }
  // A family without samples is left out: with no collector, none of
  // theirs.
  if (s.collectors.empty()) return out;
  // Fields outside, collectors inside, so that a family's samples stay together under one header:
  // two collectors give each family two lines.
  for (const CollectorField& f : CollectorFields()) {
    Family family(&out, f.metric, f.kind, f.help);
    for (const forward::CollectorStatus& c : s.collectors) {
      family.Sample("collector", ShownCollectorUrl(c.url), std::to_string(f.of(c)));
    }
  }
  return out;
}

}  // namespace trqlogd
