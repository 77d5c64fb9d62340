// Hostile input at the service: malformed records, log names that try to
// leave the logs' directories, and texts with line breaks, escapes and
// zero bytes that try to forge records.
#include <filesystem>

#include "service_fixture.h"

namespace trq_suite {
namespace {

namespace rec = trq::record;
using trqlogd_test::MakeRecord;

#if !defined(_WIN32)
// Malformed records: the counts come from the statistics on SIGUSR1.
Bytes Filled(uint8_t byte) { return Bytes(rec::kSize, byte); }
Bytes WithLength(Bytes r, uint16_t length) {
  rec::PutU16(&r[rec::kLengthOffset], length);
  return r;
}
Bytes Unterminated(Bytes r, size_t offset, size_t size) {
  memset(&r[offset], 'A', size);
  return r;
}

TEST(ServiceHostileInput, MalformedRecordsAreRefusedAndCounted) {
  struct Case {
    const char* name;
    Bytes record;
    bool closes;          // the connection ends (no length to frame by)
    const char* counter;  // the statistics counter that counts it
  };
  const Bytes good = LineRecord(0, 0);
  const Case cases[] = {
      {"length one short", WithLength(good, rec::kSize - 1), true, "bad-length"},
      {"length one long", WithLength(good, rec::kSize + 1), true, "bad-length"},
      {"length zero", WithLength(good, 0), true, "bad-length"},
      {"all 0x00", Filled(0x00), true, "bad-length"},
      {"all 0xFF", Filled(0xFF), true, "bad-length"},
      {"request code 3", MakeRecord(kServiceLog, "1 x\n", 3), false, "unknown-request"},
      {"request code 0xFFFF", MakeRecord(kServiceLog, "1 x\n", 0xFFFF), false, "unknown-request"},
      {"length right, rest 0x00", WithLength(Filled(0x00), rec::kSize), false, "name-empty"},
      {"length right, rest 0xFF", WithLength(Filled(0xFF), rec::kSize), false, nullptr},
  };
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::map<std::string, long> expected;
  long refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(h.port());
    ASSERT_TRUE(client.Send(c.record));
    ++refusals;
    if (c.counter != nullptr) ++expected[c.counter];
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer());
    } else {
      // The framing is sound: the connection stays and its next record is
      // stored.
      ASSERT_TRUE(client.Send(LineRecord(0, static_cast<int>(&c - cases))));
    }
  }
  // Texts without a terminator fill their fields and are cut there.
  {
    Client client(h.port());
    ASSERT_TRUE(client.Send(Unterminated(MakeRecord("NOTERM", ""), rec::kText1Offset, rec::kTextSize)));
    ASSERT_TRUE(client.Send(Unterminated(MakeRecord("NOTERM", "", rec::kReplace), rec::kText2Offset, rec::kTextSize)));
  }
  // Every framed record handled: two of each case that keeps its
  // connection, and the two without terminators.
  std::string stats;
  EXPECT_TRUE(WaitFor([&] { return Counter(stats = Statistics(h), "records") >= 10; }, 10)) << stats;
  long counted = 0;
  for (const char* name : {"bad-length", "name-empty", "name-separator", "name-dots", "name-colon", "name-wildcard",
                           "name-control", "name-code-page", "unknown-request"}) {
    counted += Counter(stats, name);
  }
  for (auto& e : expected) EXPECT_EQ(Counter(stats, e.first), e.second) << e.first << " in " << stats;
  Figure("service_malformed_sent", static_cast<double>(refusals), "records");
  Figure("service_malformed_counted", static_cast<double>(counted), "refusals");
  EXPECT_EQ(counted, refusals) << stats;
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  std::vector<std::string> noterm = h.Files("NOTERM");
  ASSERT_EQ(noterm.size(), 1u);
  EXPECT_EQ(trqlogd_test::ReadFile(h.log_dir("NOTERM") + "/" + noterm[0]), std::string(rec::kTextSize, 'A') + "\r\n");
  Tally t = ReadBack(h, 1, 16).Finish([](int, int s) { return s >= 5 && s <= 8; });
  EXPECT_EQ(t.missing, 0u);
  EXPECT_EQ(t.torn, 0u);
}

#endif

// Every file under `dir` (relative paths).
void Walk(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  for (const std::string& name : trqlogd_test::ListDir(dir)) {
    std::string path = dir + "/" + name;
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) continue;
    if (std::filesystem::is_directory(status)) {
      Walk(path, prefix + name + "/", out);
    } else {
      out->push_back(prefix + name);
    }
  }
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

TEST(ServiceHostileInput, LogNamesNeverLeaveTheLogsDirectories) {
  const std::string names[] = {"../x",     "/etc/x",
                               "a/b",      "a\\b",
                               "..",       ".",
                               "",         std::string("\x01x", 2),
                               "a\x1b[2J", std::string("x\x7F", 2),
                               "C:x",      "*",
                               "?",        "..\\..\\x",
                               "x/..",     "ABCDEFGH" /* 8 bytes, no terminator */};
  std::vector<std::string> outside = {"/etc/x", "/tmp/x", "x", "../x"};
  std::vector<bool> existed;
  for (const std::string& p : outside) existed.push_back(Exists(p));
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  {
    Client client(h.port());
    for (const std::string& name : names) ASSERT_TRUE(client.Send(MakeRecord(name, "1 hostile\n")));
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  // The only log files: those of the one name that is a plain name, in its
  // own directory; nothing else anywhere in the service's tree but its own
  // files.
  std::vector<std::string> files;
  Walk(h.root(), "", &files);
  size_t escaped = 0;
  for (const std::string& f : files) {
    if (f == "services" || f == "trqlogd.err" || f == "state/trqlogd.stats" || f == "state/trqlogd.prom" ||
        f.compare(0, 11, "registry.db") == 0)
      continue;
    if (f.compare(0, 18, "prod/LOG/ABCDEFGH/") == 0 && f.find('/', 18) == std::string::npos) continue;
    // The service's own log of its diagnostics, which name the refused names.
    if (f.compare(0, 17, "state/log/trqlogd") == 0 && f.find('/', 10) == std::string::npos) continue;
    ADD_FAILURE() << "file outside the logs' directories: " << f;
    ++escaped;
  }
  for (size_t i = 0; i < outside.size(); ++i) {
    if (!existed[i] && Exists(outside[i])) {
      ADD_FAILURE() << "created " << outside[i];
      ++escaped;
    }
  }
  Figure("service_hostile_names_files_outside", static_cast<double>(escaped), "files");
  EXPECT_EQ(h.Files("ABCDEFGH").size(), 1u);
  EXPECT_EQ(trqlogd_test::ListDir(h.fallback()).size(), 0u);
}

// The records of a log as the library's reader sees them, narrowed to bytes.
std::vector<std::string> ReadRecords(const std::string& log) {
  std::vector<std::string> records;
  TRQLogPointer cursor;
  memset(&cursor, 0, sizeof cursor);
  if (TRQOpenLog2(trq_test::W("TESVOR").c_str(), trq_test::W(log).c_str(), &cursor) != 0) return records;
  for (int guard = 0; guard < 100000; ++guard) {
    TRQ_WCHAR text[4096];
    unsigned int length = 4096;
    if (TRQGetLog(&cursor, text, &length) != 0) break;
    std::string narrow;
    for (unsigned i = 0; i < length; ++i) narrow.push_back(static_cast<char>(text[i]));
    records.push_back(narrow);
    if (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) != 0) break;
  }
  TRQCloseLog(&cursor);
  return records;
}

TEST(ServiceHostileInput, TextsWithLineBreaksForgeNoRecord) {
  const std::string stamp = "2020/01/01 00:00:00 +00:00,";
  const std::string forged = stamp + "FORGED,0x00000000,forged record,x:1:y:2,\"\"";
  struct Case {
    std::string text;   // as sent (zero bytes included)
    std::string first;  // the record as the reader gives it: its first stored line
  } cases[] = {
      {stamp + "A,cr lf\r\n" + forged + "\n", stamp + "A,cr lf"},
      {stamp + "B,lf\n" + forged + "\n", stamp + "B,lf"},
      {stamp + "C,lf lf\n\n" + forged + "\n", stamp + "C,lf lf"},
      {stamp + "D,cr cr lf\r\r\n" + forged, stamp + "D,cr cr lf\r"},
      {stamp + "E,lone cr\r" + forged + "\n", stamp + "E,lone cr\r" + forged},
      {stamp + "F,esc \x1b[31mred\x1b[0m\n", stamp + "F,esc \x1b[31mred\x1b[0m"},
      {stamp + "G,nul" + std::string(1, '\0') + "\r\n" + forged + "\n", stamp + "G,nul"},
      {stamp + "H,digit after lf\n1\n", stamp + "H,digit after lf"},
  };
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  {
    Client client(h.port());
    for (const Case& c : cases) {
      Bytes r = MakeRecord(kServiceLog, "", rec::kPutLine, "", kServiceInit);
      memcpy(&r[rec::kText1Offset], c.text.data(), c.text.size());
      ASSERT_TRUE(client.Send(r));
    }
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  std::vector<std::string> records = ReadRecords(kServiceLog);
  size_t forgeries = 0;
  for (const std::string& r : records) forgeries += r.compare(0, forged.size(), forged) == 0 ? 1 : 0;
  Figure("service_text_records_sent", static_cast<double>(sizeof cases / sizeof cases[0]), "records");
  Figure("service_text_records_read", static_cast<double>(records.size()), "records");
  Figure("service_text_forged_records", static_cast<double>(forgeries), "records");
  ASSERT_EQ(records.size(), sizeof cases / sizeof cases[0]) << h.Content(kServiceLog);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], cases[i].first) << "record " << i;
  EXPECT_EQ(forgeries, 0u);
}

}  // namespace
}  // namespace trq_suite
