#include "stats.h"

namespace trqlogd {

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

std::string Stats::Counters() const {
  std::string s = "connections=" + std::to_string(connections) + " open=" + std::to_string(open_connections) +
                  " records=" + std::to_string(records) + " lines=" + std::to_string(lines) +
                  " bytes=" + std::to_string(bytes) + " deletes=" + std::to_string(deletes) +
                  " replaces=" + std::to_string(replaces) + " fallback-lines=" + std::to_string(fallback_lines) +
                  " open-files=" + std::to_string(open_files) +
                  " files-closed-for-bound=" + std::to_string(files_closed_for_bound) +
                  " files-closed-idle=" + std::to_string(files_closed_idle) +
                  " connection-limit-reached=" + std::to_string(connection_limit_reached) +
                  " deferred-connections=" + std::to_string(deferred_connections) +
                  " accept-failures=" + std::to_string(accept_failures) + " refused[";
  for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
    if (i) s += ' ';
    s += RefusalName(static_cast<Refusal>(i));
    s += '=' + std::to_string(refused[i]);
  }
  s += "] dropped[";
  for (int i = 0; i < static_cast<int>(Drop::kCount); ++i) {
    if (i) s += ' ';
    s += DropName(static_cast<Drop>(i));
    s += '=' + std::to_string(dropped[i]);
  }
  s += "] retention-removed[";
  for (int i = 0; i < static_cast<int>(RemovalReason::kCount); ++i) {
    if (i) s += ' ';
    s += RemovalReasonName(static_cast<RemovalReason>(i));
    s += '=' + std::to_string(retention_removed[i]);
  }
  s += "] retention-removed-bytes=" + std::to_string(retention_removed_bytes) +
       " retention-remove-failures=" + std::to_string(retention_remove_failures);
  s += " rewrites-refused-size=" + std::to_string(rewrites_refused_size) +
       " links-refused=" + std::to_string(links_refused) +
       " rewrites-refused-in-use=" + std::to_string(rewrites_refused_in_use);
  return s;
}

std::string Stats::Line() const {
  std::string s = Counters();
  if (more) {
    std::string m = more();
    if (!m.empty()) s += " " + m;
  }
  return s;
}

}  // namespace trqlogd
