// UTF-16 texts from the library (directories) as paths of this system.
#ifndef TRQLOGD_TEXT_PATH_H_
#define TRQLOGD_TEXT_PATH_H_

#include <stddef.h>

#include <string>

#include "TRQCommon.h"

namespace trqlogd {

// UTF-8 of `length` UTF-16 units (the library's one converter); an unpaired
// surrogate becomes '?'.
std::string Utf16ToUtf8(const TRQ_WCHAR* text, size_t length);

}  // namespace trqlogd

#endif  // TRQLOGD_TEXT_PATH_H_
