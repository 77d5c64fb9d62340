// The log's records printed in order: all of them, from --since, the last
// -n or newest first, and then, with --follow, the rounds of following.
#include "listing.h"

#include <chrono>
#include <thread>

#include "follow.h"
#include "formats.h"
#include "output.h"

namespace trqlog {

void PrintForward(Reader& reader, const Options& options, Position* position) {
  Record record;
  do {
    if (!reader.Get(&record)) break;
    Pass(reader, record, position);
    if (reader.Matches(record)) Print(record, options.output, options.raw, options.maxLine);
  } while (reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) == 0);
}

namespace {

// The last records (-n), or all of them newest first (--reverse): back from
// the end, or from --until. -n goes back to the oldest of its records and
// prints them forward from there, so that none is held meanwhile. With
// --follow, the position is the newest record, where following goes on.
void PrintBackward(Reader& reader, const Options& options, Position* position) {
  unsigned int result =
      options.until ? reader.Seek(TRQ_SEEK_TIME_BEFORE, options.untilTime, 0) : reader.Seek(TRQ_SEEK_LAST, 0, 0);
  Record record;
  if (result == 0 && options.follow && reader.Get(&record)) Pass(reader, record, position);
  long found = 0;
  while (result == 0 && (options.last < 0 || found < options.last)) {
    if (!reader.Get(&record)) break;
    if (reader.Matches(record)) {
      ++found;
      if (options.reverse) Print(record, options.output, options.raw, options.maxLine);
    }
    // Older than --since: nothing further back matches in a log whose
    // records are in time order.
    if (options.since) {
      long t = RecordTime(record.text);
      if (t != -1 && t < options.sinceTime) break;
    }
    if (found == options.last) break;
    result = reader.Seek(TRQ_SEEK_RELATIVE, 0, -1);
  }
  if (options.reverse || found == 0) return;
  // Before the first record of the log: onto it.
  if (result != 0 && reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) != 0) return;
  long printed = 0;
  do {
    if (!reader.Get(&record)) break;
    if (reader.Matches(record)) {
      Print(record, options.output, options.raw, options.maxLine);
      ++printed;
    }
  } while (printed < found && reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) == 0);
}

// The records from the first, or from --since, to the end.
void PrintFromStart(Reader& reader, const Options& options, Position* position) {
  unsigned int result = 0;
  if (options.since) result = reader.Seek(TRQ_SEEK_TIME_AFTER, options.sinceTime, 0);
  if (result == 0) PrintForward(reader, options, position);
}

}  // namespace

int Run(const Options& options) {
  Position position;
  {
    Reader reader(options);
    bool empty = false;
    int status = reader.Open(options.follow, &empty);
    if (status != kExitOk) return status;
    if (!empty) {
      if (options.last >= 0 || options.reverse) {
        PrintBackward(reader, options, &position);
      } else {
        PrintFromStart(reader, options, &position);
      }
    }
  }
  FlushOut();
  if (!options.follow) return kExitOk;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PrintNewRecords(options, &position);
    FlushOut();
  }
}

}  // namespace trqlog
