// The formats trqlog prints a record in (--output, --raw, --max-line):
// formats.cpp.
#ifndef TRQ_TOOLS_TRQLOG_FORMATS_H_
#define TRQ_TOOLS_TRQLOG_FORMATS_H_

#include <stdint.h>

#include "options.h"
#include "record.h"

namespace trqlog {

// Prints a record: its text (escaped, or with --raw its bytes as they are),
// or its fields; a record longer than --max-line shown cut, with a note of
// how much of it was shown.
void Print(const Record& record, Output output, bool raw, uint64_t maxLine);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_FORMATS_H_
