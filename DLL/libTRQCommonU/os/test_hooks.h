// What the platform layer offers its tests only, beyond os.h: the parts of
// the real implementations that the tests check on their own. The library's
// units never call these.
#ifndef TRQ_OS_TEST_HOOKS_H_
#define TRQ_OS_TEST_HOOKS_H_

#include <stdint.h>

#include "os/os.h"

namespace trq {
namespace os {

// Makes the next conversion read TRQ_ACP again, for tests that change it
// while the program runs. Does nothing on Windows. (os/*/text.cpp)
void RereadAnsiCodePage();

#if !defined(_WIN32)
// The Windows Sockets error number for an errno value; kWsaSyscallFailure
// for a value that has no counterpart. (os/posix/net.cpp)
uint32_t WsaErrorFromErrno(int errnoValue);

// Writes the box to descriptor `fd` as caption, line feed, text, line feed
// (UTF-8) and returns the identifier of the type's default button; 0 when
// the box cannot be written or the type has no buttons Windows knows.
// (os/posix/dialog.cpp)
unsigned int WriteMessageBox(int fd, const Char* text, const Char* caption, unsigned int type);
// The real message box off Windows: WriteMessageBox to standard error, or,
// with TRQ_MSGBOX=tty and a terminal to ask on, the user's answer.
unsigned int ConsoleMessageBox(const Char* text, const Char* caption, unsigned int type);
#endif

}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_TEST_HOOKS_H_
