// The installed service's state directory on Windows (installed_service.h):
// the registered service's --state-dir, else the MSI's.
#include <windows.h>
// After windows.h: CommandLineToArgvW.
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/installed_service.h"

namespace trq_tools {
namespace {

constexpr wchar_t kServiceName[] = L"trqlogd";
constexpr wchar_t kInstallerKey[] = L"Software\\KESTRAND\\TRQCommon";
constexpr wchar_t kInstallerValue[] = L"ServiceDataDir";

std::string Encoded(const std::wstring& text, PathEncoding encoding) {
  const UINT page = encoding == PathEncoding::kUtf8 ? CP_UTF8 : CP_ACP;
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

struct ServiceHandle {
  SC_HANDLE handle;
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
};

// The command line the manager starts the service with; empty where it is
// not installed or its configuration cannot be read.
std::wstring RegisteredCommandLine() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return {};
  ServiceHandle service(OpenServiceW(manager.handle, kServiceName, SERVICE_QUERY_CONFIG));
  if (service.handle == nullptr) return {};
  DWORD needed = 0;
  QueryServiceConfigW(service.handle, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.handle, config, needed, &needed) || config->lpBinaryPathName == nullptr) return {};
  return config->lpBinaryPathName;
}

// The value of the last --state-dir on `command_line` (the last one wins, as
// the service reads its options), split as the C runtime splits it.
std::wstring StateDirOption(const std::wstring& command_line) {
  if (command_line.empty()) return {};
  int count = 0;
  wchar_t** words = CommandLineToArgvW(command_line.c_str(), &count);
  if (words == nullptr) return {};
  const std::wstring option = L"--state-dir", with_value = option + L"=";
  std::wstring dir;
  for (int i = 1; i < count; ++i) {
    const std::wstring word = words[i];
    if (word.compare(0, with_value.size(), with_value) == 0) {
      dir = word.substr(with_value.size());
    } else if (word == option && i + 1 < count) {
      dir = words[++i];
    }
  }
  LocalFree(words);
  return dir;
}

// The MSI's data directory of the service, "state" in it; empty where the
// MSI is not installed.
std::wstring InstallerStateDir() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> data(MAX_PATH + 1);
  DWORD type = 0, bytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
  LSTATUS status = RegQueryValueExW(key, kInstallerValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
  if (status == ERROR_MORE_DATA) {
    data.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    status = RegQueryValueExW(key, kInstallerValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring dir(data.data(), bytes / sizeof(wchar_t));
  while (!dir.empty() && dir.back() == L'\0') dir.pop_back();
  if (dir.empty()) return {};
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + L"state";
}

}  // namespace

InstalledStateDir FindInstalledStateDir(PathEncoding encoding) {
  const std::wstring registered = StateDirOption(RegisteredCommandLine());
  if (!registered.empty())
    return {Encoded(registered, encoding), "the --state-dir the service trqlogd is registered with"};
  const std::wstring installer = InstallerStateDir();
  if (!installer.empty()) {
    return {Encoded(installer, encoding), "the installer's ServiceDataDir (HKLM\\Software\\KESTRAND\\TRQCommon)"};
  }
  return {};
}

}  // namespace trq_tools
