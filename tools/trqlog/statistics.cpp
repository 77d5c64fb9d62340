// --stats: the records counted per kind and per local hour, and the hours
// drawn as a bar chart scaled to the busiest one.
#include "statistics.h"

#include <map>
#include <string>

#include "common/record_fields.h"
#include "output.h"
#include "reader.h"
#include "record.h"

namespace trqlog {
namespace {

using trq_tools::AllDigits;
using trq_tools::KindOf;

constexpr long kBarWidth = 50;
constexpr long kHour = 3600;

struct HourCount {
  long records = 0;
  long errors = 0;
};

struct Counts {
  long records = 0;
  long byKind[kKindCount + 1] = {};  // kKinds, then any other kind
  long untimed = 0;                  // records whose stamp does not parse
  std::map<long, HourCount> hours;   // by the start of the local hour
  std::string first, last;           // stamps of the first and last timed record
};

// The local time of t as the library writes it in a log
// ("2018/04/05 10:24:44 +09:00"), in the library's zone (TZ off Windows, the
// system's zone on Windows), so that the hours are those of the records'
// own stamps; empty when it cannot be had.
std::string LocalStamp(long t) {
  TRQ_WCHAR text[64] = {};
  TRQTimeCalcString(t, text, 64);
  std::string stamp = Narrow(Text(text));
  bool wellFormed = stamp.size() >= 19 && AllDigits(stamp.substr(14, 2)) && AllDigits(stamp.substr(17, 2));
  return wellFormed ? stamp : std::string();
}

// The start of the local hour that holds t: minutes and seconds of the
// local time taken off, which also holds in zones of half an hour and
// across a change of daylight saving time.
long HourStart(long t) {
  std::string stamp = LocalStamp(t);
  if (stamp.empty()) return t - t % kHour;
  auto twoDigits = [&](size_t at) { return (stamp[at] - '0') * 10L + (stamp[at + 1] - '0'); };
  return t - twoDigits(14) * 60L - twoDigits(17);
}

std::string HourLabel(long start) {
  std::string stamp = LocalStamp(start);
  return stamp.empty() ? std::string("?") : stamp.substr(0, 13) + ":00";
}

void Count(const Record& whole, Counts* counts) {
  const std::string& record = whole.text;
  ++counts->records;
  std::string kind = KindOf(record);
  size_t k = 0;
  while (k < kKindCount && kind != kKinds[k]) ++k;
  ++counts->byKind[k];
  long t = RecordTime(record);
  if (t == -1) {
    ++counts->untimed;
    return;
  }
  std::string stamp = record.substr(0, record.find(','));
  if (counts->first.empty()) counts->first = stamp;
  counts->last = stamp;
  HourCount& hour = counts->hours[HourStart(t)];
  ++hour.records;
  if (k == 0) ++hour.errors;
}

// "!!!#######": the hour's records scaled to the busiest hour, its ERROR
// records in front; every hour with records gets at least one mark, and
// every hour with an error at least one '!'.
std::string Bar(const HourCount& hour, long busiest) {
  if (hour.records == 0 || busiest == 0) return "";
  long length = (hour.records * kBarWidth + busiest - 1) / busiest;
  long errors = hour.errors == 0 ? 0 : (hour.errors * kBarWidth + busiest - 1) / busiest;
  if (errors > length) errors = length;
  return std::string(static_cast<size_t>(errors), '!') + std::string(static_cast<size_t>(length - errors), '#');
}

void PrintHour(long start, const HourCount& hour, long busiest) {
  Out("%s %8ld %7ld  %s\n", HourLabel(start).c_str(), hour.records, hour.errors, Bar(hour, busiest).c_str());
}

void PrintCounts(const Options& options, const Counts& counts) {
  if (counts.records == 0) {
    Out("log %s: no records\n", options.log.c_str());
    return;
  }
  if (counts.first.empty()) {
    Out("log %s: %ld records\n\n", options.log.c_str(), counts.records);
  } else {
    Out("log %s: %ld records, %s to %s\n\n", options.log.c_str(), counts.records, EscapeControls(counts.first).c_str(),
        EscapeControls(counts.last).c_str());
  }
  Out("kind      records   share\n");
  for (size_t k = 0; k <= kKindCount; ++k) {
    if (k == kKindCount && counts.byKind[k] == 0) break;
    Out("%-8s %8ld  %5.1f%%\n", k < kKindCount ? kKinds[k] : "other", counts.byKind[k],
        100.0 * static_cast<double>(counts.byKind[k]) / static_cast<double>(counts.records));
  }
  if (counts.untimed > 0) Out("\n%ld records without a time stamp are not in the hours below.\n", counts.untimed);
  if (counts.hours.empty()) return;

  long busiest = 0;
  for (const auto& hour : counts.hours) busiest = hour.second.records > busiest ? hour.second.records : busiest;
  Out("\nhour (local)      records  errors  (# records, ! ERROR; %ld marks = %ld records)\n", kBarWidth, busiest);
  long previous = 0;
  bool any = false;
  for (const auto& hour : counts.hours) {
    if (any) {
      // Hours without records between two with records: shown one by one
      // when they are few, as one line when they are many.
      long gap = (hour.first - previous) / kHour - 1;
      if (gap > 3) {
        Out("  ... %ld hours without records\n", gap);
      } else {
        for (long g = 1; g <= gap; ++g) PrintHour(HourStart(previous + g * kHour), HourCount(), busiest);
      }
    }
    PrintHour(hour.first, hour.second, busiest);
    previous = hour.first;
    any = true;
  }
}

}  // namespace

int RunStats(const Options& options) {
  Reader reader(options);
  bool empty = false;
  int status = reader.Open(false, &empty);
  if (status != kExitOk) return status;
  Counts counts;
  unsigned int result = empty ? TRQ_ERR_NOT_FOUND : 0;
  if (result == 0 && options.since) result = reader.Seek(TRQ_SEEK_TIME_AFTER, options.sinceTime, 0);
  Record record;
  while (result == 0 && reader.Get(&record)) {
    if (reader.Matches(record)) Count(record, &counts);
    result = reader.Seek(TRQ_SEEK_RELATIVE, 0, 1);
  }
  PrintCounts(options, counts);
  FlushOut();
  return kExitOk;
}

}  // namespace trqlog
