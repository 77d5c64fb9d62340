// The settings of the log service: command-line options, or the same names
// in a configuration file (--config); an option on the command line wins
// over the file.
#ifndef TRQLOGD_SETTINGS_H_
#define TRQLOGD_SETTINGS_H_

#include <stdint.h>

#include <map>
#include <string>

#include "forward/forward_settings.h"

namespace trqlogd {

struct Settings {
  // Product key whose log directories the service writes (TRQGetLogDir):
  // --product or the file's "product =", else the installed product
  // (TRQGetProductName), as trqlog reads it. `product_origin` says which.
  std::string product;
  std::string product_origin;
  // Where lines go when a log's directory cannot be resolved or written.
  std::string fallback_dir;
  // A file that reaches this size is closed and the next line starts a new
  // one. A single line longer than the limit still goes whole into a file.
  uint64_t max_file_size = 64ull << 20;
  // Files kept per log; the oldest beyond this are removed. 0 keeps all.
  unsigned keep_files = 0;
  // The other bounds of retention (retention.h), oldest files first; 0:
  // none. The bytes of one log's files together (in one directory), of
  // every log's files together, the seconds since a file's newest line, and
  // the free space kept on the file system of each log directory: bytes, or
  // a share of the file system (up to 99 percent; at most one of the two
  // is set).
  uint64_t max_log_size = 0;
  uint64_t max_total_size = 0;
  uint64_t max_age_s = 0;
  uint64_t keep_free = 0;
  unsigned keep_free_percent = 0;
  // Interval of flushing written files to disk, in milliseconds.
  unsigned flush_interval_ms = 1000;
  // Seconds added to the system clock for choosing the file date. For tests
  // of date rollover; 0 in operation.
  int64_t clock_offset = 0;
  // Threads that serve the connections.
  unsigned threads = 4;
  // Log files kept open at once; beyond it the least recently written one is
  // closed, and opened again for its next line. 0 here: derived from the
  // descriptor limit at start (PlanDescriptors), and no bound for a LogFiles
  // that is given 0.
  unsigned max_open_files = 0;
  // A log file not written for this many seconds is closed (and opened
  // again for its log's next line), so that an idle service holds no file
  // open. 0: files stay open until the bound or a rollover closes them.
  unsigned close_idle_s = 60;
  // Connections served at once; beyond it new connections wait in the
  // listen queue until one closes. 0 here: derived from the descriptor limit
  // at start, and no limit for a Server that is given 0.
  uint64_t max_connections = 0;
  std::string config_file;
  // Forwarding to log collectors (forward/forward_settings.h).
  ForwardSettings forwarding;
  // Each setting given, by name, with the text of the value that counts
  // (the command line's where the file gives it too); the collectors are
  // in `forwarding`. A reload compares these to say what changed.
  std::map<std::string, std::string> given;
};

// kStats: --stats, print the running service's statistics (stats_file.h);
// only the configuration file and the options are read then, so that the
// state directory is the service's, and nothing is checked that only the
// service needs.
enum class ParseResult { kRun, kHelp, kError, kStats };

// Reads the options (and the configuration file that --config names) into
// `settings`; on kError, `error` says what is wrong.
ParseResult ParseSettings(int argc, char** argv, Settings* settings, std::string* error);

// How the descriptor limit is shared out, so that connections can never
// take the descriptors that the log files need.
struct DescriptorPlan {
  unsigned open_files = 0;
  uint64_t connections = 0;
  std::string note;  // set when a given setting had to be lowered
};

// Descriptors kept free beside the open log files: the files of a rewrite,
// a directory listing, the registry store's files while a log's directory
// is looked up, the log file that the flush holds while its log closes it.
constexpr unsigned kSpareDescriptors = 16;
// The bound of open log files when the limit leaves room for it.
constexpr unsigned kDefaultOpenFiles = 256;

// Shares `limit` (RLIMIT_NOFILE) minus the `in_use` descriptors the service
// holds for itself between log files and connections: the settings' values
// where given (lowered to what fits, with a note), else a quarter of what is
// left for files (at most kDefaultOpenFiles) and the rest for connections.
// False with `error` when not one file and one connection fit.
bool PlanDescriptors(uint64_t limit, uint64_t in_use, const Settings& settings, DescriptorPlan* plan,
                     std::string* error);

// The text of --help.
const char* HelpText();

// The fallback directory when none is set: $XDG_STATE_HOME/trqlogd/fallback,
// else $HOME/.local/state/trqlogd/fallback, else ./trqlogd-fallback.
std::string DefaultFallbackDir();

}  // namespace trqlogd

#endif  // TRQLOGD_SETTINGS_H_
