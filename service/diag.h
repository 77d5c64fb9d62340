// Diagnostics on standard error, each line with the prefix "trqlogd: " and
// its level. Messages about what clients send are rate-limited, so that a
// misbehaving client cannot flood the log of the service itself.
#ifndef TRQLOGD_DIAG_H_
#define TRQLOGD_DIAG_H_

#include <stdio.h>

// The formats are C99's in both builds: MinGW-w64 builds the service with
// its own printf (__USE_MINGW_ANSI_STDIO), which knows %zu and %llu.
#if defined(__MINGW_PRINTF_FORMAT)
#  define TRQLOGD_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#else
#  define TRQLOGD_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

namespace trqlogd {

void Info(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Warning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
void Error(const char* format, ...) TRQLOGD_PRINTF_FORMAT;
// A warning about client input: at most a few dozen a second are printed;
// the number left out is reported with the next one printed.
void ClientWarning(const char* format, ...) TRQLOGD_PRINTF_FORMAT;

}  // namespace trqlogd

#endif  // TRQLOGD_DIAG_H_
