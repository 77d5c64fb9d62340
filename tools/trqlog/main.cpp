// trqlog: prints the records of a log through the library's reader.
//
//   trqlog [options] LOG
//
// Built only on the library's exported interface (TRQCommon.h). The parts:
// command_line (options, --help), reader (the cursor over the log's files,
// with file_tail for what the cursor does not show, and the filters),
// record (a record and its pieces), formats (text, csv, json), output
// (standard output and error, escaping), listing (the records in order),
// follow (--follow), statistics (--stats); platform.h is its platform seam.
#include <string>
#include <vector>

#include "command_line.h"
#include "common/display_path.h"
#include "common/installed_service.h"
#include "common/log_config.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "statistics.h"

namespace trqlog {
namespace {

// --service-log: the log's directory in the service's state directory,
// given or the installed service's; kExitOk, or the exit status after
// saying what is missing.
int FindServiceLog(Options* options) {
  std::string state = options->stateDir;
  std::string origin = "--state-dir";
  if (state.empty()) {
    const trq_tools::InstalledStateDir installed = trq_tools::FindInstalledStateDir(trq_tools::PathEncoding::kUtf8);
    if (installed.dir.empty()) {
      Err("trqlog: no installed trqlogd found; give its state directory with --state-dir DIR\n");
      return kExitNoLog;
    }
    state = installed.dir;
    origin = installed.origin;
  }
  if (!IsDirectory(state)) {
    Err("trqlog: the service's state directory %s (%s) does not exist\n", trq_tools::DisplayPath(state).c_str(),
        origin.c_str());
    return kExitNoLog;
  }
  options->dir = trq_tools::DisplayPath(state + trq_tools::kPathSeparator + trq_tools::kServiceLogSubdir);
  if (!IsDirectory(options->dir)) {
    Err("trqlog: the service's own log directory %s does not exist (the service has not written its log there)\n",
        options->dir.c_str());
    return kExitNoLog;
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  SetUpStandardStreams();
  std::vector<std::string> arguments = Arguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& argument : arguments) utf8Argv.push_back(&argument[0]);
  utf8Argv.push_back(nullptr);
  Options options;
  int status = ParseCommandLine(static_cast<int>(arguments.size()), utf8Argv.data(), &options);
  if (status == kHelpRequested) {
    OutText(kUsage);
    FlushOut();
    return kExitOk;
  }
  if (status != kExitOk) return status;
  if (options.serviceLog) {
    status = FindServiceLog(&options);
    if (status != kExitOk) return status;
    return options.stats ? RunStats(options) : Run(options);
  }
  options.productOrigin = "--product";
  if (options.product.empty()) {
    trq_tools::ProductChoice installed = trq_tools::InstalledProduct();
    if (installed.name.empty()) {
      Err("trqlog: no product: the installed product's name is empty (%s); give --product\n", installed.origin.c_str());
      return kExitNoLog;
    }
    options.product = installed.name;
    options.productOrigin = installed.origin;
  }
  return options.stats ? RunStats(options) : Run(options);
}

}  // namespace
}  // namespace trqlog

int main(int argc, char** argv) { return trqlog::Main(argc, argv); }
