// Diagnostics of the service. Each goes to standard error, one line with the
// prefix "trqlogd: " and its level whatever the message holds (under
// systemd led by the journal's priority, "<3>" and so on); to the service's
// own log in its state directory once that is open (service_log.h); and,
// under the Windows service control manager, to the Application Event Log
// as an event of the source trqlogd, one id per class of message (Event).
// Messages about what clients send are rate-limited on every one of these,
// so that a misbehaving client cannot flood the log of the service itself.
// Every call is thread-safe.
#ifndef TRQLOGD_DIAG_H_
#define TRQLOGD_DIAG_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

// The formats are C99's in both builds: MinGW-w64 builds the service with
// its own printf (__USE_MINGW_ANSI_STDIO), which knows %zu and %llu.
#if defined(__MINGW_PRINTF_FORMAT)
#  define TRQLOGD_PRINTF_FORMAT_AT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#  define TRQLOGD_PRINTF_FORMAT_AT(f, a) __attribute__((format(printf, f, a)))
#endif
#define TRQLOGD_PRINTF_FORMAT TRQLOGD_PRINTF_FORMAT_AT(1, 2)

namespace trqlogd {

// Text from outside (a collector's answer, a name in a certificate) as it
// may be shown in a diagnostic or a statistic: one line of printable UTF-8.
// Control characters (C0, DEL, and C1 whether written as UTF-8 or as raw
// bytes), bytes that are no valid UTF-8 and the backslash itself become
// escapes (\n, \r, \t, \\, \xNN), so that every backslash in the result
// starts an escape of ours. Longer than `most` bytes, it is cut at a
// character's start and ends with kCutMarker (the whole at most `most`).
std::string Printable(std::string_view text, size_t most);
// A text made of our own words and of Printable pieces (or of file names
// and system messages), made safe the same way but with its backslashes
// kept: a Windows path or a Printable piece in it is shown as it is, and
// what is already safe (and within `most`) comes back unchanged.
std::string OneLine(std::string_view text, size_t most);
constexpr char kCutMarker[] = "[...]";

enum class Severity { kInfo, kWarning, kError };

// The classes of message, each its own event id in the Event Log and the
// code of its line in the service's own log. The ids are fixed: operators
// filter and alert on them, and os/win32/trqlogd_messages.mc holds one
// entry for each. A message without a class of its own takes the generic
// id of its severity.
enum class Event : uint16_t {
  kInfo = 1,  // generic, one per severity
  kWarning = 2,
  kError = 3,
  kStarted = 10,  // the service listens
  kStopped = 11,
  kStartFailure = 12,          // settings or start-up failed: it does not run
  kServiceLogFailure = 13,     // the service's own log cannot be written
  kFallback = 20,              // a log is written to the fallback directory
  kRefusedName = 21,           // a log name that the service refuses
  kLinesDropped = 22,          // lines that no file took
  kRetention = 23,             // an old log file removed, or not removable
  kCollectorTls = 30,          // a collector's certificate refused, a TLS failure
  kCollectorUnreachable = 31,  // a collector cannot be reached; reconnecting
};

// Every class, for the tests and the documentation's table.
struct EventClass {
  Event event;
  const char* name;  // one word, the text field of its lines in the own log
};
extern const EventClass kEventClasses[13];

void Info(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Warning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Error(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
// A warning about client input: at most a few dozen a second are printed;
// the number left out is reported with the next one printed.
void ClientWarning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
// The same, of a class of its own.
void Info(Event event, const char* format, ...) TRQLOGD_PRINTF_FORMAT_AT(2, 3);
void Warning(Event event, const char* format, ...) TRQLOGD_PRINTF_FORMAT_AT(2, 3);
void Error(Event event, const char* format, ...) TRQLOGD_PRINTF_FORMAT_AT(2, 3);
void ClientWarning(Event event, const char* format, ...) TRQLOGD_PRINTF_FORMAT_AT(2, 3);

// Where diagnostics go besides standard error. A sink takes each message
// (one line, made safe by OneLine) after standard error has it; it must
// not block for long and must never itself call the functions above.
class DiagnosticSink {
 public:
  virtual void Take(Severity severity, Event event, const std::string& message) = 0;

 protected:
  ~DiagnosticSink() = default;
};
// Sets the service's own log (null: none), and whether messages go to the
// Event Log (os/event_log.h, opened by the caller). Called by the program
// as it starts and stops, while other threads may report.
void SetServiceLogSink(DiagnosticSink* sink);
void SetEventLogUsed(bool used);
// Reads once more whether standard error is the journal's stream
// (os::StandardErrorIsJournal): its lines then begin with the priority that
// the journal reads, <3> for errors, <4> warnings, <6> the rest. The
// program calls it as it starts.
void DetectJournal();
// A message about the service's own log (its failure): to standard error
// and the Event Log only, never to the log that failed.
void ReportBesidesServiceLog(Severity severity, Event event, const std::string& message);

// How many messages the Event Log took and refused since the start.
struct EventLogCounts {
  uint64_t reported = 0;
  uint64_t refused = 0;
};
EventLogCounts EventLogTally();

}  // namespace trqlogd

#endif  // TRQLOGD_DIAG_H_
