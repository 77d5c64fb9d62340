// What the Windows platform files share. Included only by os/win32/*.cpp.
#ifndef TRQ_OS_WIN32_INTERNAL_H_
#define TRQ_OS_WIN32_INTERNAL_H_

// winsock2.h must come before windows.h, which would otherwise bring in the
// old winsock.h; every platform file takes the pair from here. (Two blocks,
// so that sorting the includes keeps the order.)
#include <winsock2.h>

#include <windows.h>

#include "os/os.h"

#endif  // TRQ_OS_WIN32_INTERNAL_H_
