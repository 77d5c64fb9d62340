// The service's own log and where diagnostics go: its lines read back
// through the library's reader with the fields trqlog names, its bounded
// file set, a directory that cannot be written, the queue's bound; the
// journal's priority prefixes on standard error; the classes of message
// reaching every sink, rate limit included.
#include "service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "common/record_fields.h"
#include "diag.h"
#include "log_file_set.h"
#include "temp_dir.h"

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

namespace trqlogd {
namespace {

constexpr int64_t kFlushBoundMs = 30000;  // a bound on a wait, not a speed

// The records of the own log in `dir`, oldest first, through the library's
// reader, as trqlog --dir reads them (UTF-8 of ASCII text).
std::vector<std::string> ReadBack(const std::string& dir) {
  std::vector<std::string> records;
  TRQLogPointer cursor;
  const trq_test::Text path = trq_test::PathText(dir) + TRQ_TEXT("/");
  if (TRQOpenLogDirect2(TRQ_TEXT("TESVOR"), TRQ_TEXT("trqlogd"), path.c_str(), &cursor) != 0) return records;
  for (;;) {
    TRQ_WCHAR line[4096];
    unsigned int length = 4096;
    if (TRQGetLog(&cursor, line, &length) != 0) break;
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text.push_back(static_cast<char>(line[i]));
    records.push_back(text);
    if (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) != 0) break;  // at the last record
  }
  TRQCloseLog(&cursor);
  return records;
}

std::string FieldOf(const std::string& record, const char* name) {
  const std::vector<trq_tools::Field> fields = trq_tools::Fields(record);
  const std::string* value = trq_tools::FieldValue(fields, name);
  return value == nullptr ? std::string("<none>") : *value;
}

long StampOf(const std::string& record) {
  std::string stamp = FieldOf(record, "time");
  trq_test::Text wide(stamp.begin(), stamp.end());
  long value = -1;
  TRQTimeParseString(wide.c_str(), &value);
  return value;
}

TEST(ServiceLogTest, LinesReadBackAsRecordsOfTheirKindWithTheMessageWhole) {
  trq_test::TempDir temp;
  const std::string dir = ServiceLogDir(temp.native() + "/state");  // made at the first write
  const long before = static_cast<long>(time(nullptr));
  struct Case {
    Severity severity;
    Event event;
    std::string message;
    const char* kind;
    const char* text;
    const char* code;
    const char* message_field;
  } cases[] = {
      {Severity::kInfo, Event::kStarted, "listening on 127.0.0.1:1, \"quoted\", a:1:b:2", "EVENT", "info started",
       "0x0000000a", "detail"},
      {Severity::kWarning, Event::kFallback, "log PUMP: x:1:y:2, writing to /f/PUMP", "ERROR", "warning fallback",
       "0x00000014", "operation"},
      {Severity::kError, Event::kError, "2018/04/05 10:24:44 +09:00,EVENT,forged", "ERROR", "error", "0x00000003",
       "operation"},
  };
  {
    ServiceLog log(dir);
    log.Start();
    for (const Case& c : cases) log.Take(c.severity, c.event, c.message);
    ASSERT_TRUE(log.Flush(kFlushBoundMs));
  }
  const long after = static_cast<long>(time(nullptr));
  const std::vector<std::string> records = ReadBack(dir);
  ASSERT_EQ(records.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < records.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(records[i]);
    EXPECT_EQ(FieldOf(records[i], "kind"), c.kind);
    EXPECT_EQ(FieldOf(records[i], "code"), c.code);
    EXPECT_EQ(FieldOf(records[i], "text"), c.text);
    EXPECT_EQ(FieldOf(records[i], "source"), "trqlogd");
    EXPECT_EQ(FieldOf(records[i], c.message_field), c.message);
    const long stamp = StampOf(records[i]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  // The files are the log's file set, as the service names a log's files.
  const std::vector<LogFileEntry> files = ListLogFiles(dir, kServiceLogName);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].formatted) << files[0].name;
#if !defined(_WIN32)
  // The state directory that it made is as private as the service makes it.
  for (const std::string& made : {temp.native() + "/state", dir}) {
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
#endif
}

TEST(ServiceLogTest, RotationKeepsTheBoundAndTheNewestLines) {
  trq_test::TempDir temp;
  const std::string dir = temp.native() + "/log";
  ServiceLog::Bounds bounds;
  bounds.file_bytes = 1024;
  bounds.files = 3;
  constexpr int kMessages = 200;
  {
    ServiceLog log(dir, bounds);
    log.Start();
    for (int i = 0; i < kMessages; ++i) log.Take(Severity::kInfo, Event::kInfo, "message #" + std::to_string(i) + "#");
    ASSERT_TRUE(log.Flush(kFlushBoundMs));
  }
  const std::vector<LogFileEntry> files = ListLogFiles(dir, kServiceLogName);
  ASSERT_EQ(files.size(), bounds.files);
  for (const LogFileEntry& f : files) {
    EXPECT_LE(f.size, bounds.file_bytes) << f.name;
  }
  // What is kept is the newest lines, consecutive, in order, to the last.
  const std::vector<std::string> records = ReadBack(dir);
  ASSERT_FALSE(records.empty());
  int expected = -1;
  for (const std::string& r : records) {
    const size_t at = r.find("message #");
    ASSERT_NE(at, std::string::npos) << r;
    const int n = atoi(r.c_str() + at + 9);
    if (expected >= 0) {
      EXPECT_EQ(n, expected) << r;
    }
    expected = n + 1;
  }
  EXPECT_EQ(expected, kMessages);
  EXPECT_LT(records.size(), static_cast<size_t>(kMessages));
}

TEST(ServiceLogTest, ARestartGoesOnInTodaysFileUnlessItsLastLineWasCut) {
  trq_test::TempDir temp;
  const std::string dir = temp.native() + "/log";
  auto run = [&dir](const char* message) {
    ServiceLog log(dir);
    log.Start();
    log.Take(Severity::kInfo, Event::kInfo, message);
    return log.Flush(kFlushBoundMs);
  };
  ASSERT_TRUE(run("first run"));
  ASSERT_TRUE(run("second run"));
  std::vector<LogFileEntry> files = ListLogFiles(dir, kServiceLogName);
  ASSERT_EQ(files.size(), 1u);
  // A stop in the middle of a write: the next run starts a new file rather
  // than finish another's line.
  temp.Write("log/" + files[0].name, temp.Read("log/" + files[0].name) + "2018/04/05 10:24:44 +09:00,EVENT,cut");
  ASSERT_TRUE(run("third run"));
  files = ListLogFiles(dir, kServiceLogName);
  ASSERT_EQ(files.size(), 2u);
  const std::vector<std::string> records = ReadBack(dir);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(FieldOf(records[0], "detail"), "first run");
  EXPECT_EQ(FieldOf(records[1], "detail"), "second run");
  EXPECT_EQ(FieldOf(records[3], "detail"), "third run");
}

TEST(ServiceLogTest, MessagesBeyondTheQueueAreCountedInTheLog) {
  trq_test::TempDir temp;
  const std::string dir = temp.native() + "/log";
  ServiceLog::Bounds bounds;
  bounds.queued_bytes = 100;
  const std::string message(40, 'm');
  {
    ServiceLog log(dir, bounds);
    // Queued before the writer runs: two fit, eight do not.
    for (int i = 0; i < 10; ++i) log.Take(Severity::kInfo, Event::kInfo, message);
    log.Start();
    ASSERT_TRUE(log.Flush(kFlushBoundMs));
  }
  const std::vector<std::string> records = ReadBack(dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(FieldOf(records[2], "code"), "0x0000000d");
  EXPECT_EQ(FieldOf(records[2], "operation"), "8 messages were left out here: this log could not keep up");
}

// Standard error as the test's capture reads it, with the sink set for the
// length of a test.
class DiagSinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetServiceLogSink(nullptr);
    unsetenv_journal();
    DetectJournal();
  }
  static void unsetenv_journal() {
#if defined(_WIN32)
    _putenv("JOURNAL_STREAM=");
#else
    unsetenv("JOURNAL_STREAM");
#endif
  }
};

TEST_F(DiagSinkTest, AFailingDirectoryIsSaidOnceElsewhereAndTheGapCountedWhenItWorks) {
  trq_test::TempDir temp;
  // A file where the state directory would be: no directory can be made.
  temp.Write("state", "not a directory");
  const std::string dir = ServiceLogDir(temp.native() + "/state");
  ServiceLog log(dir);
  log.Start();
  SetServiceLogSink(&log);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    Warning(Event::kFallback, "while it fails %d", i);
    ASSERT_TRUE(log.Flush(kFlushBoundMs));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t said = 0;
  for (size_t at = 0; (at = err.find("own log in", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << err;
  EXPECT_NE(err.find("trqlogd: warning: while it fails 2\n"), std::string::npos) << err;
  EXPECT_TRUE(ReadBack(dir).empty());

  // Mended: the next line gets through, after the count of what is missing.
  ASSERT_EQ(remove((temp.native() + "/state").c_str()), 0);
  testing::internal::CaptureStderr();
  Info("mended");
  ASSERT_TRUE(log.Flush(kFlushBoundMs));
  testing::internal::GetCapturedStderr();
  SetServiceLogSink(nullptr);
  const std::vector<std::string> records = ReadBack(dir);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(FieldOf(records[0], "operation"), "3 messages are missing here: this log could not be written");
  EXPECT_EQ(FieldOf(records[1], "detail"), "mended");
}

// Records what reaches the sink.
class RecordingSink : public DiagnosticSink {
 public:
  struct Taken {
    Severity severity;
    Event event;
    std::string message;
  };
  void Take(Severity severity, Event event, const std::string& message) override {
    taken.push_back({severity, event, message});
  }
  std::vector<Taken> taken;
};

TEST_F(DiagSinkTest, EveryCallReachesTheSinkWithItsClassAndClientWarningsAreLimitedThereToo) {
  RecordingSink sink;
  SetServiceLogSink(&sink);
  testing::internal::CaptureStderr();
  Info("generic %d", 1);
  Warning(Event::kRefusedName, "named %s", "x");
  Error(Event::kLinesDropped, "line\nbreak");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sink.taken.size(), 3u);
  EXPECT_EQ(sink.taken[0].event, Event::kInfo);
  EXPECT_EQ(sink.taken[0].severity, Severity::kInfo);
  EXPECT_EQ(sink.taken[1].event, Event::kRefusedName);
  EXPECT_EQ(sink.taken[1].severity, Severity::kWarning);
  EXPECT_EQ(sink.taken[2].event, Event::kLinesDropped);
  EXPECT_EQ(sink.taken[2].message, "line\\nbreak");  // one line, as on standard error
  EXPECT_EQ(err, "trqlogd: generic 1\ntrqlogd: warning: named x\ntrqlogd: error: line\\nbreak\n");

  sink.taken.clear();
  testing::internal::CaptureStderr();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) ClientWarning(Event::kRefusedName, "client %d", i);
  err = testing::internal::GetCapturedStderr();
  const size_t printed = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
  EXPECT_EQ(sink.taken.size(), printed) << err;
  EXPECT_LT(printed, static_cast<size_t>(kCalls)) << err;
}

TEST_F(DiagSinkTest, UnderTheJournalStandardErrorLinesBeginWithTheirPriority) {
#if defined(_WIN32)
  GTEST_SKIP() << "the journal is systemd's: no prefix on Windows";
#else
  trq_test::TempDir temp;
  temp.Write("other", "x");
  struct stat other;
  ASSERT_EQ(stat((temp.native() + "/other").c_str(), &other), 0);
  struct Case {
    const char* name;
    bool set_to_stderr;
    bool set_to_other;
    const char* expected;
  } cases[] = {
      {"unset", false, false, "trqlogd: warning: w\ntrqlogd: error: e\ntrqlogd: i\n"},
      {"standard error's device and inode", true, false,
       "<4>trqlogd: warning: w\n<3>trqlogd: error: e\n<6>trqlogd: i\n"},
      {"another file's", false, true, "trqlogd: warning: w\ntrqlogd: error: e\ntrqlogd: i\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();  // standard error is now the capture's file
    struct stat err;
    ASSERT_EQ(fstat(2, &err), 0);
    const struct stat& named = c.set_to_other ? other : err;
    const std::string value = std::to_string(static_cast<unsigned long long>(named.st_dev)) + ":" +
                              std::to_string(static_cast<unsigned long long>(named.st_ino));
    if (c.set_to_stderr || c.set_to_other) {
      setenv("JOURNAL_STREAM", value.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    DetectJournal();
    Warning("w");
    Error(Event::kStartFailure, "e");
    Info("i");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
#endif
}

}  // namespace
}  // namespace trqlogd
