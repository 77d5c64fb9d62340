#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "os/event_log.h"
#include "os/utf8.h"

namespace trqlogd {
namespace {

constexpr int kClientWarningsPerSecond = 20;
// A diagnostic line's message is at most this long.
constexpr size_t kMessageMost = 2048;

// The length of the well-formed UTF-8 character at the start of `text`,
// else 0.
size_t Utf8Length(std::string_view text) {
  uint32_t code_point = 0;
  return trq::utf8::SequenceLength(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &code_point);
}

// The one escaping of the service: see Printable and OneLine in diag.h.
std::string Escape(std::string_view text, size_t most, bool escape_backslash) {
  static const char kHex[] = "0123456789abcdef";
  const size_t marker = sizeof kCutMarker - 1;
  std::string out;
  size_t fits = 0;  // the length of `out` at the last piece after which the marker still fits
  for (size_t at = 0; at < text.size();) {
    if (out.size() + marker <= most) fits = out.size();
    const unsigned char b = static_cast<unsigned char>(text[at]);
    size_t n = Utf8Length(text.substr(at));
    // C1 controls written as UTF-8: U+0080 to U+009F.
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (n == 1 && b >= 0x20 && b != 0x7F && (b != '\\' || !escape_backslash)) {
      out.push_back(static_cast<char>(b));
    } else if (n > 1 && !c1) {
      out.append(text.data() + at, n);
    } else {
      if (n == 0) n = 1;  // a byte of no valid character: escaped by itself
      for (size_t i = 0; i < n; ++i) {
        const unsigned char e = static_cast<unsigned char>(text[at + i]);
        const char* named = e == '\n' ? "\\n" : e == '\r' ? "\\r" : e == '\t' ? "\\t" : e == '\\' ? "\\\\" : nullptr;
        if (named != nullptr) {
          out += named;
        } else {
          out += "\\x";
          out.push_back(kHex[e >> 4]);
          out.push_back(kHex[e & 0xF]);
        }
      }
    }
    at += n;
    if (out.size() > most) {
      out.resize(fits);
      if (marker <= most) out += kCutMarker;
      return out;
    }
  }
  return out;
}

const char* LevelWord(Severity severity) {
  return severity == Severity::kError ? "error: " : severity == Severity::kWarning ? "warning: " : "";
}

// The priorities of sd-daemon(3) that the journal reads at a line's start.
const char* JournalPriority(Severity severity) {
  return severity == Severity::kError ? "<3>" : severity == Severity::kWarning ? "<4>" : "<6>";
}

os::EventLevel LevelOf(Severity severity) {
  return severity == Severity::kError     ? os::EventLevel::kError
         : severity == Severity::kWarning ? os::EventLevel::kWarning
                                          : os::EventLevel::kInformation;
}

std::atomic<bool> g_journal{false};
std::atomic<bool> g_event_log{false};
std::atomic<uint64_t> g_events_reported{0};
std::atomic<uint64_t> g_events_refused{0};
std::atomic<bool> g_event_log_refusal_said{false};
// Guards the sink pointer while a message is handed to it, so that the sink
// can be taken away (and destroyed) while other threads report.
std::mutex g_sink_mutex;
DiagnosticSink* g_sink = nullptr;
// Set while this thread delivers a message: whatever a sink's failure would
// report from within goes to standard error only, never round again.
thread_local bool t_delivering = false;

enum Sinks : unsigned { kStandardError = 1, kServiceLog = 2, kEventLog = 4, kEverySink = 7 };

void Deliver(Severity severity, Event event, const std::string& message, unsigned sinks) {
  if (t_delivering) sinks = kStandardError;
  if (sinks & kStandardError) {
    fprintf(stderr, "%strqlogd: %s%s\n", g_journal.load() ? JournalPriority(severity) : "", LevelWord(severity),
            message.c_str());
  }
  if (sinks == kStandardError) return;
  t_delivering = true;
  if (sinks & kServiceLog) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink != nullptr) g_sink->Take(severity, event, message);
  }
  if ((sinks & kEventLog) && g_event_log.load()) {
    std::string why;
    if (os::ReportToEventLog(LevelOf(severity), static_cast<uint32_t>(event), message, &why)) {
      ++g_events_reported;
    } else {
      ++g_events_refused;
      // Said once a run, and not to the Event Log that refused it.
      if (!g_event_log_refusal_said.exchange(true)) {
        t_delivering = false;
        Deliver(Severity::kError, Event::kError,
                why + "; later refusals are only counted (in the own log, at the stop)", kStandardError | kServiceLog);
      }
    }
  }
  t_delivering = false;
}

void Print(Severity severity, Event event, const char* format, va_list args) {
  char text[kMessageMost + 1];
  vsnprintf(text, sizeof text, format, args);
  // A message argument may hold anything (a name, a system's message): it
  // never starts a line of its own nor reaches the terminal raw.
  Deliver(severity, event, OneLine(text, kMessageMost), kEverySink);
}

// Whether a client warning may be printed now: at most
// kClientWarningsPerSecond a second. `*left_out` is the number that were
// not, since the last one printed.
bool ClientWarningDue(unsigned long* left_out) {
  static std::mutex mutex;
  static time_t second = 0;
  static int printed = 0;
  static unsigned long suppressed = 0;
  std::lock_guard<std::mutex> lock(mutex);
  time_t now = time(nullptr);
  if (now != second) {
    second = now;
    printed = 0;
  }
  if (printed >= kClientWarningsPerSecond) {
    ++suppressed;
    return false;
  }
  ++printed;
  *left_out = suppressed;
  suppressed = 0;
  return true;
}

void PrintClientWarning(Event event, const char* format, va_list args) {
  unsigned long left_out = 0;
  if (!ClientWarningDue(&left_out)) return;
  if (left_out > 0) {
    Deliver(Severity::kWarning, event, std::to_string(left_out) + " further client warnings were left out", kEverySink);
  }
  Print(Severity::kWarning, event, format, args);
}

}  // namespace

std::string Printable(std::string_view text, size_t most) { return Escape(text, most, true); }

std::string OneLine(std::string_view text, size_t most) { return Escape(text, most, false); }

const EventClass kEventClasses[13] = {
    {Event::kInfo, "info"},
    {Event::kWarning, "warning"},
    {Event::kError, "error"},
    {Event::kStarted, "started"},
    {Event::kStopped, "stopped"},
    {Event::kStartFailure, "start-failure"},
    {Event::kServiceLogFailure, "own-log-failure"},
    {Event::kFallback, "fallback"},
    {Event::kRefusedName, "refused-name"},
    {Event::kLinesDropped, "lines-dropped"},
    {Event::kRetention, "retention"},
    {Event::kCollectorTls, "collector-tls"},
    {Event::kCollectorUnreachable, "collector-unreachable"},
};

#define TRQLOGD_DIAG_BODY(severity, event) \
  va_list args;                            \
  va_start(args, format);                  \
  Print(severity, event, format, args);    \
  va_end(args)

void Info(const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kInfo, Event::kInfo); }
void Warning(const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kWarning, Event::kWarning); }
void Error(const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kError, Event::kError); }
void Info(Event event, const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kInfo, event); }
void Warning(Event event, const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kWarning, event); }
void Error(Event event, const char* format, ...) { TRQLOGD_DIAG_BODY(Severity::kError, event); }
#undef TRQLOGD_DIAG_BODY

void ClientWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintClientWarning(Event::kWarning, format, args);
  va_end(args);
}

void ClientWarning(Event event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintClientWarning(event, format, args);
  va_end(args);
}

void SetServiceLogSink(DiagnosticSink* sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
}

void SetEventLogUsed(bool used) { g_event_log = used; }

void DetectJournal() { g_journal = os::StandardErrorIsJournal(); }

void ReportBesidesServiceLog(Severity severity, Event event, const std::string& message) {
  Deliver(severity, event, OneLine(message, kMessageMost), kStandardError | kEventLog);
}

EventLogCounts EventLogTally() { return {g_events_reported.load(), g_events_refused.load()}; }

}  // namespace trqlogd
