// The Windows DLL carries string resource 101 in language 1041, for
// applications that look it up through the library's module.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Returns string `id` of language `language` from a module's string table.
std::wstring LoadStringOfLanguage(HMODULE module, UINT id, WORD language) {
  HRSRC block = FindResourceExW(module, MAKEINTRESOURCEW(6) /* RT_STRING */, MAKEINTRESOURCEW(id / 16 + 1), language);
  if (block == nullptr) return L"<no block>";
  const WCHAR* p = static_cast<const WCHAR*>(LockResource(LoadResource(module, block)));
  if (p == nullptr) return L"<not loaded>";
  // A block holds 16 counted strings.
  for (UINT i = 0; i < id % 16; ++i) p += 1 + *p;
  return std::wstring(p + 1, *p);
}

TEST(Win32Resource, String101InJapaneseTable) {
  HMODULE dll = LoadLibraryExW(L"libTRQCommonU2017.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(dll, nullptr) << GetLastError();
  EXPECT_EQ(LoadStringOfLanguage(dll, 101, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)),
            L"Failed in the initialization of Windows Socket.");
  FreeLibrary(dll);
}

}  // namespace
