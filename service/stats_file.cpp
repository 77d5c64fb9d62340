#include "stats_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "diag.h"
#include "os/files.h"
#include "prometheus_text.h"

namespace trqlogd {
namespace {

constexpr char kHeader[] = "trqlogd statistics";
// The last line of a whole file. ParseSnapshot takes a file without it as cut short.
constexpr char kComplete[] = "complete: yes";
// Part of the key when a line is read back, so a collector's fields cannot be mistaken for
// top-level ones.
constexpr char kIndent[] = "  ";
constexpr char kPemArmour[] = "-----BEGIN";

// One line of printable text, escaped as the diagnostics are (OneLine:
// what the forwarder stored escaped already stays as it is, and the values
// read back for --stats are shown the same way); anything from a PEM
// armour line on is left out (no key or certificate body gets in through
// an error text), and a text from outside (`bounded`: a URL, an error) is
// cut at kMaxValueBytes.
std::string SafeValue(const std::string& text, bool bounded) {
  return OneLine(std::string_view(text).substr(0, text.find(kPemArmour)), bounded ? kMaxValueBytes : SIZE_MAX);
}

// "key: value", or "key:" for an empty value.
void AddLine(std::string* out, const char* indent, const char* key, const std::string& value, bool bounded = false) {
  *out += indent;
  *out += key;
  *out += ':';
  if (!value.empty()) *out += ' ' + SafeValue(value, bounded);
  *out += '\n';
}

// The lines after the header: with the times, or (to see whether anything
// changed) without them.
std::string Body(const StatsSnapshot& s, bool with_times) {
  std::string out;
  AddLine(&out, "", "state", s.stopped ? "stopped" : "running");
  // Times differ at every call, so Write leaves them out when it compares two bodies.
  if (with_times) {
    AddLine(&out, "", "started", UtcTime(s.started_ms));
    AddLine(&out, "", "updated", UtcTime(s.updated_ms));
  }
  AddLine(&out, "", "statistics", s.counters);
  // The fields of a collector must keep the order of the `counts` table in ParseSnapshot, with
  // "connected" before them and "last-error" after.
  for (const forward::CollectorStatus& c : s.collectors) {
    AddLine(&out, "", "collector", c.url, true);
    AddLine(&out, kIndent, "connected", c.connected ? "yes" : "no");
    AddLine(&out, kIndent, "sent", std::to_string(c.sent));
    AddLine(&out, kIndent, "acknowledged", std::to_string(c.safe));
    // "~1200" marks an estimate; the reader strips the sign again and sets `lines_estimated`.
    AddLine(&out, kIndent, "behind-lines", (c.lines_estimated ? "~" : "") + std::to_string(c.behind_lines));
    AddLine(&out, kIndent, "behind-bytes", std::to_string(c.behind_bytes));
    AddLine(&out, kIndent, "reconnects", std::to_string(c.reconnects));
    AddLine(&out, kIndent, "refound", std::to_string(c.rewrites_refound));
    AddLine(&out, kIndent, "last-error", c.last_error, true);
  }
  return out;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the civil-days algorithm: eras of 400 years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to begin in March, so January and February belong to the year before and the
  // leap day comes last. 1970-01-01 is thus day 306 of year 1969, and the result is 0.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round toward zero; `yoe`
  // therefore stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps the final day of an era in
  // its year 399: for 146096 it gives 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March: 0 to 9 are March to December, 10 and 11 are January and
  // February, which belong to the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// A value of the text: the part after "key: " (or "key:" alone).
bool Take(const std::string& line, const std::string& key, std::string* value) {
  if (line == key + ":") {
    value->clear();
    return true;
  }
  if (line.compare(0, key.size() + 2, key + ": ") != 0) return false;
  *value = line.substr(key.size() + 2);
  return true;
}

// Digits only, since strtoull alone would also accept blanks and a sign. UINT64_MAX has 20 digits;
// a larger number of that length is caught through errno.
bool ParseCount(const std::string& text, uint64_t* n) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *n = v;
  return true;
}

// Whether a value read back is one line of printable text, as written.
bool IsPrintableLine(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Reads the file's lines one by one, each one "key: value" that must come
// where it stands.
class SnapshotLines {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit SnapshotLines(const std::string& text) : text_(text) {}
  // The next line; false at the end or when the text ends inside a line.
  bool Next(std::string* line) {
    const size_t end = text_.find('\n', at_);
    // A last line without its newline is not handed out, because a cut file could end in the
    // middle of a number that still looks valid.
    if (end == std::string::npos) return false;
    *line = text_.substr(at_, end - at_);
    at_ = end + 1;
    ++number_;
    return true;
  }
  bool AtEnd() const { return at_ == text_.size(); }
  int number() const { return number_; }

 private:
  const std::string& text_;
  size_t at_ = 0;
  int number_ = 0;
};

std::string Seconds(int64_t ms) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buffer;
}

}  // namespace

std::string ShownCollectorUrl(const std::string& url) { return SafeValue(url, true); }

// Writes 24 characters for the years 0 to 9999, the length that ParseUtcTime demands.
std::string UtcTime(int64_t ms) {
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division rounds toward zero, so a time before 1970 has a negative rest. For -1 the day becomes
  // -1 and the rest 86399999, which prints as 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buffer[48];
  snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), m, d,
           static_cast<unsigned>(rest / 3600000), static_cast<unsigned>(rest / 60000 % 60),
           static_cast<unsigned>(rest / 1000 % 60), static_cast<unsigned>(rest % 1000));
  return buffer;
}

bool ParseUtcTime(const std::string& text, int64_t* ms) {
  // Exactly the form UtcTime writes: the fields' ranges are checked by
  // writing the value back and comparing.
  if (text.size() != 24) return false;
  // `want` is the punctuation due at this place, or 0 where a digit must stand. After the loop
  // atoi sees nothing but digits.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char want = i == 4 || i == 7     ? '-'
                      : i == 10            ? 'T'
                      : i == 13 || i == 16 ? ':'
                      : i == 19            ? '.'
                      : i == 23            ? 'Z'
                                           : 0;
    if (want != 0 ? c != want : (c < '0' || c > '9')) return false;
  }
  const auto field = [&text](size_t at, size_t n) { return atoi(text.substr(at, n).c_str()); };
  const int64_t days =
      DaysFromCivil(field(0, 4), static_cast<unsigned>(field(5, 2)), static_cast<unsigned>(field(8, 2)));
  const int64_t value =
      days * 86400000 + field(11, 2) * 3600000LL + field(14, 2) * 60000LL + field(17, 2) * 1000LL + field(20, 3);
  // An impossible date is carried over into another one: 02-30 of a common year comes back as
  // 03-02, so the texts differ.
  if (UtcTime(value) != text) return false;
  *ms = value;
  return true;
}

std::string FormatSnapshot(const StatsSnapshot& snapshot) {
  return std::string(kHeader) + "\n" + Body(snapshot, true) + kComplete + "\n";
}

bool ParseSnapshot(const std::string& text, StatsSnapshot* snapshot, std::string* why) {
  SnapshotLines lines(text);
  StatsSnapshot s;
  std::string line, value;
  const auto fail = [&](const std::string& what) {
    *why = "line " + std::to_string(lines.number()) + ": " + what;
    return false;
  };
  if (!lines.Next(&line)) return fail("no header: the file is empty or cut");
  if (line != kHeader) return fail("not a statistics file of trqlogd");
  if (!lines.Next(&line) || !Take(line, "state", &value)) return fail("expected state");
  if (value != "running" && value != "stopped") return fail("state is neither running nor stopped");
  s.stopped = value == "stopped";
  if (!lines.Next(&line) || !Take(line, "started", &value) || !ParseUtcTime(value, &s.started_ms)) {
    return fail("expected started: and a time");
  }
  if (!lines.Next(&line) || !Take(line, "updated", &value) || !ParseUtcTime(value, &s.updated_ms)) {
    return fail("expected updated: and a time");
  }
  if (!lines.Next(&line) || !Take(line, "statistics", &s.counters) || !IsPrintableLine(s.counters)) {
    return fail("expected statistics");
  }
  for (;;) {
    if (!lines.Next(&line)) return fail("the file is cut short (no \"complete: yes\")");
    if (line == kComplete) break;
    forward::CollectorStatus c;
    if (!Take(line, "collector", &c.url) || c.url.empty() || !IsPrintableLine(c.url)) {
      return fail("expected a collector or \"complete: yes\"");
    }
    const std::string in = kIndent;
    if (!lines.Next(&line) || !Take(line, in + "connected", &value) || (value != "yes" && value != "no")) {
      return fail("expected connected: yes or no");
    }
    c.connected = value == "yes";
    struct Count {
      const char* key;
      uint64_t* value;
    };
    const Count counts[] = {{"sent", &c.sent},
                            {"acknowledged", &c.safe},
                            {"behind-lines", &c.behind_lines},
                            {"behind-bytes", &c.behind_bytes},
                            {"reconnects", &c.reconnects},
                            {"refound", &c.rewrites_refound}};
    for (const Count& count : counts) {
      if (!lines.Next(&line) || !Take(line, in + count.key, &value)) return fail(std::string("expected ") + count.key);
      if (count.value == &c.behind_lines && !value.empty() && value[0] == '~') {
        c.lines_estimated = true;
        value.erase(0, 1);
      }
      if (!ParseCount(value, count.value)) return fail(std::string(count.key) + " is not a number");
    }
    if (!lines.Next(&line) || !Take(line, in + "last-error", &c.last_error) || !IsPrintableLine(c.last_error)) {
      return fail("expected last-error");
    }
    s.collectors.push_back(std::move(c));
  }
  if (!lines.AtEnd()) {
    *why = "line " + std::to_string(lines.number() + 1) + ": more after \"complete: yes\"";
    return false;
  }
  *snapshot = std::move(s);
  return true;
}

StatsFileWriter::StatsFileWriter(std::string state_dir, CollectorsFn collectors, ClockFn wall_ms)
    : dir_(std::move(state_dir)),
      path_(dir_ + "/" + kStatsFileName),
      prom_path_(dir_ + "/" + kPromFileName),
      collectors_(std::move(collectors)),
      wall_ms_(std::move(wall_ms)) {}

bool StatsFileWriter::Open(std::string* why) {
  if (!os::MakeDirectories(dir_, why)) return false;
  open_ = true;
  started_ms_ = wall_ms_();
  return true;
}

void StatsFileWriter::Update(const StatsCounts& counts, bool asked) {
  StatsSnapshot s;
  s.counts = counts;
  Write(std::move(s), asked);
}

void StatsFileWriter::Stopped(const StatsCounts& counts) {
  StatsSnapshot s;
  s.stopped = true;
  s.counts = counts;
  Write(std::move(s), true);
}

bool StatsFileWriter::Replace(const std::string& path, const std::string& text, const char* meanwhile, bool* failing) {
  std::string why;
  // Replaced, not flushed: the server's loop writes it and must not wait
  // for the disk; after a power cut the next second's file replaces it.
  if (!os::WriteAtomically(path, text, &why, 0640, os::Durability::kReplaceOnly)) {
    // Said once until a write succeeds again, not every second.
    if (!*failing) Warning("statistics file: %s (%s)", why.c_str(), meanwhile);
    *failing = true;
    return false;
  }
  if (*failing) Info("statistics file %s written again", path.c_str());
  *failing = false;
  return true;
}

void StatsFileWriter::Write(StatsSnapshot s, bool force) {
  if (!open_) return;
  s.counters = CountersLine(s.counts);
  if (collectors_) s.collectors = collectors_();
  s.started_ms = started_ms_;
  s.updated_ms = wall_ms_();
  std::string body = Body(s, false);
  // The wall clock may be set back: a refresh is due then too.
  const bool refresh_due = s.updated_ms - written_ms_ >= kRefreshMs || s.updated_ms < written_ms_;
  if (!force && written_ && body == last_body_ && !refresh_due) return;
  // Both files from this one snapshot, so that they never disagree; the
  // Prometheus text first: once the statistics file shows a snapshot, the
  // text shows that one or a later one.
  Replace(prom_path_, PrometheusText(s), "monitoring reads older statistics or none", &prom_failing_);
  if (!Replace(path_, FormatSnapshot(s), "trqlogd --stats shows older statistics or none", &failing_)) return;
  written_ = true;
  written_ms_ = s.updated_ms;
  last_body_ = std::move(body);
}

// These numbers are promised in the help text, which gives 2 to bad options; no verdict may use
// that one.
int StatsExitStatus(StatsVerdict verdict) {
  switch (verdict) {
    case StatsVerdict::kFresh: return 0;
    case StatsVerdict::kUnreadable:
    case StatsVerdict::kDamaged: return 1;
    case StatsVerdict::kMissing: return 3;
    case StatsVerdict::kStale: return 4;
    case StatsVerdict::kStopped: return 5;
  }
  return 1;
}

StatsReport ReadStatsReport(const std::string& state_dir, int64_t now_ms) {
  StatsReport r;
  const std::string path = state_dir + "/" + kStatsFileName;
  std::string text, why;
  switch (os::ReadStateFile(path, kMaxStatsFileBytes, &text, &why)) {
    case os::StateRead::kRead: break;
    case os::StateRead::kMissing:
      r.verdict = StatsVerdict::kMissing;
      r.err = "no statistics in " + state_dir + ": is trqlogd running with this state directory?";
      return r;
    case os::StateRead::kTooLarge:
      // Read no further than a statistics file can reach.
      r.verdict = StatsVerdict::kDamaged;
      r.err = path + " is no statistics file of trqlogd: " + why;
      return r;
    case os::StateRead::kNotAFile:  // a link, a directory, a FIFO: never followed nor waited for
    case os::StateRead::kUnreadable:
      r.verdict = StatsVerdict::kUnreadable;
      r.err = "cannot read the statistics: " + why;
      return r;
  }
  StatsSnapshot s;
  if (!ParseSnapshot(text, &s, &why)) {
    r.verdict = StatsVerdict::kDamaged;
    r.err = "the statistics file " + path + " is damaged (" + why + "); a running trqlogd writes it again within " +
            Seconds(kRefreshMs);
    return r;
  }
  // A file a little ahead of this clock counts as just written. One far
  // ahead is stale as one far behind: a running service writes its file
  // again within kRefreshMs after its clock was set back.
  const int64_t age = now_ms - s.updated_ms;
  const std::string when =
      UtcTime(s.updated_ms) + ", " + (age >= 0 ? Seconds(age) + " ago" : Seconds(-age) + " ahead of this clock");
  std::string body = Body(s, true);
  if (s.stopped) {
    r.verdict = StatsVerdict::kStopped;
    r.out = "trqlogd stopped at " + when + "; its last statistics:\n" + body;
  } else if (age > kStaleMs || age < -kStaleMs) {
    r.verdict = StatsVerdict::kStale;
    r.err = "the service seems not to be running; the last statistics are from " + when;
    r.out = body;
  } else {
    r.verdict = StatsVerdict::kFresh;
    r.out = "trqlogd is running; statistics updated " + Seconds(age > 0 ? age : 0) + " ago\n" + body;
  }
  return r;
}

}  // namespace trqlogd
