// Log names arrive over the network and become part of a directory and a
// file name, so they are checked before they reach the file system.
#ifndef TRQLOGD_LOG_NAME_H_
#define TRQLOGD_LOG_NAME_H_

#include <stddef.h>

#include <string>

#include "stats.h"

namespace trqlogd {

// Which file system's rules a log name is checked by.
enum class NameRules {
  // What every build refuses: a name that is empty, holds '/' or '\' (so
  // also a "\\?\" or "\\.\" prefix), is "." or holds "..", holds ':' (a
  // drive, or an alternate data stream), '*' or '?', a control character
  // (below 0x20, 0x7F, or a C1 control U+0080 to U+009F, which a byte
  // such as 0x81 becomes in code page 1252), or is not text of the code
  // page (its bytes do not survive the way to UTF-16 and back).
  kCommon,
  // kCommon and what Windows makes of a name besides: a device name (CON,
  // PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 and LPT1 to LPT9, also
  // with a superscript 1, 2 or 3 for the digit; any case; alone or before
  // an extension, spaces before the dot included), a name that ends in a
  // dot or a space (Windows drops them, so two logs would share one
  // directory), and '<', '>', '"' or '|'.
  kWindows,
};

// The rules of this build. The Windows build checks the Windows set. The
// Linux build keeps the common set: names such as "aux" or "x." are files
// of their own there, and logs already stored under them go on.
constexpr NameRules kPlatformNameRules =
#if defined(_WIN32)
    NameRules::kWindows;
#else
    NameRules::kCommon;
#endif

// Checks the log name `name` (its bytes in the ANSI code page, without
// terminator) by `rules`. Returns true when the name may be used; otherwise
// stores why not.
bool CheckLogName(const char* name, size_t length, NameRules rules, Refusal* why);
inline bool CheckLogName(const char* name, size_t length, Refusal* why) {
  return CheckLogName(name, length, kPlatformNameRules, why);
}

// The log name in UTF-8, as it appears in paths. Requires a name that
// CheckLogName accepted.
std::string LogNameForPath(const std::string& name);

// The key the service keeps the log `name` (a name CheckLogName accepted)
// under: names with one key are one log. On Windows, whose file systems
// ignore case, its wide form in upper case (ordinal, as NTFS compares file
// names), so "case" and "CASE" are one log and one set of files. Elsewhere
// the name itself: "case" and "CASE" are two files there, and two logs.
std::string LogKey(const std::string& name);

// True when the `length` bytes at `a` and at `b` (UTF-8, as in paths) are
// one name to the search by which the reader finds a log's files: on
// Windows without case, folded as LogKey folds it; elsewhere without the
// case of ASCII letters, as the reader's pattern takes them there.
bool SameNameIgnoringCase(const char* a, const char* b, size_t length);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_NAME_H_
