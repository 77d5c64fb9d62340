// The platform layer on Windows.
#include <winsock2.h>
#include <windows.h>

#include <limits.h>
#include <string.h>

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

}  // namespace os
}  // namespace trq


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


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
