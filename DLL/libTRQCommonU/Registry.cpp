// Registry access: key paths below the maker key, opening and creating keys,
// string and 32-bit values, the one-call shortcuts and the product name.
//
// Every failure is recorded under the unit Registry with its fixed line. The
// store itself is the platform's (os/os.h): Windows' registry, or the SQLite
// store elsewhere.
#include <string.h>

#include <string>

#include "TRQCommon.h"
#include "config_layout.h"
#include "failure.h"
#include "os/os.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kRegistry;

// Failure points.
constexpr unsigned int kLineOpenNoKeyOut = 129;
constexpr unsigned int kLineOpenFailed = 186;
constexpr unsigned int kLineCloseFailed = 212;
constexpr unsigned int kLineCloseException = 223;
constexpr unsigned int kLineGetU32Args = 255;
constexpr unsigned int kLineGetU32Read = 268;
constexpr unsigned int kLineGetStringArgs = 304;
constexpr unsigned int kLineGetStringShort = 321;
constexpr unsigned int kLineGetStringRead = 327;
constexpr unsigned int kLineSetU32Args = 393;
constexpr unsigned int kLineSetU32Missing = 405;
constexpr unsigned int kLineSetU32Write = 415;
constexpr unsigned int kLineSetStringArgs = 451;
constexpr unsigned int kLineSetStringMissing = 463;
constexpr unsigned int kLineSetStringWrite = 473;
constexpr unsigned int kLineCommonGetU32Args = 512;
constexpr unsigned int kLineCommonGetStringArgs = 564;
constexpr unsigned int kLineCommonSetU32Args = 613;
constexpr unsigned int kLineCommonSetStringArgs = 665;
constexpr unsigned int kLineProductNameArgs = 711;

constexpr uint32_t kReadWriteRights = os::kRightRead | os::kRightSetValue | os::kRightCreateSubKey;
static_assert(os::kRightRead == 0x20019u && kReadWriteRights == 0x2001Fu, "rights as Windows numbers them");

constexpr size_t kProductNameBuffer = 32;       // characters
constexpr unsigned int kProductNameBytes = 32;  // room for 15 characters and the terminator

bool IsUsersRoot(HKEY root) { return root == HKEY_USERS; }

// The key path of up to four components below the maker key: null
// components are skipped with their backslash, empty ones keep theirs.
std::basic_string<Char> KeyPath(HKEY root, const Char* key1, const Char* key2, const Char* key3, const Char* key4) {
  std::basic_string<Char> path;
  if (IsUsersRoot(root)) path = TRQ_TEXT(".Default\\");
  path += TRQ_TEXT(TRQ_CONFIG_MAKER_KEY);
  for (const Char* component : {key1, key2, key3, key4}) {
    if (component == nullptr) continue;
    path += Char('\\');
    path += component;
  }
  return path;
}

// The bytes that a string of `length` characters takes with its terminator.
uint32_t StringBytes(size_t length) { return static_cast<uint32_t>((length + 1) * sizeof(Char)); }

// The existence test of a write with the create flag 0: the query of the
// value's kind and size must succeed, or at least report `kind`.
bool ValueMayBeWritten(HKEY key, const Char* name, uint32_t kind) {
  uint32_t found = os::kKindNone;
  uint32_t size = 0;
  long status = os::StoreQueryValue(key, name, &found, nullptr, &size);
  return status == os::kStoreOk || found == kind;
}

unsigned int Open(HKEY root, const Char* key1, const Char* key2, const Char* key3, const Char* key4, int create,
                  HKEY* key) {
  if (key == nullptr) return Fail(kUnit, kLineOpenNoKeyOut, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQOpenRegistry"));
  const std::basic_string<Char> path = KeyPath(root, key1, key2, key3, key4);
  const uint32_t rights = IsUsersRoot(root) ? os::kRightRead : kReadWriteRights;
  // A failed open leaves the caller's variable as it was.
  if (os::StoreOpenKey(root, path.c_str(), rights, create != 0, key) != os::kStoreOk)
    return Fail(kUnit, kLineOpenFailed, TRQ_ERR_REG_READ, TRQ_TEXT("TRQOpenRegistry"));
  return TRQ_ERR_SUCCESS;
}

// A key that one call opens for itself, closed when the call ends however it
// ends: an allocation failure deep in the store passes through on its way to
// the outermost guarded call (failure.h). `recorded`: closed through
// TRQCloseRegistry, which records a failure to close; otherwise silently.
class OpenedKey {
 public:
  explicit OpenedKey(bool recorded) : recorded_(recorded) {}
  ~OpenedKey() {
    if (key_ == nullptr) return;
    if (recorded_) {
      TRQCloseRegistry(key_);  // stops every exception itself
      return;
    }
    try {
      os::StoreCloseKey(key_);
    } catch (...) {
      // The close is neither recorded nor reported.
    }
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;

  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  const bool recorded_;
  HKEY key_ = nullptr;  // a failed open leaves it null
};

}  // namespace

// Delivers the default of a failed string read within *byteSize bytes. A
// byte size of 1 has no room for a whole terminator: that byte is zeroed,
// nothing is delivered and the size stays 1.
void CopyDefaultString(const Char* defaultValue, Char* destination, unsigned int* byteSize) {
  if (destination == nullptr || defaultValue == nullptr || byteSize == nullptr || *byteSize == 0) return;
  memset(destination, 0, *byteSize);
  size_t room = *byteSize / sizeof(Char);
  if (room == 0) return;
  size_t copied = CopyTerminated(destination, defaultValue, room);
  *byteSize = StringBytes(copied);
}

}  // namespace trq

using trq::Char;

extern "C" {

TRQ_API unsigned int TRQOpenRegistryInternal(HKEY root, const TRQ_WCHAR* reserved, const TRQ_WCHAR* key1,
                                             const TRQ_WCHAR* key2, const TRQ_WCHAR* key3, const TRQ_WCHAR* key4,
                                             int create, HKEY* key) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQOpenRegistryInternal"), [&]() -> unsigned int {
    (void)reserved;  // not read
    return trq::Open(root, key1, key2, key3, key4, create, key);
  });
}

TRQ_API unsigned int TRQOpenRegistry(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2, const TRQ_WCHAR* key3,
                                     const TRQ_WCHAR* key4, int create, HKEY* key) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQOpenRegistry"), [&]() -> unsigned int {
    return TRQOpenRegistryInternal(root, nullptr, key1, key2, key3, key4, create, key);
  });
}

TRQ_API unsigned int TRQCloseRegistry(HKEY key) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQCloseRegistry"), [&]() -> unsigned int {
    long status;
    try {
      status = trq::os::StoreCloseKey(key);
    } catch (...) {
      return trq::Fail(trq::kUnit, trq::kLineCloseException, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQCloseRegistry"));
    }
    if (status != trq::os::kStoreOk)
      return trq::Fail(trq::kUnit, trq::kLineCloseFailed, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQCloseRegistry"));
    return TRQ_ERR_SUCCESS;
  });
}

TRQ_API unsigned int TRQGetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* defaultValue,
                                          TRQ_WCHAR* destination, unsigned int* byteSize) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetRegistryString"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQGetRegistryString");
    if (valueName == nullptr || byteSize == nullptr) return Fail(kUnit, kLineGetStringArgs, TRQ_ERR_INVALID_ARG, kName);
    // A byte size of 1 has no room for a whole character: the destination is
    // left alone rather than written past its end.
    if (destination != nullptr && *byteSize >= sizeof(Char)) destination[0] = 0;

    uint32_t kind = os::kKindNone;
    uint32_t size = *byteSize;  // the query works on a copy
    long status = os::StoreQueryValue(key, valueName, &kind, destination, &size);
    if (status == os::kStoreMoreData) {
      // Windows leaves the buffer's contents undefined here; the caller gets
      // the empty text on every platform.
      if (destination != nullptr && *byteSize >= sizeof(Char)) destination[0] = 0;
      *byteSize = size;
      return Fail(kUnit, kLineGetStringShort, TRQ_ERR_BUFFER_SHORT, kName);
    }
    if (status == os::kStoreOk && kind == os::kKindString) {
      // A stored string that lacks its terminator (written by another program)
      // is terminated here when there is room, and needs that room otherwise,
      // so the caller always gets terminated text. Odd trailing bytes are
      // dropped.
      if (destination != nullptr) {
        size_t chars = size / sizeof(Char);
        if (chars == 0 || destination[chars - 1] != 0) {
          uint32_t needed = StringBytes(chars);
          if (needed > *byteSize) {
            *byteSize = needed;
            return Fail(kUnit, kLineGetStringShort, TRQ_ERR_BUFFER_SHORT, kName);
          }
          destination[chars] = 0;
          size = needed;
        }
      }
      *byteSize = size;
      return TRQ_ERR_SUCCESS;
    }
    Fail(kUnit, kLineGetStringRead, TRQ_ERR_REG_READ, kName);
    if (defaultValue != nullptr) {
      CopyDefaultString(defaultValue, destination, byteSize);
    } else if (destination != nullptr && *byteSize >= sizeof(Char)) {
      // Without a default the destination is left empty, not holding the bytes
      // of a value of another kind that the query may have copied in.
      destination[0] = 0;
    }
    return TRQ_ERR_REG_READ;
  });
}

TRQ_API unsigned int TRQGetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int defaultValue,
                                       unsigned int* value) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetRegistryU32"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQGetRegistryU32");
    if (valueName == nullptr || value == nullptr) return Fail(kUnit, kLineGetU32Args, TRQ_ERR_INVALID_ARG, kName);
    uint32_t kind = os::kKindNone;
    uint32_t data = 0;
    uint32_t size = sizeof data;
    long status = os::StoreQueryValue(key, valueName, &kind, &data, &size);
    // A REG_DWORD of fewer than 4 bytes is no readable number: the default.
    if (status == os::kStoreOk && kind == os::kKindDword && size == sizeof data) {
      *value = data;
      return TRQ_ERR_SUCCESS;
    }
    *value = defaultValue;
    return Fail(kUnit, kLineGetU32Read, TRQ_ERR_REG_READ, kName);
  });
}

TRQ_API unsigned int TRQSetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* value, int create) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQSetRegistryString"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQSetRegistryString");
    if (valueName == nullptr || value == nullptr) return Fail(kUnit, kLineSetStringArgs, TRQ_ERR_INVALID_ARG, kName);
    if (create == 0 && !ValueMayBeWritten(key, valueName, os::kKindString))
      return Fail(kUnit, kLineSetStringMissing, TRQ_ERR_REG_READ, kName);
    if (os::StoreSetValue(key, valueName, os::kKindString, value, StringBytes(TextLength(value))) != os::kStoreOk)
      return Fail(kUnit, kLineSetStringWrite, TRQ_ERR_REG_WRITE, kName);
    return TRQ_ERR_SUCCESS;
  });
}

TRQ_API unsigned int TRQSetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int value, int create) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQSetRegistryU32"), [&]() -> unsigned int {
    using namespace trq;
    const Char* kName = TRQ_TEXT("TRQSetRegistryU32");
    if (valueName == nullptr) return Fail(kUnit, kLineSetU32Args, TRQ_ERR_INVALID_ARG, kName);
    if (create == 0 && !ValueMayBeWritten(key, valueName, os::kKindDword))
      return Fail(kUnit, kLineSetU32Missing, TRQ_ERR_REG_READ, kName);
    uint32_t data = value;
    if (os::StoreSetValue(key, valueName, os::kKindDword, &data, sizeof data) != os::kStoreOk)
      return Fail(kUnit, kLineSetU32Write, TRQ_ERR_REG_WRITE, kName);
    return TRQ_ERR_SUCCESS;
  });
}

TRQ_API unsigned int TRQGetCommonRegistryString(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                                const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                                const TRQ_WCHAR* defaultValue, TRQ_WCHAR* destination,
                                                unsigned int* byteSize) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetCommonRegistryString"), [&]() -> unsigned int {
    using namespace trq;
    if (valueName == nullptr || byteSize == nullptr)
      return Fail(kUnit, kLineCommonGetStringArgs, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQGetCommonRegistryString"));
    OpenedKey key(true);
    unsigned int code = TRQOpenRegistry(root, key1, key2, nullptr, key3, 0, key.out());
    if (code != TRQ_ERR_SUCCESS) {
      CopyDefaultString(defaultValue, destination, byteSize);
      return code;
    }
    return TRQGetRegistryString(key.get(), valueName, defaultValue, destination, byteSize);
  });
}

TRQ_API unsigned int TRQGetCommonRegistryU32(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                             const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                             unsigned int defaultValue, unsigned int* value) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetCommonRegistryU32"), [&]() -> unsigned int {
    using namespace trq;
    if (valueName == nullptr || value == nullptr)
      return Fail(kUnit, kLineCommonGetU32Args, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQGetCommonRegistryU32"));
    OpenedKey key(true);
    unsigned int code = TRQOpenRegistry(root, key1, key2, nullptr, key3, 0, key.out());
    if (code != TRQ_ERR_SUCCESS) {
      *value = defaultValue;
      return code;
    }
    return TRQGetRegistryU32(key.get(), valueName, defaultValue, value);
  });
}

TRQ_API unsigned int TRQSetCommonRegistryString(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                                const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                                const TRQ_WCHAR* value, int create) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQSetCommonRegistryString"), [&]() -> unsigned int {
    using namespace trq;
    if (valueName == nullptr || value == nullptr)
      return Fail(kUnit, kLineCommonSetStringArgs, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQSetCommonRegistryString"));
    OpenedKey key(true);
    unsigned int code = TRQOpenRegistry(root, key1, key2, nullptr, key3, 1, key.out());
    if (code != TRQ_ERR_SUCCESS) return code;
    return TRQSetRegistryString(key.get(), valueName, value, create);
  });
}

TRQ_API unsigned int TRQSetCommonRegistryU32(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                             const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName, unsigned int value,
                                             int create) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQSetCommonRegistryU32"), [&]() -> unsigned int {
    using namespace trq;
    if (valueName == nullptr)
      return Fail(kUnit, kLineCommonSetU32Args, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQSetCommonRegistryU32"));
    OpenedKey key(true);
    unsigned int code = TRQOpenRegistry(root, key1, key2, nullptr, key3, 1, key.out());
    if (code != TRQ_ERR_SUCCESS) return code;
    return TRQSetRegistryU32(key.get(), valueName, value, create);
  });
}

TRQ_API unsigned int TRQGetProductName(TRQ_WCHAR* destination, unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetProductName"), [&]() -> unsigned int {
    using namespace trq;
    if (destination == nullptr || capacity == 0)
      return Fail(kUnit, kLineProductNameArgs, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQGetProductName"));
    Char name[kProductNameBuffer] = {0};
    CopyTerminated(name, TRQ_TEXT(TRQ_CONFIG_PRODUCT_WITHOUT_KEY), kProductNameBuffer);
    OpenedKey key(false);  // its close is not recorded, not reported
    if (TRQOpenRegistryInternal(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr,
                                TRQ_TEXT(TRQ_CONFIG_PRODUCT_INFO_KEY), 0, key.out()) == TRQ_ERR_SUCCESS) {
      unsigned int bytes = kProductNameBytes;
      // A stored name of more than 15 characters fails the read with
      // TRQ_ERR_BUFFER_SHORT and no default: the product name is then the
      // empty text.
      if (TRQGetRegistryString(key.get(), TRQ_TEXT(TRQ_CONFIG_PRODUCT_NAME_VALUE),
                               TRQ_TEXT(TRQ_CONFIG_PRODUCT_WITHOUT_VALUE), name, &bytes) == TRQ_ERR_BUFFER_SHORT) {
        name[0] = 0;  // whatever the platform left of a cut read, the same on every platform
      }
    }
    // Copies like wcsncpy: a name of capacity characters or more is cut and
    // left unterminated.
    CopyPadded(destination, name, capacity);
    return TRQ_ERR_SUCCESS;
  });
}

}  // extern "C"
