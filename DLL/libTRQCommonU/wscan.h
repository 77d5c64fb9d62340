// Type-safe scanf-style reading of UTF-16 text, with the C scanf rules for
// the conversions the library reads: %d (white space skipped before the
// number, an optional sign, at most `width` characters with the sign), %c
// (the next `width` characters, default 1, whatever they are), %% and a
// '*' that reads without storing. White space in the format skips any white
// space in the input, none included; any other character must match.
#ifndef TRQ_WSCAN_H_
#define TRQ_WSCAN_H_

#include <stddef.h>

#include <initializer_list>

#include "TRQCommon.h"

namespace trq {

using Char = TRQ_WCHAR;

class ScanArg {
 public:
  enum class Kind { kInteger, kChars };
  ScanArg(int* out) : kind_(Kind::kInteger), integer_(out) {}
  ScanArg(Char* out) : kind_(Kind::kChars), chars_(out) {}

  Kind kind() const { return kind_; }
  int* integer() const { return integer_; }
  Char* chars() const { return chars_; }

 private:
  Kind kind_;
  int* integer_ = nullptr;
  Char* chars_ = nullptr;
};

// Scans the start of `input`. Returns the number of fields stored, or -1 when
// the input ended before anything was stored, as sscanf does. A number
// outside the range of int is clamped to it. A malformed format, or an
// argument of the wrong kind, ends the scan as a matching failure does.
int ScanArgs(const Char* input, const Char* format, const ScanArg* args, size_t count);

inline int ScanList(const Char* input, const Char* format, std::initializer_list<ScanArg> args) {
  return ScanArgs(input, format, args.begin(), args.size());
}

template <typename... Args>
int Scan(const Char* input, const Char* format, Args*... args) {
  return ScanList(input, format, {ScanArg(args)...});
}

// The rules of Scan for readers of one fixed format that need no format
// string: white space as the format's white space skips it, and a %d field
// of at most `width` characters (0: no limit) read from `p`, which moves past
// it. ScanInteger returns false, storing nothing, where the field does not
// convert.
bool IsScanSpace(Char c);
bool ScanInteger(const Char*& p, size_t width, int* out);

}  // namespace trq

#endif  // TRQ_WSCAN_H_
