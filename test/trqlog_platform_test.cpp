// trqlog's platform seam (tools/trqlog/platform.h): what reaches a pipe and
// a console, and the identity of a file across a rewrite.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"
#include "trqlog/platform.h"

namespace {

// Non-ASCII text of one, two, three and four UTF-8 bytes a character, and a
// line end that must stay LF.
const std::string kText =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC \xF0\x9F\x98\x80\nnext\n";

#if defined(_WIN32)

// Standard output replaced by `handle` for the scope.
class StandardOutput {
 public:
  explicit StandardOutput(HANDLE handle) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StandardOutput() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

TEST(TrqlogPlatform, APipeGetsTheUtf8BytesWithLineFeeds) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  bool written;
  {
    StandardOutput out(write_end);
    written = trqlog::Write(trqlog::Stream::kOutput, kText);
  }
  CloseHandle(write_end);
  std::string got;
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) got.append(buffer, count);
  CloseHandle(read_end);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, kText);
}

// The console tests need a console. Wine gives a program one when it runs
// under a terminal: the CTest entry trqlog_console runs them so, with
// TRQ_CONSOLE_TESTS set; the other entries, whose output goes to a file,
// skip them.
class TrqlogConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("TRQ_CONSOLE_TESTS") == nullptr) GTEST_SKIP() << "runs in the CTest entry trqlog_console";
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    console_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console_, INVALID_HANDLE_VALUE) << "no console: " << GetLastError();
    // A code page that is not UTF-8: UTF-8 bytes written to the console
    // would show as "GrÃ¼ÃŸe".
    SetConsoleOutputCP(1252);
    DWORD ignored;
    WriteConsoleW(console_, L"\n", 1, &ignored, nullptr);
  }
  void TearDown() override {
    if (console_ != INVALID_HANDLE_VALUE) CloseHandle(console_);
  }

  // The `length` characters that end where the cursor's row begins: what
  // the last text written shows, when it ended in a line feed (the rows of
  // the console's buffer may have scrolled meanwhile).
  std::wstring TextAbove(size_t length) const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console_, &info) || info.dwSize.X <= 0) return L"?";
    size_t width = static_cast<size_t>(info.dwSize.X), rows = (length + width - 1) / width;
    if (info.dwCursorPosition.X != 0 || static_cast<size_t>(info.dwCursorPosition.Y) < rows) return L"?";
    COORD from = {0, static_cast<SHORT>(info.dwCursorPosition.Y - static_cast<SHORT>(rows))};
    std::wstring text(length, L'\0');
    DWORD count = 0;
    if (!ReadConsoleOutputCharacterW(console_, &text[0], static_cast<DWORD>(length), from, &count)) return L"?";
    text.resize(count);
    return text;
  }

  HANDLE console_ = INVALID_HANDLE_VALUE;
};

TEST_F(TrqlogConsole, TheSeamWritesTheCharacters) {
  bool written;
  {
    StandardOutput out(console_);
    written = trqlog::Write(trqlog::Stream::kOutput,
                            "Gr\xC3\xBC\xC3\x9F"
                            "e \xE2\x82\xAC\n");
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(TextAbove(7), L"Gr\u00FC\u00DFe \u20AC");
}

// The directory of this program, where trqlog.exe is built too.
std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

// Runs trqlog.exe with `arguments` (a wide command line), its standard
// output and error on the console; its exit status.
DWORD RunTrqlog(HANDLE console, const std::wstring& arguments) {
  std::wstring command = L"\"" + ProgramDirectory() + L"trqlog.exe\" " + arguments;
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = console;
  start.hStdError = console;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// trqlog.exe end to end: a record's text in the ANSI code page, a log name
// and a time outside ASCII in the arguments, and an error message that
// repeats the time: each shows on the console as the characters it is.
TEST_F(TrqlogConsole, TrqlogShowsRecordsAndMessagesAsTheirCharacters) {
  const std::wstring text = L"Gr\u00FC\u00DFe \u00E9t\u00E9";
  const std::wstring record = L"2018/04/08 00:01:00 +00:00,EVENT,0x1," + text + L",D:\\Prod\\m.exe:7:m:1,\"\"";
  char bytes[256];
  BOOL unmappable = FALSE;
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, record.c_str(), static_cast<int>(record.size()), bytes,
                                   sizeof bytes, nullptr, &unmappable);
  if (length <= 0 || unmappable) GTEST_SKIP() << "the ANSI code page " << GetACP() << " lacks the text's characters";
  trq_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  FILE* file = _wfopen((dir.path() / L"Z\u00E4hler1-20180408.log").c_str(), L"wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes, 1, static_cast<size_t>(length), file);
  fwrite("\r\n", 1, 2, file);
  fclose(file);

  EXPECT_EQ(RunTrqlog(console_, L"--dir \"" + dir.path().wstring() + L"\" Z\u00E4hler"), 0u);
  EXPECT_EQ(TextAbove(record.size()), record);

  const std::wstring message =
      L"trqlog: --since: not a time stamp: 5 M\u00E4rz (use 2018/04/05 10:24:44, optionally with .mmm and +09:00)";
  EXPECT_EQ(RunTrqlog(console_, L"--dir \"" + dir.path().wstring() + L"\" --since \"5 M\u00E4rz\" Z\u00E4hler"), 3u);
  EXPECT_EQ(TextAbove(message.size()), message);
}

#else

TEST(TrqlogPlatform, APipeGetsTheUtf8BytesWithLineFeeds) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fflush(stdout);
  int saved = dup(1);
  dup2(ends[1], 1);
  bool written = trqlog::Write(trqlog::Stream::kOutput, kText);
  dup2(saved, 1);
  close(saved);
  close(ends[1]);
  std::string got;
  char buffer[256];
  for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(count));
  close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, kText);
}

#endif

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(trq_test::fs::u8path(path), std::ios::binary) << bytes;
}

TEST(TrqlogPlatform, AFileRenamedOverTheNameIsAnotherFile) {
  trq_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A name outside ASCII, as a log's name or directory may be.
  std::string path = dir.path().u8string() + "/Z\xC3\xA4hler1-20180402.log";
  std::string other = dir.path().u8string() + "/rewrite.tmp";
  WriteBytes(path, "one\r\n");
  trqlog::FileIdentity first = trqlog::IdentityOf(path);
  ASSERT_TRUE(first.known);
  EXPECT_EQ(first.size, 5u);

  std::ofstream(trq_test::fs::u8path(path), std::ios::binary | std::ios::app) << "two\r\n";
  trqlog::FileIdentity appended = trqlog::IdentityOf(path);
  ASSERT_TRUE(appended.known);
  EXPECT_EQ(appended.volume, first.volume);
  EXPECT_EQ(appended.file, first.file) << "appending keeps the file";
  EXPECT_EQ(appended.size, 10u);

  WriteBytes(other, "one\r\ntwo\r\n");
  trq_test::fs::rename(trq_test::fs::u8path(other), trq_test::fs::u8path(path));
  trqlog::FileIdentity renamed = trqlog::IdentityOf(path);
  ASSERT_TRUE(renamed.known);
  EXPECT_EQ(renamed.size, 10u);
  EXPECT_FALSE(renamed.volume == first.volume && renamed.file == first.file) << "a rewrite is another file";

  EXPECT_FALSE(trqlog::IdentityOf(dir.path().u8string() + "/missing.log").known);
}

}  // namespace
