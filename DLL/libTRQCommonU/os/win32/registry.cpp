// The registry store on Windows: the system's registry.
#include <utility>
#include <vector>

#include "os/store_tools.h"
#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

long RealOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  if (key == nullptr) return kStoreInvalidParameter;
  HKEY opened = nullptr;
  LONG status;
  if (create) {
    DWORD disposition = 0;
    status = RegCreateKeyExW(root, path, 0, const_cast<LPWSTR>(L""), REG_OPTION_NON_VOLATILE, rights, nullptr, &opened,
                             &disposition);
  } else {
    status = RegOpenKeyExW(root, path, 0, rights, &opened);
  }
  // `*key` is written on success alone, so after a failure the caller's variable keeps its earlier
  // value and there is nothing to close.
  if (status == ERROR_SUCCESS) *key = opened;
  return status;
}

long RealQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  DWORD type = kind != nullptr ? *kind : REG_NONE;
  DWORD bytes = size != nullptr ? *size : 0;
  LONG status = RegQueryValueExW(key, name, nullptr, kind != nullptr ? &type : nullptr, static_cast<BYTE*>(data),
                                 size != nullptr ? &bytes : nullptr);
  // Type and size are copied back whatever the status. With ERROR_MORE_DATA the size is then the
  // number of bytes needed, so a caller can enlarge its buffer and ask again.
  if (kind != nullptr) *kind = type;
  if (size != nullptr) *size = bytes;
  return status;
}

long RealSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  return RegSetValueExW(key, name, 0, kind, static_cast<const BYTE*>(data), size);
}

long RealCloseKey(HKEY key) { return RegCloseKey(key); }

constexpr RegistryPieces kRealRegistryPieces = {RealOpenKey, RealQueryValue, RealSetValue, RealCloseKey};
RegistryPieces g_registry_pieces = kRealRegistryPieces;

}  // namespace

RegistryPieces& registry_pieces() { return g_registry_pieces; }
const RegistryPieces& real_registry_pieces() { return kRealRegistryPieces; }

long StoreListSubkeys(HKEY key, std::vector<StoreText>* names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // Key names have at most 255 characters, so 256 leaves room for the terminator. The call
    // overwrites `length` with the name's length without it, hence the reset on each round.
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
  // The longest name is reported without its terminator: 4 characters need a buffer of 5. The
  // extra data byte keeps the buffer from being empty when no value holds data.
  std::vector<wchar_t> name(longest_name + 1);
  std::vector<uint8_t> data(longest_data + 1);
  for (DWORD index = 0;; ++index) {
    // Both sizes go in as room and come out as lengths used, so they are set again for each value.
    // A value that has outgrown the buffers since they were measured ends the listing with an
    // error, and the values already appended stay in `values`.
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
  // With a null path RegDeleteTreeW would delete everything beneath `key` itself, so a subkey must
  // be named.
  if (path == nullptr || path[0] == 0) return kStoreInvalidParameter;
  return RegDeleteTreeW(key, path);
}

// The registry is part of the system: it has no location to report and needs no check that it
// exists.
std::string StoreLocation() { return std::string(); }
bool StoreExists() { return true; }

}  // namespace os
}  // namespace trq
