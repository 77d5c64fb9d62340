// trqlog's platform seam on Windows (platform.h): a console gets wide text,
// a pipe or a file the UTF-8 bytes; the arguments come from the wide command
// line; a file's identity is its volume serial number and file index; a
// file's bytes are read at an offset through a handle shared with writers;
// the ANSI code page is the system's, through the library's converter.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdio.h>

#include "os/os.h"
#include "os/utf8.h"
#include "platform.h"

namespace trqlog {
namespace {

// Units per WriteConsoleW call: consoles of older Windows versions refuse
// one call of much more than 64 KiB.
constexpr size_t kConsoleChunk = 8192;

bool WriteConsoleText(HANDLE console, const std::wstring& text) {
  for (size_t at = 0; at < text.size();) {
    size_t count = text.size() - at < kConsoleChunk ? text.size() - at : kConsoleChunk;
    // A surrogate pair stays in one call.
    if (at + count < text.size() && text[at + count - 1] >= 0xD800 && text[at + count - 1] <= 0xDBFF) --count;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + at, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

bool WriteBytes(HANDLE handle, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr) ||
        written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

}  // namespace

void SetUpStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool Write(Stream stream, const std::string& utf8) {
  fflush(stream == Stream::kOutput ? stdout : stderr);
  HANDLE handle = GetStdHandle(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return WriteConsoleText(handle, trq::utf8::FromUtf8(utf8.data(), utf8.size()));
  return WriteBytes(handle, utf8);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(trq::utf8::ToUtf8(wide[i], wcslen(wide[i]), trq::utf8::Unpaired::kReplacementCharacter));
  }
  LocalFree(wide);
  return arguments;
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  std::wstring wide = trq::utf8::FromUtf8(path.data(), path.size());
  HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    identity.known = true;
    identity.volume = info.dwVolumeSerialNumber;
    identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  CloseHandle(file);
  return identity;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(trq::utf8::FromUtf8(path.data(), path.size()).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
  std::wstring wide = trq::utf8::FromUtf8(path.data(), path.size());
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<intptr_t>(file);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (ok()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ReadOnlyFile::ok() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

size_t ReadOnlyFile::ReadAt(uint64_t offset, char* out, size_t length) {
  size_t done = 0;
  while (ok() && done < length) {
    OVERLAPPED at = {};
    uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    size_t left = length - done;
    DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, want, &got, &at) || got == 0) break;
    done += got;
  }
  return done;
}

std::string AnsiToUtf8(const char* text, size_t length) {
  // No byte of an ANSI code page gives more than one UTF-16 unit.
  std::wstring wide(length, 0);
  size_t units = trq::os::AnsiToWide(text, length, &wide[0], wide.size());
  return trq::utf8::ToUtf8(wide.data(), units, trq::utf8::Unpaired::kReplacementCharacter);
}

}  // namespace trqlog
