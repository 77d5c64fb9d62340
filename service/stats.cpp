#include "stats.h"

namespace trqlogd {

// The switch has no default, so that a compiler can warn about a reason without a name. kCount, or
// a value outside the enum, gives "?".
const char* RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::kBadLength: return "bad-length";
    case Refusal::kNameEmpty: return "name-empty";
    case Refusal::kNameSeparator: return "name-separator";
    case Refusal::kNameDots: return "name-dots";
    case Refusal::kNameColon: return "name-colon";
    case Refusal::kNameWildcard: return "name-wildcard";
    case Refusal::kNameControl: return "name-control";
    case Refusal::kNameCodePage: return "name-code-page";
    case Refusal::kNameReserved: return "name-reserved";
    case Refusal::kNameTrailing: return "name-trailing";
    case Refusal::kNameForbidden: return "name-forbidden";
    case Refusal::kCount: break;
  }
  return "?";
}

const char* DropName(Drop reason) {
  switch (reason) {
    case Drop::kUnknownRequest: return "unknown-request";
    case Drop::kPartialRecord: return "partial-record";
    case Drop::kEmptyPattern: return "empty-pattern";
    case Drop::kNoFile: return "no-file";
    case Drop::kWriteFailed: return "write-failed";
    case Drop::kCount: break;
  }
  return "?";
}

const char* RemovalReasonName(RemovalReason reason) {
  switch (reason) {
    case RemovalReason::kFileCount: return "count";
    case RemovalReason::kSize: return "size";
    case RemovalReason::kAge: return "age";
    case RemovalReason::kFloor: return "floor";
    case RemovalReason::kCount: break;
  }
  return "?";
}

namespace {

constexpr StatsField Count(const char* key, const char* metric, const char* help, uint64_t StatsCounts::*value) {
  return {key, metric, StatsField::kCounter, help, value, 0, nullptr, nullptr};
}

constexpr StatsField Level(const char* key, const char* metric, const char* help, uint64_t StatsCounts::*value) {
  return {key, metric, StatsField::kGauge, help, value, 0, nullptr, nullptr};
}

constexpr StatsField CountByReason(const char* key, const char* metric, const char* help, int reasons,
                                   const char* (*reason)(int), uint64_t (*of)(const StatsCounts&, int)) {
  return {key, metric, StatsField::kCounter, help, nullptr, reasons, reason, of};
}

}  // namespace

const std::vector<StatsField>& StatsFields() {
  using S = StatsCounts;
  static const std::vector<StatsField> fields = {
      Count("connections", "connections", "Connections accepted since the start.", &S::connections),
      Level("open", "open_connections", "Connections open now.", &S::open_connections),
      Count("records", "records", "Records received.", &S::records),
      Count("lines", "lines", "Lines handed to the log files.", &S::lines),
      Count("bytes", "stored_bytes", "Bytes of those lines as stored.", &S::bytes),
      Count("deletes", "deletes", "Delete requests taken.", &S::deletes),
      Count("replaces", "replaces", "Replace requests taken.", &S::replaces),
      Count("fallback-lines", "fallback_lines", "Lines that went to the fallback directory.", &S::fallback_lines),
      Level("open-files", "open_files", "Log files open now.", &S::open_files),
      Count("files-closed-for-bound", "files_closed_for_bound",
            "Least recently written log files closed to open another within the bound of open files.",
            &S::files_closed_for_bound),
      Count("files-closed-idle", "files_closed_idle", "Log files closed after the close-idle time without a line.",
            &S::files_closed_idle),
      Count("connection-limit-reached", "connection_limit_reached", "Times accepting stopped at the connection limit.",
            &S::connection_limit_reached),
      Count("deferred-connections", "deferred_connections", "Connections accepted after waiting at the limit.",
            &S::deferred_connections),
      Count("accept-failures", "accept_failures", "Accepts that failed for want of descriptors or memory.",
            &S::accept_failures),
      Count("reloads", "reloads", "Reloads of the settings applied (SIGHUP, the parameter-change control).",
            &S::reloads),
      Count("reloads-refused", "reloads_refused", "Reloads refused: the settings stayed as they were.",
            &S::reloads_refused),
      CountByReason(
          "refused", "refused", "Records (a bad length: connections) refused, by reason.",
          static_cast<int>(Refusal::kCount), [](int i) { return RefusalName(static_cast<Refusal>(i)); },
          [](const S& s, int i) { return s.refused[i]; }),
      CountByReason(
          "dropped", "dropped", "Records or lines that went nowhere, by reason.", static_cast<int>(Drop::kCount),
          [](int i) { return DropName(static_cast<Drop>(i)); }, [](const S& s, int i) { return s.dropped[i]; }),
      CountByReason(
          "retention-removed", "retention_removed", "Log files that retention removed, by reason.",
          static_cast<int>(RemovalReason::kCount),
          [](int i) { return RemovalReasonName(static_cast<RemovalReason>(i)); },
          [](const S& s, int i) { return s.retention_removed[i]; }),
      Count("retention-removed-bytes", "retention_removed_bytes", "Bytes of the log files that retention removed.",
            &S::retention_removed_bytes),
      Count("retention-remove-failures", "retention_remove_failures",
            "Log files that retention chose but could not remove, each counted once.", &S::retention_remove_failures),
      Count("rewrites-refused-size", "rewrites_refused_size",
            "Deletes and replaces refused because the file would pass the size limit.", &S::rewrites_refused_size),
      Count("links-refused", "links_refused", "Log files that were symbolic links, not followed.", &S::links_refused),
      Count("rewrites-refused-in-use", "rewrites_refused_in_use",
            "Deletes and replaces whose file could not take the log file's place while another process held it.",
            &S::rewrites_refused_in_use),
  };
  return fields;
}

std::string CountersLine(const StatsCounts& counts) {
  std::string s;
  for (const StatsField& f : StatsFields()) {
    if (!s.empty()) s += ' ';
    s += f.key;
    if (f.value != nullptr) {
      s += '=' + std::to_string(counts.*f.value);
      continue;
    }
    s += '[';
    for (int i = 0; i < f.reasons; ++i) {
      if (i) s += ' ';
      s += f.reason(i);
      s += '=' + std::to_string(f.of(counts, i));
    }
    s += ']';
  }
  return s;
}

std::string Stats::Line() const {
  std::string s = Counters();
  // An unset `more` must not be called: an empty std::function throws. The blank is added only
  // when there is text to follow.
  if (more) {
    std::string m = more();
    if (!m.empty()) s += " " + m;
  }
  return s;
}

}  // namespace trqlogd
