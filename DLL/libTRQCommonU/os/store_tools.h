// The registry store's functions that only the registry tool (trqreg) and
// the tests use: the names of a key's subkeys and values, deletion, and
// where the store lives. Not replaceable; the library's units never call
// them. Implemented beside the store (os/win32/registry.cpp and, off
// Windows, os/posix/registry.cpp); the rules of os.h's registry store
// section hold here as well.
#ifndef TRQ_OS_STORE_TOOLS_H_
#define TRQ_OS_STORE_TOOLS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "os/os.h"

namespace trq {
namespace os {

using StoreText = std::basic_string<Char>;

struct StoreValue {
  StoreText name;
  uint32_t kind = kKindNone;
  std::vector<uint8_t> data;
};

// Appends the names of the subkeys of `key` to *names, in the store's order.
long StoreListSubkeys(HKEY key, std::vector<StoreText>* names);
// Appends the values of `key` (name, kind and data) to *values.
long StoreListValues(HKEY key, std::vector<StoreValue>* values);
// Deletes value `name` of `key`; kStoreNotFound when there is none.
long StoreDeleteValue(HKEY key, const Char* name);
// Deletes the key at `path` below `key` with all its subkeys and values. The
// path must not be empty (kStoreInvalidParameter).
long StoreDeleteTree(HKEY key, const Char* path);
// Where the store lives, for messages: the database file off Windows, the
// empty text on Windows.
std::string StoreLocation();
// False when there is no store: off Windows, no file at StoreLocation(),
// where the calls that only read fail with kStoreNotFound as for a missing
// key and make no store. Always true on Windows.
bool StoreExists();

}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_STORE_TOOLS_H_
