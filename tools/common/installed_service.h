// Where the installed log service keeps its state: what `trqlogd --stats`
// and `trqlog --service-log` read when no state directory is given, so
// that both find the service that runs on this machine, not a console
// default below the working directory or the user's home.
//
//   Windows: the --state-dir that the service "trqlogd" is registered to
//            start with (its command line in the service control manager:
//            --install and the MSI both name one); failing that, the MSI's
//            directory, HKLM\Software\KESTRAND\TRQCommon ServiceDataDir and
//            "state" in it (the 32-bit view, which the library reads).
//   Linux:   the systemd unit's, TRQ_UNIT_STATE_DIR from the build
//            (/var/lib/trqlogd/state), where it exists (even where this
//            user may not look into it: the read then says why).
//            TRQ_TEST_UNIT_STATE_DIR puts another path in its place; it is
//            for tests only, which cannot make the unit's directory.
//
// installed_service_posix.cpp and installed_service_win32.cpp implement it.
#ifndef TRQ_TOOLS_INSTALLED_SERVICE_H_
#define TRQ_TOOLS_INSTALLED_SERVICE_H_

#include <string>

namespace trq_tools {

// The encoding of a path handed back: trqlogd takes its paths in the ANSI
// code page, trqlog in UTF-8. Off Windows a path is its bytes in both.
enum class PathEncoding { kAnsi, kUtf8 };

struct InstalledStateDir {
  std::string dir;     // empty: no installed service found
  std::string origin;  // how it was found, for the user
};

InstalledStateDir FindInstalledStateDir(PathEncoding encoding);

// The log service's own log in its state directory: the log "trqlogd" in
// STATE-DIR/log, named and laid out as any log's files.
constexpr char kServiceLogName[] = "trqlogd";
constexpr char kServiceLogSubdir[] = "log";

}  // namespace trq_tools

#endif  // TRQ_TOOLS_INSTALLED_SERVICE_H_
