// The log's records printed in order (Run), the way trqlog runs without
// --stats. listing.cpp.
#ifndef TRQ_TOOLS_TRQLOG_LISTING_H_
#define TRQ_TOOLS_TRQLOG_LISTING_H_

#include "follow.h"
#include "options.h"
#include "reader.h"

namespace trqlog {

// Prints records forward from the cursor until the end; keeps the position
// of the last one printed (or passed).
void PrintForward(Reader& reader, const Options& options, Position* position);

// Prints the records as `options` ask and returns the exit status; with
// --follow it goes on to follow the log and returns only when the log
// cannot be opened at the start.
int Run(const Options& options);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_LISTING_H_
