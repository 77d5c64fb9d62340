// Diagnostics on standard error, each line with the prefix "trqlogd: " and
// its level, one line whatever the message holds. Messages about what
// clients send are rate-limited, so that a misbehaving client cannot flood
// the log of the service itself.
#ifndef TRQLOGD_DIAG_H_
#define TRQLOGD_DIAG_H_

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

// The formats are C99's in both builds: MinGW-w64 builds the service with
// its own printf (__USE_MINGW_ANSI_STDIO), which knows %zu and %llu.
#if defined(__MINGW_PRINTF_FORMAT)
#  define TRQLOGD_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#else
#  define TRQLOGD_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

namespace trqlogd {

// Text from outside (a collector's answer, a name in a certificate) as it
// may be shown in a diagnostic or a statistic: one line of printable UTF-8.
// Control characters (C0, DEL, and C1 whether written as UTF-8 or as raw
// bytes), bytes that are no valid UTF-8 and the backslash itself become
// escapes (\n, \r, \t, \\, \xNN), so that every backslash in the result
// starts an escape of ours. Longer than `most` bytes, it is cut at a
// character's start and ends with kCutMarker (the whole at most `most`).
std::string Printable(std::string_view text, size_t most);
// A text made of our own words and of Printable pieces (or of file names
// and system messages), made safe the same way but with its backslashes
// kept: a Windows path or a Printable piece in it is shown as it is, and
// what is already safe (and within `most`) comes back unchanged.
std::string OneLine(std::string_view text, size_t most);
constexpr char kCutMarker[] = "[...]";

void Info(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Warning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Error(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
// A warning about client input: at most a few dozen a second are printed;
// the number left out is reported with the next one printed.
void ClientWarning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;

}  // namespace trqlogd

#endif  // TRQLOGD_DIAG_H_
