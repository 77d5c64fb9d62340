// What the Windows files of the service's platform layer share: the system
// headers in their order, the one text of a Win32 or Winsock error code, a
// file time on the layer's clock, the conversions between the layer's UTF-8
// and the wide API, and the set-up of a socket. Included only by os/win32/*.cpp (and, through tls_internal.h, by
// the TLS files there).
#ifndef TRQLOGD_OS_WIN32_INTERNAL_H_
#define TRQLOGD_OS_WIN32_INTERNAL_H_

// winsock2.h must come before windows.h, which would otherwise bring in the
// old winsock.h. (Two blocks, so that sorting the includes keeps the order.)
#include <winsock2.h>

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "os/net.h"
#include "os/utf8.h"

namespace trqlogd {
namespace os {

// A FILETIME (100 ns from 1601, UTC) in milliseconds from 1970; 11644473600 s
// lie between the two.
inline int64_t UnixMs(const FILETIME& time) {
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000) - int64_t{11644473600} * 1000;
}

// UTF-8 (the layer's paths and names) in UTF-16, for the wide API.
inline std::wstring Wide(const std::string& utf8) {
  trq::utf8::Text text = trq::utf8::FromUtf8(utf8.data(), utf8.size());
  return std::wstring(text.begin(), text.end());
}

// UTF-16 from the system in UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string Utf8(const wchar_t* text, size_t length) {
  return trq::utf8::ToUtf8(reinterpret_cast<const trq::utf8::Unit*>(text), length,
                           trq::utf8::Unpaired::kReplacementCharacter);
}

// Text of the ANSI code page in UTF-16. Only for the program's own command
// line: Windows hands argv to main in the code page, not in UTF-8, so an
// argument goes back to the system the way it came (every other text of
// the layer is UTF-8 and goes through Wide).
inline std::wstring WideFromAnsi(const std::string& text) {
  std::wstring out;
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n > 1) {
    out.resize(static_cast<size_t>(n) - 1);
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
  }
  return out;
}

// The system's message for a Win32, Winsock or security status code, in
// UTF-8, without its closing full stop and line end; empty where the system
// has none.
inline std::string SystemMessage(unsigned long code) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  while (n > 0 &&
         (message[n - 1] == L'\r' || message[n - 1] == L'\n' || message[n - 1] == L' ' || message[n - 1] == L'.')) {
    --n;
  }
  const std::string text = n > 0 ? Utf8(message, n) : std::string();
  if (message != nullptr) LocalFree(message);
  return text;
}

// "the system's message (error N)" for a Win32 or Winsock error code.
inline std::string ErrorText(unsigned long code) {
  std::string message = SystemMessage(code);
  if (message.empty()) message = "unknown error";
  return message + " (error " + std::to_string(code) + ")";
}

// "what: the system's message (error N)".
inline std::string ErrorText(const std::string& what, unsigned long code) { return what + ": " + ErrorText(code); }
// The same for the thread's last Win32 or Winsock error.
inline std::string LastErrorText(const std::string& what) { return ErrorText(what, GetLastError()); }
inline std::string SocketErrorText(const std::string& what) {
  return ErrorText(what, static_cast<unsigned long>(WSAGetLastError()));
}

// The SOCKET of a socket.
inline SOCKET Sock(Socket socket) { return static_cast<SOCKET>(socket); }

// Makes a socket of the service not inherited by the processes it might
// start, and never blocking (os/win32/net.cpp, os/win32/poller.cpp).
inline bool PrepareSocket(SOCKET s) {
  u_long non_blocking = 1;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// 127.0.0.1 with this port (network byte order).
inline sockaddr_in LoopbackAddress(uint16_t network_port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = network_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_WIN32_INTERNAL_H_
