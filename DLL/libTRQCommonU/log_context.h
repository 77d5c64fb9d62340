// The log context and the transport, as the writers reach them.
#ifndef TRQ_LOG_CONTEXT_H_
#define TRQ_LOG_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include "TRQCommon.h"
#include "wformat.h"

namespace trq {

using Char = TRQ_WCHAR;

// Converts `text` (null counts as empty) to the ANSI code page into a text
// field of `fieldSize` bytes: whole characters only, at most fieldSize - 1
// bytes, then zeros to the end of the field, so the terminator is always
// inside it. Returns the bytes of text written. Requires fieldSize > 0.
size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text);
// The same for a text whose length, `length` units before its terminator,
// the caller knows (a formatted line), so that it is not counted again.
size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text, size_t length);

// Formats straight into a text field in the ANSI code page, with the bytes
// that Format into a buffer of `unitCapacity` characters and PutAnsiField
// would give (see FormatArgsToField). Returns false, having written nothing
// that counts, when the code page or a character needs the system's
// converter; the caller then formats the wide way.
bool FormatIntoAnsiField(uint8_t* field, size_t fieldSize, size_t unitCapacity, const Char* format,
                         std::initializer_list<FormatArg> args);

// Completes the header of a record whose text 1, request code and text 2 are
// filled (length, reserved words, init name, log name) and sends it whole on
// the shared connection. Returns 0, or the socket library's error number
// when the record could not be sent. Before any connection attempt reached a
// registered port it returns 0 and does nothing; when logging is not
// initialised it records TRQ_ERR_NOT_INITIALIZED and nothing reaches the
// service. Thread-safe: records of concurrent callers never interleave.
uint32_t LogSocSend(const Char* logName, uint8_t* record);

// The longest time for which records are sent on the connection without
// looking whether the service closed it (1 ms unless changed); 0 looks
// before every record. For the benchmarks and tests that compare the two.
void SetPeerCheckInterval(std::chrono::nanoseconds interval);

}  // namespace trq

#endif  // TRQ_LOG_CONTEXT_H_
