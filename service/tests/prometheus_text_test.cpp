// The statistics as Prometheus text: every line one the format takes, every
// counter and reason there, labels that no collector URL can break, and the
// file written with the statistics file from the same snapshot.
#include "prometheus_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "stats.h"
#include "stats_file.h"
#include "temp_dir.h"

namespace trqlogd {
namespace {

constexpr int64_t kNoon = 1798113600000;  // 2026-12-24T12:00:00.000Z

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "the text ends inside a line";
  return lines;
}

// A metric name of ours: "trqlogd_" and then [a-z_], up to `*at`.
bool TakeName(const std::string& line, size_t* at, std::string* name) {
  const size_t from = *at;
  while (*at < line.size() && ((line[*at] >= 'a' && line[*at] <= 'z') || line[*at] == '_')) ++*at;
  *name = line.substr(from, *at - from);
  return name->compare(0, 8, "trqlogd_") == 0 && name->size() > 8;
}

// "# HELP name text" or "# TYPE name ...": the name and the rest.
bool IsComment(const std::string& line, const char* kind, std::string* name, std::string* rest) {
  const std::string head = std::string("# ") + kind + " ";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  if (!TakeName(line, &at, name) || at >= line.size() || line[at] != ' ') return false;
  *rest = line.substr(at + 1);
  return !rest->empty();
}

struct Sample {
  std::string name, label, value, number;
};

// The format's grammar for the samples we write: at most one label, its
// value with '\', '"' and a line feed escaped (and nothing else), the
// number a count or seconds with milliseconds, no time stamp.
bool IsSample(const std::string& line, Sample* s) {
  size_t at = 0;
  if (!TakeName(line, &at, &s->name)) return false;
  if (at < line.size() && line[at] == '{') {
    const size_t from = ++at;
    while (at < line.size() && line[at] >= 'a' && line[at] <= 'z') ++at;
    s->label = line.substr(from, at - from);
    if (s->label.empty() || line.compare(at, 2, "=\"") != 0) return false;
    for (at += 2; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] != '\\') {
        s->value += line[at];
        continue;
      }
      const char next = ++at < line.size() ? line[at] : 0;
      if (next != '\\' && next != '"' && next != 'n') return false;
      s->value += next == 'n' ? '\n' : next;
    }
    if (line.compare(at, 2, "\"}") != 0) return false;
    at += 2;
  }
  if (at >= line.size() || line[at] != ' ') return false;
  s->number = line.substr(at + 1);
  const size_t dot = s->number.find('.');
  const std::string whole = s->number.substr(0, dot);
  const std::string part = dot == std::string::npos ? "" : s->number.substr(dot + 1);
  const auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
  return !whole.empty() && digits(whole) && digits(part) && (dot == std::string::npos || part.size() == 3);
}

// Every line checked against the grammar, every family's HELP and TYPE
// before its samples, each family once; the samples in order.
std::vector<Sample> Samples(const std::string& text) {
  std::vector<Sample> samples;
  std::set<std::string> families;
  std::string helped, typed, type, name, rest;
  for (const std::string& line : LinesOf(text)) {
    Sample sample;
    if (IsComment(line, "HELP", &name, &rest)) {
      EXPECT_TRUE(families.insert(name).second) << "a second family " << name;
      helped = name;
    } else if (IsComment(line, "TYPE", &name, &rest) && (rest == "counter" || rest == "gauge")) {
      EXPECT_EQ(name, helped) << "TYPE without its HELP: " << line;
      typed = name;
      type = rest;
    } else if (IsSample(line, &sample)) {
      EXPECT_EQ(sample.name, typed) << "a sample outside its family: " << line;
      EXPECT_EQ(type == "counter", typed.size() > 6 && typed.compare(typed.size() - 6, 6, "_total") == 0) << line;
      samples.push_back(sample);
    } else {
      ADD_FAILURE() << "a line the format does not take: [" << line << "]";
    }
  }
  return samples;
}

StatsSnapshot Snapshot() {
  StatsSnapshot s;
  s.started_ms = kNoon - 3600000 + 5;
  s.updated_ms = kNoon + 250;
  s.counts.connections = 3;
  s.counts.open_connections = 1;
  s.counts.lines = 7;
  s.counts.bytes = UINT64_MAX;  // the largest count, written whole
  s.counts.Refuse(Refusal::kNameDots);
  s.counts.Dropped(Drop::kWriteFailed, 4);
  return s;
}

TEST(PrometheusTextTest, EveryCounterAndEveryReasonIsThereZerosToo) {
  const std::vector<Sample> samples = Samples(PrometheusText(Snapshot()));
  const auto value = [&samples](const std::string& name, const std::string& reason = "") {
    for (const Sample& s : samples) {
      if (s.name == name && s.value == reason) return s.number;
    }
    return std::string("missing");
  };
  // The names monitoring is told of (docs/log-service.md).
  struct Case {
    const char* name;
    const char* reason;
    const char* number;
  };
  const Case cases[] = {
      {"trqlogd_up", "", "1"},
      {"trqlogd_start_time_seconds", "", "1798110000.005"},
      {"trqlogd_snapshot_time_seconds", "", "1798113600.250"},
      {"trqlogd_connections_total", "", "3"},
      {"trqlogd_open_connections", "", "1"},
      {"trqlogd_records_total", "", "0"},
      {"trqlogd_lines_total", "", "7"},
      {"trqlogd_stored_bytes_total", "", "18446744073709551615"},
      {"trqlogd_fallback_lines_total", "", "0"},
      {"trqlogd_open_files", "", "0"},
      {"trqlogd_refused_total", "name-dots", "1"},
      {"trqlogd_refused_total", "bad-length", "0"},
      {"trqlogd_dropped_total", "write-failed", "4"},
      {"trqlogd_dropped_total", "unknown-request", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.name, c.reason), c.number) << c.name << " " << c.reason;
  for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
    const char* reason = RefusalName(static_cast<Refusal>(i));
    EXPECT_NE(value("trqlogd_refused_total", reason), "missing") << reason;
  }
  for (int i = 0; i < static_cast<int>(Drop::kCount); ++i) {
    const char* reason = DropName(static_cast<Drop>(i));
    EXPECT_NE(value("trqlogd_dropped_total", reason), "missing") << reason;
  }
  // Every entry of the statistics line has its family; without a collector
  // no collector family is written (an empty family says nothing).
  for (const StatsField& f : StatsFields()) {
    const std::string name = std::string("trqlogd_") + f.metric + (f.kind == StatsField::kCounter ? "_total" : "");
    bool found = false;
    for (const Sample& s : samples) found = found || s.name == name;
    EXPECT_TRUE(found) << f.key << " as " << name;
  }
  for (const Sample& s : samples) EXPECT_EQ(s.name.find("collector"), std::string::npos) << s.name;

  StatsSnapshot stopped = Snapshot();
  stopped.stopped = true;
  EXPECT_EQ(Samples(PrometheusText(stopped))[0].number, "0");
}

// A collector's URL comes from the configuration, and a configuration file
// is text from outside: whatever it holds, the label stays one value in
// its quotes, and it reads back as the URL that --stats shows.
TEST(PrometheusTextTest, CollectorUrlsCannotBreakTheFormat) {
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"plain", "relp://logs.plant:2514"},
      {"a quote and a sample after it", "tcp://a\"} 1\ntrqlogd_up{x=\"y\"} 0\n"},
      {"backslashes, one before the closing quote", "tcp://a\\b\\"},
      {"line feed and carriage return", "tcp://a\nb\rc"},
      {"bytes that are no UTF-8, a control", "tcp://\xff\xfe\x01"},
      {"long", "tcp://" + std::string(3 * kMaxValueBytes, '"')},
  };
  for (const Case& c : cases) {
    StatsSnapshot s = Snapshot();
    forward::CollectorStatus collector;
    collector.url = c.url;
    collector.connected = true;
    collector.sent = 12;
    collector.safe = 11;
    collector.behind_lines = 5;
    collector.lines_estimated = true;
    collector.behind_bytes = 500;
    collector.reconnects = 2;
    collector.rewrites_refound = 1;
    s.collectors = {collector};
    const std::vector<Sample> samples = Samples(PrometheusText(s));
    std::vector<std::string> numbers;
    for (const Sample& sample : samples) {
      if (sample.name.find("trqlogd_collector_") != 0) continue;
      EXPECT_EQ(sample.label, "collector") << c.what;
      EXPECT_EQ(sample.value, ShownCollectorUrl(c.url)) << c.what;
      numbers.push_back(sample.name.substr(18) + "=" + sample.number);
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"connected=1", "sent_total=12", "acknowledged_total=11",
                                                 "behind_lines=5", "behind_lines_estimated=1", "behind_bytes=500",
                                                 "reconnects_total=2", "refound_total=1"}))
        << c.what;
  }
  EXPECT_EQ(PrometheusLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

// The statistics line keeps its form (scripts and --stats readers split
// it): every entry in its place, the reasons in brackets.
TEST(PrometheusTextTest, StatisticsLineKeepsItsForm) {
  Stats s;
  s.connections = 1;
  s.open_connections = 2;
  s.records = 3;
  s.lines = 4;
  s.bytes = 5;
  s.deletes = 6;
  s.replaces = 7;
  s.fallback_lines = 8;
  s.open_files = 9;
  s.files_closed_for_bound = 10;
  s.files_closed_idle = 11;
  s.connection_limit_reached = 12;
  s.deferred_connections = 13;
  s.accept_failures = 14;
  s.reloads = 19;
  s.reloads_refused = 20;
  s.Refuse(Refusal::kBadLength);
  s.Dropped(Drop::kWriteFailed, 15);
  s.retention_removed[static_cast<int>(RemovalReason::kFileCount)] = 21;
  s.retention_removed[static_cast<int>(RemovalReason::kFloor)] = 22;
  s.retention_removed_bytes = 23;
  s.retention_remove_failures = 24;
  s.rewrites_refused_size = 16;
  s.links_refused = 17;
  s.rewrites_refused_in_use = 18;
  EXPECT_EQ(s.Counters(),
            "connections=1 open=2 records=3 lines=4 bytes=5 deletes=6 replaces=7 fallback-lines=8 open-files=9 "
            "files-closed-for-bound=10 files-closed-idle=11 connection-limit-reached=12 deferred-connections=13 "
            "accept-failures=14 reloads=19 reloads-refused=20 refused[bad-length=1 name-empty=0 name-separator=0 name-dots=0 name-colon=0 "
            "name-wildcard=0 name-control=0 name-code-page=0 name-reserved=0 name-trailing=0 name-forbidden=0] "
            "dropped[unknown-request=0 partial-record=0 empty-pattern=0 no-file=0 write-failed=15] "
            "retention-removed[count=21 size=0 age=0 floor=22] retention-removed-bytes=23 retention-remove-failures=24 "
            "rewrites-refused-size=16 links-refused=17 rewrites-refused-in-use=18");
}

}  // namespace
}  // namespace trqlogd
