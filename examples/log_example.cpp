// The library from C++: a logging session and a reader cursor as RAII
// holders, one line of every kind written, the lines read back, and a
// failure shown with the error dialog.
//
//   log_example_cpp [LOG [PRODUCT]]     (default log EXAMPLE, product TESVOR)
//
// The log service must be running and the product's TOP configured. Exit
// status 0 when the five lines were read back.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"

namespace {

using Text = std::basic_string<TRQ_WCHAR>;

constexpr unsigned short kModule = 0x0052;
const char kTag[] = "from C++";

Text Widen(const std::string& narrow) { return Text(narrow.begin(), narrow.end()); }

std::string Narrow(const Text& text) {
  std::string out;
  for (TRQ_WCHAR c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Logging from construction to destruction.
class LogSession {
 public:
  explicit LogSession(const Text& init_name) : code_(TRQInitLog(init_name.c_str(), kModule)) {}
  ~LogSession() {
    if (code_ == 0) TRQEndLog();
  }
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
  unsigned int code() const { return code_; }

 private:
  unsigned int code_;
};

// A reader cursor, closed with its holder.
class LogCursor {
 public:
  LogCursor(const Text& product, const Text& log) {
    std::memset(&cursor_, 0, sizeof cursor_);
    code_ = TRQOpenLog(product.c_str(), log.c_str(), &cursor_);
  }
  ~LogCursor() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
  }
  LogCursor(const LogCursor&) = delete;
  LogCursor& operator=(const LogCursor&) = delete;

  unsigned int code() const { return code_; }
  bool Seek(unsigned int mode, long time, long count) { return TRQSeekLog(mode, time, count, &cursor_) == 0; }
  // The record under the cursor; false at either end of the log.
  bool Get(Text* line) const {
    std::vector<TRQ_WCHAR> buffer(1100);
    unsigned int length = static_cast<unsigned int>(buffer.size());
    if (TRQGetLog(&cursor_, buffer.data(), &length) != 0) return false;
    line->assign(buffer.data(), length);
    return true;
  }

 private:
  TRQLogPointer cursor_;
  unsigned int code_;
};

// The lines of this run: at or after `since` and carrying the tag.
std::vector<std::string> ReadBack(const Text& product, const Text& log, long since) {
  std::vector<std::string> lines;
  LogCursor cursor(product, log);
  if (cursor.code() != 0 || !cursor.Seek(TRQ_SEEK_TIME_AFTER, since, 0)) return lines;
  Text line;
  do {
    if (!cursor.Get(&line)) break;
    std::string narrow = Narrow(line);
    if (narrow.find(kTag) != std::string::npos) lines.push_back(narrow);
  } while (cursor.Seek(TRQ_SEEK_RELATIVE, 0, 1));
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const Text log = Widen(argc > 1 ? argv[1] : "EXAMPLE");
  const Text product = Widen(argc > 2 ? argv[2] : "TESVOR");
  const Text tag = Widen(kTag);
  const long since = static_cast<long>(std::time(nullptr));
  {
    LogSession session(TRQ_TEXT("EXAMPLECPP"));
    if (session.code() != 0) {
      TRQDispErrorDlg(MB_OK | MB_ICONERROR, TRQ_TEXT("Logging cannot start: is trqlogd running?"));
      return 2;
    }
    unsigned char sample[] = {0x0A, 0x0B, 0x0C};
    TRQPutEventLog(log.c_str(), (TRQ_TEXT("event ") + tag).c_str(), 0x10u, TRQ_TEXT("started"));
    TRQPutDataLog(log.c_str(), (TRQ_TEXT("data ") + tag).c_str(), 0x20u, sample, sizeof sample);
    TRQPutDebugLog(log.c_str(), (TRQ_TEXT("debug ") + tag).c_str(), 9, 0x30u, TRQ_TEXT("level 9"));
    TRQPutHistoryLog(log.c_str(), 9, TRQ_TEXT("history"), tag.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    TRQSetError(kModule, TRQ_ERR_NOT_FOUND, TRQ_TEXT("FindRecipe"));
    TRQPutErrorLog(log.c_str(), (TRQ_TEXT("error ") + tag).c_str());
  }

  // The service writes what it received within a moment.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 50 && lines.size() < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lines = ReadBack(product, log, since);
  }
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("read back %zu lines\n", lines.size());

  // A log that is not there: the dialog shows the failure (off Windows on
  // standard error) and returns the button that closed it.
  LogCursor missing(product, TRQ_TEXT("NOSUCHLOG"));
  if (missing.code() != 0) {
    unsigned int button = TRQDispErrorDlg(MB_OK | MB_ICONWARNING, TRQ_TEXT("The log NOSUCHLOG cannot be opened."));
    std::printf("dialog closed with button %u\n", button);
  }
  return lines.size() == 5 ? 0 : 1;
}
