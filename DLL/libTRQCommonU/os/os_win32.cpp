// The platform layer on Windows.
#include <winsock2.h>
#include <windows.h>

#include <limits.h>
#include <string.h>

#include <new>
#include <string>

#include "os.h"

namespace trq {
namespace os {
namespace {

HMODULE g_module = nullptr;  // the library's own module, kept from load

bool RealTlsSet(TlsSlot slot, void* value) { return TlsSetValue(slot, value) != FALSE; }

void* RealHeapAllocZeroed(size_t size) { return ::HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
void RealHeapFree(void* block) {
  if (block != nullptr) ::HeapFree(GetProcessHeap(), 0, block);
}

size_t RealExecutablePath(Char* destination, size_t capacity) {
  DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  return GetModuleFileNameW(nullptr, destination, size);
}

constexpr Pieces kRealPieces = {RealHeapAllocZeroed, RealHeapFree, RealTlsSet, RealExecutablePath};
Pieces g_pieces = kRealPieces;

// The library's answer to the loader's notifications.
BOOL OnLoaderNotification(HINSTANCE instance, DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_module = instance;
      if (!OnProcessAttach()) {
        OnProcessDetach();
        return FALSE;
      }
      break;
    case DLL_THREAD_DETACH:
      OnThreadDetach();
      break;
    case DLL_PROCESS_DETACH:
      OnProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace

Pieces& pieces() { return g_pieces; }
const Pieces& real_pieces() { return kRealPieces; }

TlsSlot TlsAlloc() {
  DWORD slot = ::TlsAlloc();
  return slot == TLS_OUT_OF_INDEXES ? kInvalidTlsSlot : static_cast<TlsSlot>(slot);
}

void TlsFree(TlsSlot slot) { ::TlsFree(slot); }

void* TlsGet(TlsSlot slot) { return TlsGetValue(slot); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

}  // namespace os
}  // namespace trq

// ============================================================================
// Time: clocks and broken-down time
// ============================================================================

// (time stamps)
//
// The C runtime's localtime and mktime are not used: they read the zone from
// TZ in the runtime's own format ("JST-9") and know one rule for all years.
// The system's zone calls follow the zone of the machine (under Wine, the
// zone that TZ names on the host) with the rules of each year.
#include <string.h>

namespace trq {
namespace os {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;              // FILETIME counts 100 ns
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
constexpr int64_t kSecondsPerDay = 86400;

bool TicksToSystemTime(int64_t ticks, SYSTEMTIME* out) {
  if (ticks < 0) return false;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  file.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return FileTimeToSystemTime(&file, out) != FALSE;
}

bool SystemTimeToTicks(const SYSTEMTIME& time, int64_t* ticks) {
  FILETIME file;
  if (SystemTimeToFileTime(&time, &file) == FALSE) return false;
  *ticks = static_cast<int64_t>((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
  return true;
}

int64_t ValueToTicks(int64_t value) { return value * kTicksPerSecond + kUnixEpochTicks; }

// Seconds since 1970 of a tick count (floor, as ticks before a whole second
// belong to the second before).
int64_t TicksToValue(int64_t ticks) {
  int64_t t = ticks - kUnixEpochTicks;
  int64_t seconds = t / kTicksPerSecond;
  if (t % kTicksPerSecond < 0) --seconds;
  return seconds;
}

// The broken-down form of a tick count; tm_isdst is left to the caller.
bool TicksToTm(int64_t ticks, tm* out) {
  SYSTEMTIME time;
  if (!TicksToSystemTime(ticks, &time)) return false;
  SYSTEMTIME new_year = {};
  new_year.wYear = time.wYear;
  new_year.wMonth = 1;
  new_year.wDay = 1;
  int64_t new_year_ticks = 0;
  if (!SystemTimeToTicks(new_year, &new_year_ticks)) return false;
  const int64_t days_since_1601 = ticks / (kSecondsPerDay * kTicksPerSecond);
  *out = tm{};
  out->tm_year = time.wYear - 1900;
  out->tm_mon = time.wMonth - 1;
  out->tm_mday = time.wDay;
  out->tm_hour = time.wHour;
  out->tm_min = time.wMinute;
  out->tm_sec = time.wSecond;
  out->tm_yday = static_cast<int>((ticks - new_year_ticks) / (kSecondsPerDay * kTicksPerSecond));
  out->tm_wday = static_cast<int>((days_since_1601 + 1) % 7);  // 1601-01-01 was a Monday
  return true;
}

// The zone's rules for `year`, read from the system. A zone that the system
// cannot name (under Wine, a TZ that matches no Windows zone) still has its
// current rules.
bool ReadZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) {
  if (GetTimeZoneInformationForYear(year, nullptr, zone) != FALSE) return true;
  return GetTimeZoneInformation(zone) != TIME_ZONE_ID_INVALID;
}

// GetTimeZoneInformationForYear reads the registry (some 200 us a call under
// Wine), too slow for the stamp of every log line. The rules of the last few
// years asked for are kept for as long as the system's zone stays the same;
// GetDynamicTimeZoneInformation, which tells, is cheap.
class ZoneCache {
 public:
  bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) {
    DYNAMIC_TIME_ZONE_INFORMATION current;
    memset(&current, 0, sizeof current);  // so that padding compares equal too
    if (GetDynamicTimeZoneInformation(&current) == TIME_ZONE_ID_INVALID) return ReadZoneOfYear(year, zone);
    AcquireSRWLockExclusive(&lock_);
    if (!has_zone_ || memcmp(&zone_, &current, sizeof current) != 0) {
      zone_ = current;
      has_zone_ = true;
      for (Entry& entry : entries_) entry.used = false;
    }
    for (const Entry& entry : entries_) {
      if (entry.used && entry.year == year) {
        *zone = entry.rules;
        ReleaseSRWLockExclusive(&lock_);
        return true;
      }
    }
    ReleaseSRWLockExclusive(&lock_);

    if (!ReadZoneOfYear(year, zone)) return false;
    AcquireSRWLockExclusive(&lock_);
    if (memcmp(&zone_, &current, sizeof current) == 0) {
      Entry& entry = entries_[next_++ % kEntries];
      entry.used = true;
      entry.year = year;
      entry.rules = *zone;
    }
    ReleaseSRWLockExclusive(&lock_);
    return true;
  }

 private:
  static constexpr unsigned kEntries = 4;
  struct Entry {
    bool used;
    WORD year;
    TIME_ZONE_INFORMATION rules;
  };
  SRWLOCK lock_ = SRWLOCK_INIT;
  bool has_zone_ = false;
  DYNAMIC_TIME_ZONE_INFORMATION zone_{};
  Entry entries_[kEntries]{};
  unsigned next_ = 0;
};

ZoneCache g_zone_cache;

bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) { return g_zone_cache.ZoneOfYear(year, zone); }

int32_t RealCurrentTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(TicksToValue(ticks))));
}

void RealCurrentLocalClock(LocalClock* out) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  out->year = now.wYear;
  out->month = now.wMonth;
  out->day = now.wDay;
  out->hour = now.wHour;
  out->minute = now.wMinute;
  out->second = now.wSecond;
  out->millisecond = now.wMilliseconds;
}

constexpr TimePieces kRealTimePieces = {RealCurrentTime, RealCurrentLocalClock};
TimePieces g_time_pieces = kRealTimePieces;

}  // namespace

TimePieces& time_pieces() { return g_time_pieces; }
const TimePieces& real_time_pieces() { return kRealTimePieces; }

bool UtcTime(int32_t value, tm* out) {
  if (!TicksToTm(ValueToTicks(value), out)) return false;
  out->tm_isdst = 0;
  return true;
}

bool LocalTime(int32_t value, tm* out) {
  const int64_t utc_ticks = ValueToTicks(value);
  SYSTEMTIME utc, local;
  TIME_ZONE_INFORMATION zone;
  int64_t local_ticks = 0;
  if (!TicksToSystemTime(utc_ticks, &utc) || !ZoneOfYear(utc.wYear, &zone) ||
      SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) == FALSE || !SystemTimeToTicks(local, &local_ticks) ||
      !TicksToTm(local_ticks, out)) {
    return false;
  }
  const int64_t offset_minutes = (local_ticks - utc_ticks) / (60 * kTicksPerSecond);
  out->tm_isdst = zone.DaylightDate.wMonth != 0 && zone.DaylightBias != 0 &&
                  offset_minutes == -static_cast<int64_t>(zone.Bias + zone.DaylightBias);
  return true;
}

int32_t LocalTimeToValue(const tm& local) {
  // Normalise as mktime does: whole years out of the month, then the day,
  // hour, minute and second counted from the first of that month.
  int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  int64_t month = local.tm_mon;
  int64_t carry = month >= 0 ? month / 12 : -((-month + 11) / 12);
  year += carry;
  month -= carry * 12;
  if (year < 1602 || year > 30000) return -1;
  SYSTEMTIME first = {};
  first.wYear = static_cast<WORD>(year);
  first.wMonth = static_cast<WORD>(month + 1);
  first.wDay = 1;
  int64_t first_ticks = 0;
  if (!SystemTimeToTicks(first, &first_ticks)) return -1;
  const int64_t seconds = TicksToValue(first_ticks) + (static_cast<int64_t>(local.tm_mday) - 1) * kSecondsPerDay +
                          static_cast<int64_t>(local.tm_hour) * 3600 + static_cast<int64_t>(local.tm_min) * 60 +
                          local.tm_sec;
  // Local time lies within a day of UTC; beyond that margin no value fits.
  if (seconds < static_cast<int64_t>(INT32_MIN) - 2 * kSecondsPerDay ||
      seconds > static_cast<int64_t>(INT32_MAX) + 2 * kSecondsPerDay) {
    return -1;
  }
  SYSTEMTIME wall, utc;
  TIME_ZONE_INFORMATION zone;
  int64_t utc_ticks = 0;
  if (!TicksToSystemTime(ValueToTicks(seconds), &wall) || !ZoneOfYear(wall.wYear, &zone) ||
      TzSpecificLocalTimeToSystemTime(&zone, &wall, &utc) == FALSE || !SystemTimeToTicks(utc, &utc_ticks)) {
    return -1;
  }
  const int64_t value = TicksToValue(utc_ticks);
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

// The system's zone can change at any moment (the zone cache above asks
// the system on every conversion), so no text names it for long.
bool LocalZoneKey(char*, size_t) { return false; }

}  // namespace os
}  // namespace trq


// ============================================================================
// Registry store and message box
// ============================================================================

// (registry, directories, error dialog)

namespace trq {
namespace os {
namespace {

long RealOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  if (key == nullptr) return kStoreInvalidParameter;
  HKEY opened = nullptr;
  LONG status;
  if (create) {
    DWORD disposition = 0;
    status = RegCreateKeyExW(root, path, 0, const_cast<LPWSTR>(L""), REG_OPTION_NON_VOLATILE, rights, nullptr,
                             &opened, &disposition);
  } else {
    status = RegOpenKeyExW(root, path, 0, rights, &opened);
  }
  if (status == ERROR_SUCCESS) *key = opened;
  return status;
}

long RealQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  DWORD type = kind != nullptr ? *kind : REG_NONE;
  DWORD bytes = size != nullptr ? *size : 0;
  LONG status = RegQueryValueExW(key, name, nullptr, kind != nullptr ? &type : nullptr, static_cast<BYTE*>(data),
                                 size != nullptr ? &bytes : nullptr);
  if (kind != nullptr) *kind = type;
  if (size != nullptr) *size = bytes;
  return status;
}

long RealSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  return RegSetValueExW(key, name, 0, kind, static_cast<const BYTE*>(data), size);
}

long RealCloseKey(HKEY key) { return RegCloseKey(key); }

unsigned int RealMessageBox(const Char* text, const Char* caption, unsigned int type) {
  return static_cast<unsigned int>(MessageBoxW(nullptr, text, caption, type));
}

constexpr RegistryPieces kRealRegistryPieces = {RealOpenKey, RealQueryValue, RealSetValue, RealCloseKey,
                                                RealMessageBox};
RegistryPieces g_registry_pieces = kRealRegistryPieces;

}  // namespace

RegistryPieces& registry_pieces() { return g_registry_pieces; }
const RegistryPieces& real_registry_pieces() { return kRealRegistryPieces; }

long StoreListSubkeys(HKEY key, std::vector<StoreText>* names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return kStoreOk;
    if (status != ERROR_SUCCESS) return status;
    names->push_back(StoreText(name, length));
  }
}

long StoreListValues(HKEY key, std::vector<StoreValue>* values) {
  DWORD longest_name = 0, longest_data = 0;
  LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                                 &longest_data, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  std::vector<wchar_t> name(longest_name + 1);
  std::vector<uint8_t> data(longest_data + 1);
  for (DWORD index = 0;; ++index) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = RegEnumValueW(key, index, name.data(), &name_length, nullptr, &type, data.data(), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) return kStoreOk;
    if (status != ERROR_SUCCESS) return status;
    StoreValue value;
    value.name.assign(name.data(), name_length);
    value.kind = type;
    value.data.assign(data.begin(), data.begin() + data_size);
    values->push_back(std::move(value));
  }
}

long StoreDeleteValue(HKEY key, const Char* name) { return RegDeleteValueW(key, name); }

long StoreDeleteTree(HKEY key, const Char* path) {
  if (path == nullptr || path[0] == 0) return kStoreInvalidParameter;
  return RegDeleteTreeW(key, path);
}

std::string StoreLocation() { return std::string(); }

}  // namespace os
}  // namespace trq


// ============================================================================
// ANSI code page and sockets
// ============================================================================

// (log writing)

namespace trq {
namespace os {
namespace {

// The length in bytes of the character that begins at `p` in the ANSI code
// page, so that a cut never splits one.
size_t AnsiCharLength(const char* p, size_t left, UINT codePage) {
  unsigned char lead = static_cast<unsigned char>(*p);
  size_t n = 1;
  if (codePage == CP_UTF8) {
    n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  } else if (IsDBCSLeadByteEx(codePage, lead)) {
    n = 2;
  }
  return n < left ? n : left;
}

}  // namespace

uint32_t AnsiCodePage() { return GetACP(); }
void RereadAnsiCodePage() {}

size_t WideToAnsi(const Char* text, size_t length, char* destination, size_t capacity) {
  if (length == 0 || capacity == 0) return 0;
  int in = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  int out = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = WideCharToMultiByte(CP_ACP, 0, text, in, destination, out, nullptr, nullptr);
  if (n > 0) return static_cast<size_t>(n);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  // It does not fit: convert it whole elsewhere and keep the whole
  // characters that fit.
  int needed = WideCharToMultiByte(CP_ACP, 0, text, in, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return 0;
  std::string all(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, in, &all[0], needed, nullptr, nullptr);
  UINT codePage = GetACP();
  size_t kept = 0;
  while (kept < all.size()) {
    size_t step = AnsiCharLength(&all[kept], all.size() - kept, codePage);
    if (kept + step > capacity) break;
    kept += step;
  }
  memcpy(destination, all.data(), kept);
  return kept;
}

size_t AnsiToWide(const char* text, size_t length, Char* destination, size_t capacity) {
  if (length == 0 || capacity == 0) return 0;
  int in = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  int out = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = MultiByteToWideChar(CP_ACP, 0, text, in, destination, out);
  if (n > 0) return static_cast<size_t>(n);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  int needed = MultiByteToWideChar(CP_ACP, 0, text, in, nullptr, 0);
  if (needed <= 0) return 0;
  std::wstring all(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, in, &all[0], needed);
  size_t kept = capacity < all.size() ? capacity : all.size();
  // Never keep half of a surrogate pair.
  if (kept > 0 && kept < all.size() && all[kept - 1] >= 0xD800 && all[kept - 1] <= 0xDBFF) --kept;
  memcpy(destination, all.data(), kept * sizeof(Char));
  return kept;
}

uint16_t LookupServicePort(const char* name, const char* protocol) {
  const servent* entry = getservbyname(name, protocol);
  return entry == nullptr ? 0 : static_cast<uint16_t>(entry->s_port);
}

namespace {

SOCKET ToSocket(Socket socket) { return socket == kInvalidSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket); }

uint32_t RealSocketStartup(uint16_t version, uint16_t* granted) {
  WSADATA data;
  int rc = WSAStartup(version, &data);
  if (rc != 0) return static_cast<uint32_t>(rc);
  if (granted != nullptr) *granted = data.wVersion;
  return 0;
}

uint32_t RealSocketCleanup() { return WSACleanup() == 0 ? 0 : static_cast<uint32_t>(WSAGetLastError()); }

uint32_t RealOpenStreamSocket(Socket* socket_out) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *socket_out = kInvalidSocket;
    return static_cast<uint32_t>(WSAGetLastError());
  }
  *socket_out = static_cast<Socket>(s);
  return 0;
}

uint32_t RealConnectSocket(Socket socket, uint32_t address, uint16_t port) {
  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = port;
  peer.sin_addr.s_addr = address;
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  return static_cast<uint32_t>(WSAGetLastError());
}

// Windows raises no signal for a peer that has gone; the send just fails.
long RealSendSocket(Socket socket, const void* data, size_t size, uint32_t* error) {
  int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = ::send(ToSocket(socket), static_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) {
    *error = static_cast<uint32_t>(WSAGetLastError());
    return -1;
  }
  return n;
}

uint32_t RealCloseSocket(Socket socket) {
  return closesocket(ToSocket(socket)) == 0 ? 0 : static_cast<uint32_t>(WSAGetLastError());
}

bool RealSocketPeerGone(Socket socket) {
  if (socket == kInvalidSocket) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(socket), &readable);
  timeval now = {0, 0};
  if (select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
  // Readable: the end of the stream, or bytes the peer should not send.
  char byte;
  int n = ::recv(ToSocket(socket), &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

constexpr SocketPieces kRealSocketPieces = {RealSocketStartup, RealSocketCleanup, RealOpenStreamSocket,
                                            RealConnectSocket, RealSendSocket,    RealCloseSocket,
                                            RealSocketPeerGone};
SocketPieces g_socket_pieces = kRealSocketPieces;

}  // namespace

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

SocketPieces& socket_pieces() { return g_socket_pieces; }
const SocketPieces& real_socket_pieces() { return kRealSocketPieces; }

}  // namespace os
}  // namespace trq


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)

namespace trq {
namespace os {

struct FindState {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// Copies a find result into `entry`; false for a name that does not fit.
bool FillEntry(const WIN32_FIND_DATAW& data, FindEntry* entry) {
  size_t length = wcslen(data.cFileName);
  if (length >= sizeof entry->name / sizeof entry->name[0]) return false;
  memcpy(entry->name, data.cFileName, (length + 1) * sizeof(Char));
  entry->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

}  // namespace

FindState* FindFirst(const Char* pattern, FindEntry* entry) {
  WIN32_FIND_DATAW data;
  HANDLE handle = FindFirstFileW(pattern, &data);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* state = new (std::nothrow) FindState;
  if (state == nullptr) {
    ::FindClose(handle);
    return nullptr;
  }
  state->handle = handle;
  if (FillEntry(data, entry) || FindNext(state, entry)) return state;
  FindClose(state);
  return nullptr;
}

bool FindNext(FindState* state, FindEntry* entry) {
  if (state == nullptr) return false;
  WIN32_FIND_DATAW data;
  while (FindNextFileW(state->handle, &data)) {
    if (FillEntry(data, entry)) return true;
  }
  return false;
}

void FindClose(FindState* state) {
  if (state == nullptr) return;
  ::FindClose(state->handle);
  delete state;
}

struct ReadFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

struct ReadMapping {
  HANDLE handle = nullptr;
};

namespace {

ReadFile* RealOpenReadFile(const Char* path) {
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* file = new (std::nothrow) ReadFile;
  if (file == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  file->handle = handle;
  return file;
}

ReadMapping* RealCreateReadMapping(ReadFile* file, MappingFailure* failure) {
  *failure = MappingFailure::kOther;
  if (file == nullptr) return nullptr;
  HANDLE handle = CreateFileMappingW(file->handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (handle == nullptr) {
    if (GetLastError() == ERROR_FILE_INVALID) *failure = MappingFailure::kEmptyFile;
    return nullptr;
  }
  auto* mapping = new (std::nothrow) ReadMapping;
  if (mapping == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  mapping->handle = handle;
  *failure = MappingFailure::kNone;
  return mapping;
}

bool RealReadFileSize(ReadFile* file, uint64_t* size) {
  LARGE_INTEGER value;
  if (file == nullptr || !GetFileSizeEx(file->handle, &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

// A copy-on-write view of the whole mapping. Its length in whole pages
// comes from VirtualQuery: the mapping's exact size is fixed when it is
// made, and the bytes after it in its last page read as zero.
View RealMapCopyOnWriteView(ReadMapping* mapping) {
  View view;
  if (mapping == nullptr) return view;
  void* data = MapViewOfFile(mapping->handle, FILE_MAP_COPY, 0, 0, 0);
  if (data == nullptr) return view;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(data, &info, sizeof info) == 0) {
    UnmapViewOfFile(data);
    return view;
  }
  view.data = static_cast<char*>(data);
  view.size = info.RegionSize;
  view.capacity = info.RegionSize;
  return view;
}

void* RealHeapResize(void* block, size_t size) {
  if (block == nullptr) return ::HeapAlloc(GetProcessHeap(), 0, size);
  return ::HeapReAlloc(GetProcessHeap(), 0, block, size);
}

constexpr FilePieces kRealFilePieces = {RealOpenReadFile, RealCreateReadMapping, RealReadFileSize,
                                        RealMapCopyOnWriteView, RealHeapResize};
FilePieces g_file_pieces = kRealFilePieces;

}  // namespace

FilePieces& file_pieces() { return g_file_pieces; }
const FilePieces& real_file_pieces() { return kRealFilePieces; }

void CloseReadFile(ReadFile* file) {
  if (file == nullptr) return;
  CloseHandle(file->handle);
  delete file;
}

void CloseReadMapping(ReadMapping* mapping) {
  if (mapping == nullptr) return;
  CloseHandle(mapping->handle);
  delete mapping;
}

void UnmapView(void* data) {
  if (data != nullptr) UnmapViewOfFile(data);
}

}  // namespace os
}  // namespace trq


#if defined(TRQ_STATIC)
// Linked into a program rather than loaded as a DLL, the library hears of
// process and thread start and end through a TLS callback, which Windows
// calls for programs as it calls DllMain for libraries.
namespace {
void NTAPI TlsCallback(PVOID instance, DWORD reason, PVOID) {
  trq::os::OnLoaderNotification(static_cast<HINSTANCE>(instance), reason);
}
}  // namespace
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK trq_tls_callback = TlsCallback;
}
#else
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return trq::os::OnLoaderNotification(instance, reason);
}
#endif
