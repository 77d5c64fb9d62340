// --stats: statistics.cpp.
#ifndef TRQ_TOOLS_TRQLOG_STATISTICS_H_
#define TRQ_TOOLS_TRQLOG_STATISTICS_H_

#include "options.h"

namespace trqlog {

// Counts the records that pass the filters and prints the counts: per
// kind, then per local hour as a bar chart; returns the exit status.
int RunStats(const Options& options);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_STATISTICS_H_
