// The forwarder's seam with Win32 and Winsock (fwd_os.h). Paths arrive as
// UTF-8 and are opened by their UTF-16 form. Files are opened with every
// sharing mode, so that the service may append to, rewrite, rename or remove
// a file while the forwarder reads it; the handle is closed before each call
// returns. Sockets are non-blocking and waited on with select(), which
// reports a refused connection on every Windows version (WSAPoll did not).
// TCP_INFO_v0 and SIO_TCP_INFO are declared for Windows 10, version 1703
// on; the call is tried at run time and its absence handled.
#ifndef NTDDI_VERSION
#  define NTDDI_VERSION 0x0A000003
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include <algorithm>
#include <mutex>

#include "fwd_os.h"
#include "os/utf8.h"

namespace trqlogd {
namespace forward {
namespace fos {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Where the system does not report what a socket holds (SIO_TCP_INFO is
// Windows 10, version 1703 on; Wine has none), Connect sets the send
// buffer to this, and each send() takes at most kSendPiece. The system then
// holds at most the buffer, one piece beyond it and, where Linux is beneath
// (Wine), twice the buffer that it reports: so every byte written more than
// twice the buffer plus a piece ago has been acknowledged. The last bytes of
// a quiet connection count only once more follows: sent again after a
// restart rather than lost.
constexpr int kBoundedSendBuffer = 32 * 1024;
constexpr int kSendPiece = 32 * 1024;

// The socket's TCP_INFO; 0, or the Winsock error of SIO_TCP_INFO.
int TcpInfo(SOCKET s, TCP_INFO_v0* info) {
  DWORD version = 0, got = 0;
  if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, info, sizeof *info, &got, nullptr, nullptr) == 0) return 0;
  return WSAGetLastError();
}

bool TcpInfoMissing(int error) { return error == WSAEOPNOTSUPP || error == WSAEINVAL; }

std::wstring Wide(const std::string& utf8) {
  trq::utf8::Text text = trq::utf8::FromUtf8(utf8.data(), utf8.size());
  return std::wstring(text.begin(), text.end());
}

std::string Utf8(const wchar_t* text, size_t length) {
  return trq::utf8::ToUtf8(reinterpret_cast<const trq::utf8::Unit*>(text), length,
                           trq::utf8::Unpaired::kReplacementCharacter);
}

// "what: the system's message (code)" for a Win32 or Winsock error code.
std::string ErrorText(const std::string& what, DWORD code) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  while (n > 0 && (message[n - 1] == L'\r' || message[n - 1] == L'\n' || message[n - 1] == L' ')) --n;
  std::string text = n > 0 ? Utf8(message, n) : std::string("error");
  if (message != nullptr) LocalFree(message);
  return what + ": " + text + " (" + std::to_string(code) + ")";
}

std::string LastErrorText(const std::string& what) { return ErrorText(what, GetLastError()); }
std::string SocketErrorText(const std::string& what) { return ErrorText(what, static_cast<DWORD>(WSAGetLastError())); }

// The service starts Winsock before the forwarder; the forwarder's own
// tests do not. WSAStartup counts its callers, so one more start is harmless.
bool StartWinsockOnce(std::string* why) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) *why = ErrorText("WSAStartup", static_cast<DWORD>(started));
  return started == 0;
}

// Opens an existing file for reading, shared with every writer, without
// following a reparse point (a link planted in the log directory).
HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

enum class Wait { kRead, kWrite, kConnect };

// Waits for `s` to be ready: 1 ready, 0 timed out, -1 failed. A negative
// `timeout_ms` waits without a limit. For kConnect, a failed connection
// counts as ready (its error is then read with SO_ERROR).
int WaitFor(SOCKET s, Wait wait, int timeout_ms) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int n = select(0, wait == Wait::kRead ? &ready : nullptr, wait == Wait::kRead ? nullptr : &ready, &failed,
                 timeout_ms < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  return FD_ISSET(s, &failed) && wait != Wait::kConnect ? -1 : 1;
}

}  // namespace

std::string HostName() {
  wchar_t name[256] = {};
  DWORD length = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return "-";
  return Utf8(name, length);
}

int64_t MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

int64_t WallMs() {
  // FILETIME counts 100 ns from 1601; 11644473600 s lie between 1601 and 1970.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000) - int64_t{11644473600} * 1000;
}

long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why) {
  // No file reaches past a signed 64-bit offset: a larger one (a damaged
  // position) is past the end, not an invalid parameter for ever.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (offset >= kMaxOffset) return 0;
  if (capacity > kMaxOffset - offset) capacity = static_cast<size_t>(kMaxOffset - offset);
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    *why = LastErrorText(path);
    return -1;
  }
  size_t got = 0;
  while (got < capacity) {
    const uint64_t at = offset + got;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t want = capacity - got;
    DWORD n = 0;
    if (!ReadFile(h, buffer + got, want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want), &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      *why = LastErrorText(path);
      CloseHandle(h);
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  return static_cast<long>(got);
}

bool FileSize(const std::string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
  *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why) {
  *missing = false;
  content->clear();
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *missing = IsMissing(error);
    *why = ErrorText(path, error);
    return false;
  }
  char piece[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, piece, sizeof piece, &n, nullptr)) {
      *why = LastErrorText(path);
      CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    content->append(piece, n);
  }
  CloseHandle(h);
  return true;
}

StateRead ReadStateFile(const std::string& path, size_t max_bytes, std::string* content, std::string* why) {
  content->clear();
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is opened itself, never
  // followed; FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that
  // it is told apart below rather than reported as access denied.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *why = ErrorText(path, error);
    return IsMissing(error) ? StateRead::kMissing : StateRead::kFailed;
  }
  StateRead result = StateRead::kRead;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *why = path + " is not a regular file";
    result = StateRead::kNotAFile;
  } else if (!GetFileInformationByHandle(h, &info)) {
    *why = LastErrorText(path);
    result = StateRead::kFailed;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = path + " is a link (a reparse point)";
    result = StateRead::kNotAFile;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = path + " is a directory";
    result = StateRead::kNotAFile;
  } else {
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
      *why = path + " holds " + std::to_string(size) + " bytes, more than " + std::to_string(max_bytes);
      result = StateRead::kTooLarge;
    }
  }
  // Read up to one byte past the bound: a file that grew since the check is
  // refused as well.
  char piece[65536];
  while (result == StateRead::kRead) {
    const size_t room = max_bytes + 1 - content->size();
    DWORD n = 0;
    if (!ReadFile(h, piece, room < sizeof piece ? static_cast<DWORD>(room) : sizeof piece, &n, nullptr)) {
      *why = LastErrorText(path);
      result = StateRead::kFailed;
    } else if (n == 0) {
      break;
    } else {
      content->append(piece, n);
      if (content->size() > max_bytes) {
        *why = path + " holds more than " + std::to_string(max_bytes) + " bytes";
        result = StateRead::kTooLarge;
      }
    }
  }
  CloseHandle(h);
  if (result != StateRead::kRead) content->clear();
  return result;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) return true;
  *why = LastErrorText(to);
  return false;
}

bool WriteAtomically(const std::string& path, const std::string& content, std::string* why, int /*posix_mode*/,
                     Durability durability) {
  const bool durable = durability == Durability::kDurable;
  const std::wstring target = Wide(path);
  const std::wstring temp = target + L".tmp";
  // A link planted at the temporary name is replaced, never followed.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = LastErrorText(path + ".tmp");
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const size_t left = content.size() - done;
    DWORD n = 0;
    ok = WriteFile(h, content.data() + done, left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), &n, nullptr) &&
         n > 0;
    done += n;
  }
  ok = ok && (!durable || FlushFileBuffers(h));
  if (!ok) *why = LastErrorText(path + ".tmp");
  CloseHandle(h);
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, as the
  // directory's fsync does on Linux.
  if (ok &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
    ok = false;
    *why = LastErrorText(path);
  }
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

// Windows has no mode bits: the directories made here take the access
// rules of the directory above them (the service's state directory lies
// where only the service's account and administrators may write).
bool MakeDirectories(const std::string& path, std::string* why) {
  const std::wstring wide = Wide(path);
  // The first part that may be made: after "C:\" or "\\server\share\".
  size_t start = 1;
  if (wide.size() >= 2 && wide[1] == L':') start = 3;
  if (wide.compare(0, 2, L"\\\\") == 0 || wide.compare(0, 2, L"//") == 0) {
    size_t share = wide.find_first_of(L"\\/", 2);
    share = share == std::wstring::npos ? wide.size() : wide.find_first_of(L"\\/", share + 1);
    start = share == std::wstring::npos ? wide.size() : share + 1;
  }
  for (size_t at = start; at <= wide.size(); ++at) {
    if (at != wide.size() && wide[at] != L'\\' && wide[at] != L'/') continue;
    const std::wstring part = wide.substr(0, at);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *why = LastErrorText(Utf8(part.data(), part.size()));
      return false;
    }
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = path + " is not a directory";
    return false;
  }
  return true;
}

Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why) {
  if (!StartWinsockOnce(why)) return kNoSocket;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *why = ErrorText("cannot resolve " + host, static_cast<DWORD>(rc));
    return kNoSocket;
  }
  *why = "no address for " + host;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    // Not inherited by programs the service starts; Windows before 7 SP1
    // knows no such flag and refuses it, and there the socket is made without.
    s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
      s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
      *why = SocketErrorText("socket");
      continue;
    }
    u_long non_blocking = 1;
    int err = ioctlsocket(s, FIONBIO, &non_blocking) == 0 ? 0 : WSAGetLastError();
    if (err == 0 && connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        int length = sizeof err;
        err = WaitFor(s, Wait::kConnect, timeout_ms) == 1 &&
                      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) == 0
                  ? err
                  : WSAETIMEDOUT;
      }
    }
    if (err == 0) {
      // Messages go out as soon as they are written: RELP waits for the
      // answer to each, and Nagle's algorithm would hold the next one back.
      BOOL on = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      TCP_INFO_v0 info;
      if (TcpInfoMissing(TcpInfo(s, &info))) {
        int size = kBoundedSendBuffer;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
      }
    } else {
      *why = ErrorText("connect to " + host + ":" + service, static_cast<DWORD>(err));
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

bool SendAll(Socket socket, const char* data, size_t length, int timeout_ms, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  size_t done = 0;
  while (done < length) {
    const size_t left = length - done;
    int n = send(s, data + done, static_cast<int>(std::min<size_t>(left, kSendPiece)), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      int ready = WaitFor(s, Wait::kWrite, timeout_ms);
      if (ready == 1) continue;
      *why = ready == 0 ? "the collector takes nothing (send timed out)" : SocketErrorText("select");
      return false;
    }
    *why = SocketErrorText("send");
    return false;
  }
  return true;
}

long Receive(Socket socket, char* buffer, size_t capacity, int timeout_ms, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  int ready = WaitFor(s, Wait::kRead, timeout_ms);
  if (ready == 0) return kTimedOut;
  // A socket in the error set still has its error to tell: recv reads it.
  int n = recv(s, buffer, capacity > (1u << 30) ? (1 << 30) : static_cast<int>(capacity), 0);
  if (n >= 0) return n;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return kTimedOut;
  *why = SocketErrorText("recv");
  return kFailed;
}

bool Unacknowledged(Socket socket, uint64_t written, uint64_t* held, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  TCP_INFO_v0 info = {};
  const int error = TcpInfo(s, &info);
  if (error == 0) {
    if (info.State != TCPSTATE_ESTABLISHED) {
      *why = "the connection to the collector is no longer established";
      return false;
    }
    // BytesOut may count retransmitted bytes more than once: taking them
    // off can only make the acknowledged count smaller, never larger.
    const uint64_t out = info.BytesOut > info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
    const uint64_t acknowledged = out > info.BytesInFlight ? out - info.BytesInFlight : 0;
    *held = written > acknowledged ? written - acknowledged : 0;
    return true;
  }
  if (!TcpInfoMissing(error)) {
    *why = ErrorText("SIO_TCP_INFO", static_cast<DWORD>(error));
    return false;
  }
  int size = 0, length = sizeof size;
  if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length) != 0 || size <= 0) {
    *why = SocketErrorText("SO_SNDBUF");
    return false;
  }
  *held = std::min<uint64_t>(written, 2 * static_cast<uint64_t>(size) + kSendPiece);
  return true;
}

void Close(Socket s) {
  if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

}  // namespace fos
}  // namespace forward
}  // namespace trqlogd
