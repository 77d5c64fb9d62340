// Log names arrive over the network and become part of a directory and a
// file name, so they are checked before they reach the file system.
#ifndef TRQLOGD_LOG_NAME_H_
#define TRQLOGD_LOG_NAME_H_

#include <stddef.h>

#include <string>

#include "stats.h"

namespace trqlogd {

// Checks the log name `name` (its bytes in the ANSI code page, without
// terminator). Returns true when the name may be used; otherwise stores why
// not. A name is refused when it is empty, holds '/' or '\', is "." or holds
// "..", holds ':' (a drive), '*' or '?', a control character (below 0x20, or
// 0x7F), or is not text of the code page (its bytes do not survive the way
// to UTF-16 and back).
bool CheckLogName(const char* name, size_t length, Refusal* why);

// The log name in UTF-8, as it appears in paths. Requires a name that
// CheckLogName accepted.
std::string LogNameForPath(const std::string& name);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_NAME_H_
