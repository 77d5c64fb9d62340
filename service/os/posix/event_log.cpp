// No Event Log off Windows (os/event_log.h); under systemd standard error
// is the journal's.
#include "os/event_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace trqlogd {
namespace os {

// Refuses the Event Log calls with one fixed reason, and tells whether standard error goes to the
// journal by comparing descriptor 2 with the device and inode in JOURNAL_STREAM.
bool OpenEventSource(std::string* why) {
  *why = "this system has no Event Log";
  return false;
}

bool ReportToEventLog(EventLevel, uint32_t, const std::string&, std::string* why) {
  *why = "this system has no Event Log";
  return false;
}

void CloseEventSource() {}

bool StandardErrorIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // Exactly two conversions must succeed: a third means that text follows the inode, so `8:123x`
  // is refused.
  if (sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace os
}  // namespace trqlogd
