// A writer of log files that opens, appends and renames them as the log
// service does, for the test of trqlog --follow (trqlog_test.sh):
//
//   trqlog_test_writer append FILE RELEASE LINE...
//       opens FILE for appending (made when missing), writes each LINE with
//       CR LF and holds the file open until the file RELEASE exists (120 s at
//       most), as the service holds the file it writes. On Windows the file
//       is shared for reading, writing and deleting, as the service shares
//       its files, so that a reader opens and maps it meanwhile.
//   trqlog_test_writer replace FILE FROM
//       renames FROM over FILE, as the service's rewrite does. Windows
//       refuses while a reader has FILE open without sharing it for
//       deleting; the rename is tried again for up to 10 s, as the service
//       tries again.
//
// Exit status 0, or 1 with a message on standard error.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <stdio.h>
#  include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

int Fail(const std::string& what) {
  fprintf(stderr, "trqlog_test_writer: %s\n", what.c_str());
  return 1;
}

void Pause(long milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void WaitForRelease(const char* release) {
  for (int waited = 0; waited < 12000 && !std::ifstream(release).good(); ++waited) Pause(10);
}

#if defined(_WIN32)
int Append(const char* path, const char* release, char** lines, int count) {
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(std::string("cannot open ") + path);
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    std::string line = std::string(lines[i]) + "\r\n";
    DWORD written = 0;
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) {
      status = Fail(std::string("cannot write ") + path);
    }
  }
  WaitForRelease(release);
  CloseHandle(file);
  return status;
}

bool RenameOver(const char* from, const char* to) { return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0; }
#else
int Append(const char* path, const char* release, char** lines, int count) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return Fail(std::string("cannot open ") + path);
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    std::string line = std::string(lines[i]) + "\r\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      status = Fail(std::string("cannot write ") + path);
    }
  }
  WaitForRelease(release);
  close(fd);
  return status;
}

bool RenameOver(const char* from, const char* to) { return rename(from, to) == 0; }
#endif

int Replace(const char* path, const char* from) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (RenameOver(from, path)) return 0;
    Pause(10);
  }
  return Fail(std::string("cannot rename ") + from + " over " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "append") == 0) return Append(argv[2], argv[3], argv + 4, argc - 4);
  if (argc == 4 && strcmp(argv[1], "replace") == 0) return Replace(argv[2], argv[3]);
  return Fail("usage: trqlog_test_writer append FILE RELEASE LINE... | replace FILE FROM");
}
