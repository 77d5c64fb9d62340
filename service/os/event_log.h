// Where the system keeps the diagnostics of its services, beside standard
// error: the Windows Application Event Log, and the journal that reads a
// service's standard error under systemd. os/win32/event_log.cpp reports
// to the Event Log; os/posix/event_log.cpp has no Event Log (its calls do
// nothing) and tells whether standard error is the journal's stream.
#ifndef TRQLOGD_OS_EVENT_LOG_H_
#define TRQLOGD_OS_EVENT_LOG_H_

#include <stdint.h>

#include <string>

namespace trqlogd {
namespace os {

// The event source that --install and the MSI register, and the program's
// message table names (os/win32/trqlogd_messages.mc).
constexpr char kEventSource[] = "trqlogd";

enum class EventLevel { kInformation, kWarning, kError };

// Opens the event source for reporting; false with `why` where it cannot be
// opened. Thread-safe; a second call after a success does nothing.
bool OpenEventSource(std::string* why);
// Reports `message` (UTF-8) as the event `id` of the program's message
// table, whose text is the message itself, at `level`. False with `why`
// where the source is not open or the system refused the event.
// Thread-safe.
bool ReportToEventLog(EventLevel level, uint32_t id, const std::string& message, std::string* why);
void CloseEventSource();

// True where standard error is the journal's stream: JOURNAL_STREAM (set by
// systemd for a service whose output goes to the journal) names the device
// and inode ("DEVICE:INODE", decimal) of the file that standard error is.
// Always false on Windows.
bool StandardErrorIsJournal();

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_EVENT_LOG_H_
