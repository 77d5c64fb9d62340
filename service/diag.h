// Diagnostics on standard error, each line with the prefix "trqlogd: " and
// its level. Messages about what clients send are rate-limited, so that a
// misbehaving client cannot flood the log of the service itself.
#ifndef TRQLOGD_DIAG_H_
#define TRQLOGD_DIAG_H_

namespace trqlogd {

void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A warning about client input: at most a few dozen a second are printed;
// the number left out is reported with the next one printed.
void ClientWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trqlogd

#endif  // TRQLOGD_DIAG_H_
