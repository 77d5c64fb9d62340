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
#include "common/log_config.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "statistics.h"

namespace trqlog {
namespace {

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
