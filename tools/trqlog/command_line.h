// trqlog's command line (command_line.cpp), read with the options parser
// that the tools and the service share (common/command_line.h).
#ifndef TRQ_TOOLS_TRQLOG_COMMAND_LINE_H_
#define TRQ_TOOLS_TRQLOG_COMMAND_LINE_H_

#include "options.h"

namespace trqlog {

// --help's text.
extern const char kUsage[];

constexpr int kHelpRequested = -1;

// Reads the command line into `options`: kExitOk, kHelpRequested, or the
// exit status of a bad command line (after saying why).
int ParseCommandLine(int argc, char** argv, Options* options);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_COMMAND_LINE_H_
