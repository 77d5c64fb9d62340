// What the POSIX files of the service's platform layer share. Included only
// by os/posix/*.cpp.
#ifndef TRQLOGD_OS_POSIX_INTERNAL_H_
#define TRQLOGD_OS_POSIX_INTERNAL_H_

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace trqlogd {
namespace os {

// The descriptor of a file handle or a socket (both are descriptors here).
inline int Fd(intptr_t handle) { return static_cast<int>(handle); }

// "what: " and the text of errno.
inline std::string ErrnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_POSIX_INTERNAL_H_
