// The settings of the log service: command-line options, or the same names
// in a configuration file (--config); an option on the command line wins
// over the file.
#ifndef TRQLOGD_SETTINGS_H_
#define TRQLOGD_SETTINGS_H_

#include <stdint.h>

#include <string>

namespace trqlogd {

struct Settings {
  // Product key whose log directories the service writes (TRQGetLogDir).
  std::string product = "TESVOR";
  // Where lines go when a log's directory cannot be resolved or written.
  std::string fallback_dir;
  // A file that reaches this size is closed and the next line starts a new
  // one. A single line longer than the limit still goes whole into a file.
  uint64_t max_file_size = 64ull << 20;
  // Files kept per log; the oldest beyond this are removed. 0 keeps all.
  unsigned keep_files = 0;
  // Interval of flushing written files to disk, in milliseconds.
  unsigned flush_interval_ms = 1000;
  // Seconds added to the system clock for choosing the file date. For tests
  // of date rollover; 0 in operation.
  int64_t clock_offset = 0;
  // Threads that serve the connections.
  unsigned threads = 4;
  std::string config_file;
};

enum class ParseResult { kRun, kHelp, kError };

// Reads the options (and the configuration file that --config names) into
// `settings`; on kError, `error` says what is wrong.
ParseResult ParseSettings(int argc, char** argv, Settings* settings, std::string* error);

// The text of --help.
const char* HelpText();

// The fallback directory when none is set: $XDG_STATE_HOME/trqlogd/fallback,
// else $HOME/.local/state/trqlogd/fallback, else ./trqlogd-fallback.
std::string DefaultFallbackDir();

}  // namespace trqlogd

#endif  // TRQLOGD_SETTINGS_H_
