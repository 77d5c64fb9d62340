// The Application Event Log (os/event_log.h): events of the source that
// --install and the MSI register, whose message file is trqlogd.exe itself
// (its message table gives every id the text "%1", the message we pass).
#include "os/event_log.h"

#include <mutex>

#include "internal.h"

namespace trqlogd {
namespace os {
namespace {

std::mutex g_mutex;  // guards g_source
HANDLE g_source = nullptr;

WORD TypeOf(EventLevel level) {
  switch (level) {
    case EventLevel::kError: return EVENTLOG_ERROR_TYPE;
    case EventLevel::kWarning: return EVENTLOG_WARNING_TYPE;
    case EventLevel::kInformation: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

bool OpenEventSource(std::string* why) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source != nullptr) return true;
  g_source = RegisterEventSourceW(nullptr, Wide(kEventSource).c_str());
  if (g_source == nullptr) {
    *why = LastErrorText("cannot open the event source " + std::string(kEventSource));
    return false;
  }
  return true;
}

bool ReportToEventLog(EventLevel level, uint32_t id, const std::string& message, std::string* why) {
  const std::wstring text = Wide(message);
  const wchar_t* strings[] = {text.c_str()};
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source == nullptr) {
    *why = "the event source is not open";
    return false;
  }
  if (!ReportEventW(g_source, TypeOf(level), 0, id, nullptr, 1, 0, strings, nullptr)) {
    *why = LastErrorText("the Event Log refused event " + std::to_string(id));
    return false;
  }
  return true;
}

void CloseEventSource() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_source != nullptr) DeregisterEventSource(g_source);
  g_source = nullptr;
}

bool StandardErrorIsJournal() { return false; }

}  // namespace os
}  // namespace trqlogd
