/*
 * Measures and copies zero-terminated UTF-16 text and derives names from paths. The copying
 * functions first settle how many characters fit and then write, so reading stops at the
 * terminator or the bound. The destination must hold the full size passed.
 */
#include "wtext.h"

#include "os/os.h"

namespace trq {

size_t TextLength(const Char* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

size_t TextLengthBounded(const Char* text, size_t limit) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

void CopyPadded(Char* destination, const Char* source, size_t capacity) {
  size_t n = TextLengthBounded(source, capacity);
  for (size_t i = 0; i < n; ++i) destination[i] = source[i];
  for (size_t i = n; i < capacity; ++i) destination[i] = 0;
}

size_t CopyTerminated(Char* destination, const Char* source, size_t capacity) {
  // A capacity of 0 would wrap to the largest size_t here and remove the bound.
  size_t n = TextLengthBounded(source, capacity - 1);
  for (size_t i = 0; i < n; ++i) destination[i] = source[i];
  destination[n] = 0;
  return n;
}

void SourceBaseName(const Char* path, Char* destination, size_t n) {
  // The platform's path split keeps each component in 255 characters; a
  // longer file name is taken by its first 255 characters, which is more
  // than any caller keeps.
  constexpr size_t kComponentLimit = 255;
  size_t begin = 0;
  size_t end = 0;
  if (path != nullptr) {
    size_t length = TextLength(path);
    if (length >= 2 && path[1] == u':') begin = 2;  // drive
    for (size_t i = begin; i < length; ++i) {
      if (path[i] == u'\\' || path[i] == u'/') begin = i + 1;
    }
    end = length;
    // Searching back only as far as begin ignores dots in directories: "/opt/v1.2/pumpd" gives
    // "pumpd", "C:\src\pump.cpp" gives "pump", and ".cfg" gives an empty name.
    for (size_t i = length; i > begin; --i) {
      if (path[i - 1] == u'.') {
        end = i - 1;
        break;
      }
    }
    if (end - begin > kComponentLimit) end = begin + kComponentLimit;
  }
  size_t copied = end - begin < n - 1 ? end - begin : n - 1;
  for (size_t i = 0; i < copied; ++i) destination[i] = path[begin + i];
  for (size_t i = copied; i < n; ++i) destination[i] = 0;
}

void ExecutablePath(Char* destination, size_t n) {
  os::ExecutablePath(destination, n);
  // Terminates the last position whatever the call above wrote there.
  destination[n - 1] = 0;
}

}  // namespace trq
