// Small helpers for UTF-16 text that several units share.
#ifndef TRQ_WTEXT_H_
#define TRQ_WTEXT_H_

#include <stddef.h>

#include "TRQCommon.h"

namespace trq {

using Char = TRQ_WCHAR;

// Length of a terminated text; 0 for null.
size_t TextLength(const Char* text);
// Length of a text, looking at no more than `limit` characters.
size_t TextLengthBounded(const Char* text, size_t limit);

// Copies at most `capacity` characters of `source` (null counts as empty) and
// fills the rest of the `capacity` characters with terminators, like wcsncpy:
// a source of `capacity` characters or more leaves no terminator.
void CopyPadded(Char* destination, const Char* source, size_t capacity);

// Copies at most capacity - 1 characters and always terminates. Returns the
// characters copied. Requires capacity > 0.
size_t CopyTerminated(Char* destination, const Char* source, size_t capacity);

// Writes the file-name part of `path` (after the last '\' or '/' and a
// leading drive, before the last '.' of that part) into n characters of
// `destination`: at most n - 1 characters, every later position up to n - 1
// a terminator. A null path gives the empty name. Requires n > 0.
void SourceBaseName(const Char* path, Char* destination, size_t n);

// The executable's full path, cut to n - 1 characters and terminated.
// Requires n > 0.
void ExecutablePath(Char* destination, size_t n);

}  // namespace trq

#endif  // TRQ_WTEXT_H_
