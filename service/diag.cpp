/*
 * Formats each message into one line on standard error through a shared helper; client warnings
 * first pass a per-second counter that can drop them.
 */
#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace trqlogd {
namespace {

constexpr int kClientWarningsPerSecond = 20;

void Print(const char* level, const char* format, va_list args) {
  // Text beyond 2047 characters is cut; the newline is added below, so formats carry none.
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  fprintf(stderr, "trqlogd: %s%s\n", level, text);
}

}  // namespace

void Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("", format, args);
  va_end(args);
}

void Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("warning: ", format, args);
  va_end(args);
}

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("error: ", format, args);
  va_end(args);
}

void ClientWarning(const char* format, ...) {
  static time_t second = 0;
  static int printed = 0;
  static unsigned long suppressed = 0;
  time_t now = time(nullptr);
  // Any change of second, even backwards, restarts the count, but suppressed carries over.
  if (now != second) {
    second = now;
    printed = 0;
  }
  if (printed >= kClientWarningsPerSecond) {
    ++suppressed;
    return;
  }
  ++printed;
  // With 50 calls in one second, 20 print and 30 are counted; the next second's first call reports
  // 30, then prints its own text.
  if (suppressed > 0) {
    fprintf(stderr, "trqlogd: warning: %lu further client warnings were left out\n", suppressed);
    suppressed = 0;
  }
  va_list args;
  va_start(args, format);
  Print("warning: ", format, args);
  va_end(args);
}

}  // namespace trqlogd
