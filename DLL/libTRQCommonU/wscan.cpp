/*
 * Reads integers and characters out of UTF-16 text under a scanf-like format, walking one pointer
 * through the format and another through the input. ScanArgs checks each conversion and its
 * argument's kind, then passes the input pointer by reference to a field reader, which moves it
 * and reports a Step. That outcome decides between going on, returning the count stored so far and
 * returning -1.
 */
#include "wscan.h"

#include <limits.h>

namespace trq {
namespace {

bool IsSpace(Char c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

void SkipSpace(const Char*& p) {
  while (IsSpace(*p)) ++p;
}

enum class Step { kOk, kMatchFailure, kInputFailure };

// Reads a %d field of at most `width` characters (0: no limit).
Step ReadInteger(const Char*& p, size_t width, int* out) {
  SkipSpace(p);
  if (*p == 0) return Step::kInputFailure;
  // The sign counts toward the limit: with width 3, "-1234" gives -12 and leaves "34" unread.
  size_t limit = width == 0 ? static_cast<size_t>(-1) : width;
  size_t used = 0;
  bool negative = false;
  if (*p == u'+' || *p == u'-') {
    negative = *p == u'-';
    ++p;
    ++used;
  }
  long long value = 0;
  size_t digits = 0;
  while (used < limit && IsDigit(*p)) {
    // Once the value passes INT_MAX + 1, further digits are consumed but not added, so it cannot
    // overflow: "99999999999" stops growing at 9999999999 and is clamped below.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - u'0');
    ++p;
    ++used;
    ++digits;
  }
  if (digits == 0) return *p == 0 && used == 0 ? Step::kInputFailure : Step::kMatchFailure;
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  if (out != nullptr) *out = static_cast<int>(value);
  return Step::kOk;
}

// Stores no terminator, and characters copied before the input runs out stay in out although the
// field fails.
Step ReadChars(const Char*& p, size_t width, Char* out) {
  size_t count = width == 0 ? 1 : width;
  for (size_t i = 0; i < count; ++i) {
    if (*p == 0) return Step::kInputFailure;
    if (out != nullptr) out[i] = *p;
    ++p;
  }
  return Step::kOk;
}

}  // namespace

bool IsScanSpace(Char c) { return IsSpace(c); }
// A failed call may leave p past white space and a sign, so a caller that retries needs its own
// copy.
bool ScanInteger(const Char*& p, size_t width, int* out) { return ReadInteger(p, width, out) == Step::kOk; }

int ScanArgs(const Char* input, const Char* format, const ScanArg* args, size_t count) {
  if (input == nullptr || format == nullptr) return -1;
  const ScanArg* next = args;
  const ScanArg* const end = args + count;
  const Char* p = input;
  const Char* f = format;
  int stored = 0;
  // As the C library does, an input failure before anything was stored gives
  // -1, whatever was matched before it.
  auto finish = [&](Step step) { return step == Step::kInputFailure && stored == 0 ? -1 : stored; };

  while (*f != 0) {
    if (IsSpace(*f)) {
      SkipSpace(f);
      SkipSpace(p);
      continue;
    }
    if (*f != u'%') {
      // Against the format "a%d", empty input gives -1 but "b" gives 0.
      if (*p == 0) return finish(Step::kInputFailure);
      if (*p != *f) return stored;
      ++p;
      ++f;
      continue;
    }
    ++f;
    bool suppress = false;
    if (*f == u'*') {
      suppress = true;
      ++f;
    }
    size_t width = 0;
    while (IsDigit(*f)) {
      width = width * 10 + static_cast<size_t>(*f - u'0');
      if (width > 4096) width = 4096;
      ++f;
    }
    const Char conversion = *f;
    if (conversion == 0) return stored;
    ++f;

    if (conversion == u'%') {
      SkipSpace(p);
      if (*p == 0) return finish(Step::kInputFailure);
      if (*p != u'%') return stored;
      ++p;
      continue;
    }
    if (conversion != u'd' && conversion != u'c') return stored;

    const ScanArg* arg = nullptr;
    // A suppressed field takes no argument and is not counted; the null arg makes the reader
    // discard what it reads.
    if (!suppress) {
      if (next == end) return stored;
      arg = next++;
      ScanArg::Kind wanted = conversion == u'd' ? ScanArg::Kind::kInteger : ScanArg::Kind::kChars;
      if (arg->kind() != wanted) return stored;
    }
    Step step = conversion == u'd' ? ReadInteger(p, width, arg ? arg->integer() : nullptr)
                                   : ReadChars(p, width, arg ? arg->chars() : nullptr);
    if (step != Step::kOk) return finish(step);
    if (!suppress) ++stored;
  }
  return stored;
}

}  // namespace trq
