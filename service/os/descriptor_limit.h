// The system's bound on what the service holds open: how it is shared
// between the log files (--max-open-files) and the writers' connections
// (--max-connections). os/posix/descriptor_limit.cpp shares the process's
// descriptor limit (the planning itself is PlanDescriptors in settings.h);
// os/win32/descriptor_limit.cpp gives each a bound of its own, Windows
// having no such limit.
#ifndef TRQLOGD_OS_DESCRIPTOR_LIMIT_H_
#define TRQLOGD_OS_DESCRIPTOR_LIMIT_H_

namespace trqlogd {

struct Settings;

namespace os {

// Raises the process's limit as far as the system lets it, before the
// service opens anything; nothing where there is no limit.
void RaiseDescriptorLimit();

// Sets settings->max_open_files and settings->max_connections where the
// options left them 0 (and, where there is a limit, checks the ones given
// against it), once the service holds its own descriptors (listener,
// signals, workers), and says so in the service's log. False (said as an
// error) when the limit leaves too little.
bool BoundOpenFilesAndConnections(Settings* settings);

// The same for settings read again while the service runs (after
// BoundOpenFilesAndConnections): planned from the limit and from the
// descriptors the service held for itself at the start, not from those
// its files and connections hold now. Says only a setting that had to be
// lowered (a warning) and what it comes to where that differs from what
// runs (`running`).
bool BoundReloadedSettings(const Settings& running, Settings* settings);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_DESCRIPTOR_LIMIT_H_
