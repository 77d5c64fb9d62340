// The writers: the line of every kind byte for byte as it arrives in the
// record, the requests, the debug level, the dialog, and the cuts that keep
// every text inside its field.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_context.h"
#include "log_fixture.h"
#include "os/test_hooks.h"
#include "os_pieces.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wtext.h"

namespace {

using namespace trq_test;

const char kExe[] = "C:\\app\\writer.exe";

// Stands in for the real path lookup, so that expected lines can name a known path. It returns the
// units copied without the terminator, and writes a terminator only when room is left: a capacity
// equal to the path's length gives an unterminated copy.
size_t FixedExecutable(Char* destination, size_t capacity) {
  Text exe = W(kExe);
  size_t n = exe.size() < capacity ? exe.size() : capacity;
  memcpy(destination, exe.data(), n * sizeof(Char));
  if (n < capacity) destination[n] = 0;
  return n;
}

// What the last dialog call was given. The count tells a box that was never shown apart from one
// shown with empty texts.
struct Shown {
  std::string text, caption;
  unsigned int type = 0;
  int count = 0;
};
// Shared by every test that replaces the message box, so each one resets it before its first call.
Shown g_shown;
unsigned int RecordingBox(const Char* text, const Char* caption, unsigned int type) {
  g_shown.text = N(text);
  g_shown.caption = N(caption);
  g_shown.type = type;
  ++g_shown.count;
  return 1;
}

// True when `line` begins with a time stamp "yyyy/mm/dd hh:mm:ss +hh:mm"
// (with ".mmm" after the seconds when `milliseconds`) and a comma.
bool BeginsWithTimeStamp(const std::string& line, bool milliseconds = false) {
  // In the shape 'd' stands for any digit and '+' for either sign; other characters must match
  // exactly. The plain stamp is 26 characters before its comma, the one with milliseconds 30.
  const std::string shape = milliseconds ? "dddd/dd/dd dd:dd:dd.ddd +dd:dd," : "dddd/dd/dd dd:dd:dd +dd:dd,";
  // Keeps the loop below from reading past the end of a short line.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = line[i];
    bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : shape[i] == '+' ? (c == '+' || c == '-') : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The expected lines are built from three things set up here: the init name, the DebugLevel key
// derived from it, and the fixed executable path.
class LogWritersTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // An init name of this process, so that its DebugLevel key is its own
    // also in a shared registry.
    init_ = "W" + std::to_string(trq::os::ProcessId() % 1000000);
    // This must name the same key that SetDebugLevel writes, the init name followed by "LOG".
    // Otherwise a level set by one test would still be there for the next, and the default level
    // could not be tested.
    CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\" + init_ + "LOG");
    Init(init_.c_str(), 0x21);
  }

  // The ASSERT leaves only this helper when it fails; the calling test goes on with the level it
  // had before.
  void SetDebugLevel(unsigned int level) {
    ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"),
                                      W(init_ + "LOG").c_str(), TRQ_TEXT("DebugLevel"), level, 1),
              0u);
  }

  // The one record that the call made.
  Record One() {
    auto records = WaitForRecords(1);
    EXPECT_EQ(records.size(), 1u);
    // The checks above do not stop the test, so a record of zero bytes is handed back to keep the
    // caller from indexing an empty list.
    if (records.empty()) return Record{std::string(trq::record::kSize, '\0')};
    EXPECT_EQ(records[0].length(), 2084);
    EXPECT_EQ(records[0].init_name(), init_);
    EXPECT_TRUE(records[0].terminated());
    return records[0];
  }

  // The line after its time stamp, checking the record around it.
  std::string LineAfterTimeStamp(const Record& r) {
    // Request 0 and an empty second text mark a plain line; deleting and replacing use 1 and 2.
    EXPECT_EQ(r.request(), 0);
    EXPECT_EQ(r.text2(), "");
    std::string line = r.text1();
    EXPECT_TRUE(BeginsWithTimeStamp(line)) << line;
    // Cuts off the 26 characters of the stamp, so the result begins with the comma. A shorter line
    // comes back whole, because substr would throw on it, and the comparison in the test then
    // shows it. A stamp with milliseconds does not fit this offset.
    return line.size() > 26 ? line.substr(26) : line;
  }

  // ",exe:pid:base:line," as every located line has it.
  static std::string Where(const char* base, unsigned int line) {
    // The commas on both sides are left to the caller. The base is the source file's name without
    // directory and extension, so "C:\src\main.cpp" is expected as "main".
    return std::string(kExe) + ":" + std::to_string(trq::os::ProcessId()) + ":" + base + ":" + std::to_string(line);
  }

  // True when no record beyond the first `count` arrives.
  bool NothingMoreArrives(size_t count = 0) {
    // Waits for a single byte beyond the expected records, so even part of a record counts as an
    // arrival. Success means the wait ran out, which costs 100 ms each time.
    return !server_->WaitForBytes(count * trq::record::kSize + 1, std::chrono::milliseconds(100));
  }

  static void DeleteLogDateFmt() {
    HKEY key = nullptr;
    if (trq::os::StoreOpenKey(HKEY_LOCAL_MACHINE, TRQ_TEXT("Software\\KESTRAND\\TESVOR\\COMMON"), 0xF003F, false,
                              &key) != trq::os::kStoreOk) {
      // Without the key there is no value to delete, and no handle to close.
      return;
    }
    trq::os::StoreDeleteValue(key, TRQ_TEXT("LogDateFmt"));
    trq::os::StoreCloseKey(key);
  }

  std::string init_;
  // Initialised with the fixture object and so already in place when SetUp calls Init.
  ScopedPiece<trq::os::ProcessPieces, size_t (*)(Char*, size_t)> exe_{
      trq::os::process_pieces(), &trq::os::ProcessPieces::executable_path, FixedExecutable};
};

// A quote inside the detail is doubled and the whole put in quotes. A null detail and an empty one
// both give a field of just two quotes.
TEST_F(LogWritersTest, EventQuotesItsDetail) {
  const struct {
    const char* detail;  // null: a null detail
    const char* field;
  } kCases[] = {
      {"say \"hi\" and \"bye\"", "\"say \"\"hi\"\" and \"\"bye\"\"\""},
      {nullptr, "\"\""},
      {"", "\"\""},
      {"a,b", "\"a,b\""},
  };
  unsigned int line = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.detail ? c.detail : "(null)");
    // Records pile up on the server through the loop. Waiting for one record more than the count
    // before the call makes sure that back() is the record of this case.
    size_t before = server_->ByteCount();
    // Held in a variable of its own because the call below gets a pointer into it. The null case
    // passes a real null pointer, not an empty text.
    Text detail = c.detail ? W(c.detail) : Text();
    EXPECT_EQ(_TRQPutEventLog(TRQ_TEXT("EVLOG"), TRQ_TEXT("started"), TRQ_TEXT("C:\\src\\main.cpp"), line, 0xBEEF,
                              c.detail ? detail.c_str() : nullptr),
              0u);
    ASSERT_TRUE(server_->WaitForBytes(before + trq::record::kSize));
    Record r = Records().back();
    EXPECT_EQ(r.log_name(), "EVLOG");
    EXPECT_EQ(LineAfterTimeStamp(r), ",EVENT,0x0000beef,started," + Where("main", line) + "," + c.field + "\n");
    // A different line number for each case keeps the record of an earlier one from matching.
    ++line;
  }
}

TEST_F(LogWritersTest, DataDumpsAtMost341Bytes) {
  unsigned char three[] = {0x01, 0xAB, 0xFF};
  unsigned char many[400];
  // The values wrap after 255, so byte 256 is 00 again; the expected dump masks its index with
  // 0xFF to follow that.
  for (int i = 0; i < 400; ++i) many[i] = static_cast<unsigned char>(i);
  std::string manyDump;
  for (int i = 0; i < 341; ++i) {
    // Two digits, a space and the terminator. At three characters a byte, 341 bytes make 1023
    // characters.
    char pair[4];
    snprintf(pair, sizeof pair, "%02x ", i & 0xFF);
    manyDump += pair;
  }
  const struct {
    const char* name;
    void* data;
    unsigned int size;
    // The space after the last byte stays in the field. Null data gives a fixed text even with a
    // size of 3, while a valid pointer with size 0 gives an empty field.
    std::string field;
  } kCases[] = {
      {"three bytes", three, 3, "01 ab ff "},
      {"400 bytes", many, 400, manyDump},
      {"null data", nullptr, 3, "NULL pointed"},
      {"no bytes", three, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = server_->ByteCount();
    EXPECT_EQ(_TRQPutDataLog(TRQ_TEXT("DATA"), TRQ_TEXT("frame"), TRQ_TEXT("io/port.c"), 7, 3, c.data, c.size), 0u);
    ASSERT_TRUE(server_->WaitForBytes(before + trq::record::kSize));
    std::string rest = LineAfterTimeStamp(Records().back());
    std::string expected = ",BDATA,0x00000003,frame," + Where("port", 7) + "," + c.field + "\n";
    // The limit counts the stamp too, so 1023 - 26 = 997 characters remain after it. Only the
    // 400-byte case gets this far, as its dump alone has 1023 characters.
    if (26 + expected.size() > 1023) expected = expected.substr(0, 1023 - 26);  // cut, without its line feed
    EXPECT_EQ(rest, expected);
  }
}

TEST_F(LogWritersTest, DebugLinesFollowTheDebugLevel) {
  // No DebugLevel configured: the default 4; the missing key stays recorded.
  EXPECT_EQ(_TRQPutDebugLog(TRQ_TEXT("DBG"), TRQ_TEXT("t"), TRQ_TEXT("a.cpp"), 1, 3, 1, TRQ_TEXT("d")), 0u);
  // The call returned 0, yet the failed opening of the key is kept as the thread's last failure.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");
  // Level 3 is below the default of 4, so the line is dropped without an error.
  EXPECT_TRUE(NothingMoreArrives());
  EXPECT_EQ(_TRQPutDebugLog(TRQ_TEXT("DBG"), TRQ_TEXT("text"), TRQ_TEXT("x/dbg.cpp"), 55, 4, 0x7, TRQ_TEXT("a \"q\"")),
            0u);
  // A level equal to the configured one is sent. Unlike in an event line, the quotes inside the
  // detail are not doubled here. One() also confirms that the level 3 line left no record.
  EXPECT_EQ(LineAfterTimeStamp(One()), ",DEBUG,0x00000007,text," + Where("dbg", 55) + ",\"a \"q\"\"\n");

  // Read anew on every call.
  SetDebugLevel(0);
  EXPECT_EQ(_TRQPutDebugLog(TRQ_TEXT("DBG"), TRQ_TEXT("zero"), TRQ_TEXT("a.cpp"), 1, 0, 1, nullptr), 0u);
  ASSERT_TRUE(server_->WaitForBytes(2 * trq::record::kSize));
  EXPECT_EQ(LineAfterTimeStamp(Records().back()), ",DEBUG,0x00000001,zero," + Where("a", 1) + ",\"\"\n");
  // Level 9 is now below the limit for debug and history lines alike; both calls still return 0,
  // and the count stays at the two records sent before.
  SetDebugLevel(10);
  EXPECT_EQ(_TRQPutDebugLog(TRQ_TEXT("DBG"), TRQ_TEXT("nine"), TRQ_TEXT("a.cpp"), 1, 9, 1, nullptr), 0u);
  EXPECT_EQ(TRQPutHistoryLog(TRQ_TEXT("H"), 9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            0u);
  EXPECT_TRUE(NothingMoreArrives(2));
}

TEST_F(LogWritersTest, HistoryHasTenFieldsAndNoLocation) {
  // The history line below has level 0, which the default level of 4 would hold back.
  SetDebugLevel(0);
  EXPECT_EQ(TRQPutHistoryLog(TRQ_TEXT("HIST"), 0, TRQ_TEXT("f1"), TRQ_TEXT("f2"), nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            0u);
  // Ten fields need nine commas between them: one between f1 and f2, then eight for the null
  // fields, which stay empty and unquoted.
  EXPECT_EQ(LineAfterTimeStamp(One()), ",HISTORY,f1,f2,,,,,,,,\n");
}

TEST_F(LogWritersTest, ErrorLinesShowTheThreadsLastFailure) {
  _TRQSetError(0x1A, TRQ_TEXT("dir/src.cpp"), 88, 0x2700010A, TRQ_TEXT("f"));
  _TRQPutErrorLog(TRQ_TEXT("ERR"), TRQ_TEXT("it failed"), TRQ_TEXT("app/caller.cpp"), 12);
  EXPECT_EQ(LineAfterTimeStamp(One()), ",ERROR,0x2700010a,it failed," + Where("caller", 12) + ",0x001A:src:88:\"f\"\n");

  // A thread that never failed has no record: the "0x???" form.
  std::thread fresh([] { _TRQPutErrorLogC(TRQ_TEXT("ERR"), TRQ_TEXT("no record"), TRQ_TEXT("b.cpp"), 3); });
  // The writer has returned once the thread is joined, so only the arrival of the record is left
  // to wait for.
  fresh.join();
  ASSERT_TRUE(server_->WaitForBytes(2 * trq::record::kSize));
  EXPECT_EQ(LineAfterTimeStamp(Records().back()), ",ERROR,0x???,no record," + Where("b", 3) + ",\n");
}

TEST_F(LogWritersTest, DeleteAndReplaceSendTheirRequests) {
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("DEL"), TRQ_TEXT("remove me")), 0u);
  Record r = One();
  EXPECT_EQ(r.request(), 1);
  EXPECT_EQ(r.log_name(), "DEL");
  // The text to delete gets a line feed but no time stamp, and so do both texts of a replacement.
  EXPECT_EQ(r.text1(), "remove me\n");
  EXPECT_EQ(r.text2(), "");
  EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("REP"), TRQ_TEXT("old"), TRQ_TEXT("new")), 0u);
  ASSERT_TRUE(server_->WaitForBytes(2 * trq::record::kSize));
  r = Records().back();
  EXPECT_EQ(r.request(), 2);
  EXPECT_EQ(r.text1(), "old\n");
  EXPECT_EQ(r.text2(), "new\n");

  // The refused calls must report a null text by their return value alone: the failure marked here
  // has to survive all three of them.
  MarkFailure();
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("DEL"), nullptr), static_cast<unsigned int>(TRQ_ERR_INVALID_ARG));
  EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("REP"), nullptr, TRQ_TEXT("x")), static_cast<unsigned int>(TRQ_ERR_INVALID_ARG));
  EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("REP"), TRQ_TEXT("x"), nullptr), static_cast<unsigned int>(TRQ_ERR_INVALID_ARG));
  EXPECT_TRUE(MarkStillThere());
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(LogWritersTest, LongTextsAreCutInsideTheirFields) {
  // 2000 characters: the line keeps 1023 and loses its line feed.
  Text longText(2000, u'x');
  _TRQPutEventLog(TRQ_TEXT("CUT"), longText.c_str(), TRQ_TEXT("a.c"), 1, 1, nullptr);
  std::string line = One().text1();
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_NE(line.back(), '\n');
  EXPECT_EQ(line.back(), 'x');

  // A cut never leaves half a surrogate pair: 1022 letters, then a pair
  // whose second half the 1023-character limit cuts off.
  Text pair = Text(1022, u'a') + Text(1, static_cast<Char>(0xD83D)) + Text(1, static_cast<Char>(0xDE00));
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("CUT"), pair.c_str()), 0u);
  ASSERT_TRUE(server_->WaitForBytes(2 * trq::record::kSize));
  // The text has 1024 units, so the limit of 1023 would keep the first half of the pair. That half
  // goes as well, and the 1022 letters stand alone.
  EXPECT_EQ(Records().back().text1(), std::string(1022, 'a'));

  // A text whose ANSI form is longer than its field keeps whole characters.
  Text accents(600, static_cast<Char>(0xE9));
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("CUT"), accents.c_str()), 0u);
  ASSERT_TRUE(server_->WaitForBytes(3 * trq::record::kSize));
  Record r = Records().back();
  EXPECT_TRUE(r.terminated());
  std::string full(2000, '\0');
  Text withFeed = accents + Text(1, u'\n');
  // The expected bytes come from the platform's own conversion, because their number depends on
  // the code page: in UTF-8 600 accents and the line feed take 1201 bytes, in a one-byte code page
  // 601.
  full.resize(trq::os::WideToAnsi(withFeed.data(), withFeed.size(), &full[0], full.size()));
  std::string text1 = r.text1();
  if (full.size() <= 1023) {
    EXPECT_EQ(text1, full);
  } else {
    EXPECT_EQ(text1, full.substr(0, text1.size()));
    // No more than a few bytes may be lost to keeping characters whole. In UTF-8, 511 accents fill
    // 1022 bytes and the one byte left over stays unused.
    EXPECT_GT(text1.size(), 1020u);
    Text back(1024, u'\0');
    back.resize(trq::os::AnsiToWide(text1.data(), text1.size(), &back[0], back.size()));
    // Converting back shows a split character: half of one at the end would not come back as the
    // same accent.
    EXPECT_EQ(back, Text(back.size(), static_cast<Char>(0xE9))) << "a character was split";
  }
}

TEST_F(LogWritersTest, TheDialogShowsTheDebugLineAndSendsNothing) {
  // Holds until the end of the test, so that no real dialog opens and waits for someone to answer
  // it.
  trq_test::ScopedPiece box(trq::os::dialog_pieces(), &trq::os::DialogPieces::message_box, RecordingBox);
  g_shown = Shown();
  _TRQDispDebugDlg(MB_OKCANCEL | MB_ICONWARNING, TRQ_TEXT("ui/panel.cpp"), 40, 3, 0x10, TRQ_TEXT("d"));
  EXPECT_EQ(g_shown.count, 0);  // below the default level
  _TRQDispDebugDlg(MB_OKCANCEL | MB_ICONWARNING, TRQ_TEXT("ui/panel.cpp"), 40, 4, 0x10, TRQ_TEXT("look"));
  ASSERT_EQ(g_shown.count, 1);
  EXPECT_EQ(g_shown.caption, kExe);
  EXPECT_EQ(g_shown.type, static_cast<unsigned int>(MB_OKCANCEL | MB_ICONWARNING));
  ASSERT_TRUE(BeginsWithTimeStamp(g_shown.text)) << g_shown.text;
  // The dialog's location has no process id, unlike that of the lines sent to the server, which is
  // why Where() is not used here.
  EXPECT_EQ(g_shown.text.substr(26), std::string(",DEBUG,0x00000010,") + kExe + ":panel:40,\"look\"\n");
  EXPECT_TRUE(NothingMoreArrives());
}

TEST_F(LogWritersTest, LogDateFmtSelectsMilliseconds) {
  // The style is taken up at init, so the log that SetUp started has to end before the value is
  // set.
  TRQEndLog();
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), nullptr,
                                    TRQ_TEXT("LogDateFmt"), 1, 1),
            0u);
  Init(init_.c_str());
  // The value lies in the common key, not in one of this process's own, so it is removed as soon
  // as Init has read it. The style in force stays 1, as the next check shows.
  DeleteLogDateFmt();
  EXPECT_EQ(trq::TimeStampStyle(), 1u);
  _TRQPutEventLog(TRQ_TEXT("MS"), TRQ_TEXT("t"), TRQ_TEXT("a.c"), 1, 1, nullptr);
  // The text is read directly, since LineAfterTimeStamp accepts only a stamp without milliseconds.
  std::string line = One().text1();
  EXPECT_TRUE(BeginsWithTimeStamp(line, true)) << line;
  // Without the value the style goes back to 0 at the next init.
  TRQEndLog();
  Init(init_.c_str());
  EXPECT_EQ(trq::TimeStampStyle(), 0u);
}

// Before any init: the writers that test it send nothing and say so.
TEST(LogWritersUninitialised, NothingIsSentOrShown) {
  CaptureServer server;
  ASSERT_TRUE(server.ok());
  // Points the service at the capture server, so that a line sent by mistake would be seen there.
  ServiceEntry entry(ServiceEntry::RegisteredFor(server.port()));
  // An earlier test in the same process may have left the log initialised.
  TRQEndLog();
  _TRQPutErrorLog(TRQ_TEXT("L"), TRQ_TEXT("t"), TRQ_TEXT("a.c"), 1);
  // This writer's result is not looked at here; the refusal is read from the thread's recorded
  // failure, including the source line it names. Moving that line in the writers means changing
  // this number.
  EXPECT_EQ(ThreadFailure().line, 240u);
  EXPECT_EQ(ThreadFailure().code, static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  // Level 9 is above the default of 4, so the level cannot be what holds the line back.
  EXPECT_EQ(_TRQPutDebugLog(TRQ_TEXT("L"), TRQ_TEXT("t"), TRQ_TEXT("a.c"), 1, 9, 1, nullptr),
            static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  EXPECT_EQ(ThreadFailure().line, 271u);
  EXPECT_EQ(TRQPutHistoryLog(TRQ_TEXT("L"), 9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  trq_test::ScopedPiece box(trq::os::dialog_pieces(), &trq::os::DialogPieces::message_box, RecordingBox);
  g_shown = Shown();
  _TRQDispDebugDlg(MB_OK, TRQ_TEXT("a.c"), 1, 9, 1, nullptr);
  EXPECT_EQ(g_shown.count, 0);
  EXPECT_FALSE(server.WaitForBytes(1, std::chrono::milliseconds(100)));
}

}  // namespace

// ---- Lines written straight into a record's text field ---------------------------

namespace {

using trq::Char;
using Text = std::basic_string<trq::Char>;

constexpr size_t kField = trq::record::kTextSize;
constexpr size_t kUnits = 1024;  // the writers' line buffer

// The other road, which every line took before: formatted wide into the
// line buffer (a cut line loses the first half of a pair at its end), then
// converted into the field.
std::string ThroughWideBuffer(const Char* format, std::initializer_list<trq::FormatArg> args) {
  Char wide[kUnits];
  int n = trq::FormatList(wide, kUnits, format, args);
  // A negative result means the line was cut or the format malformed. It carries no length, so the
  // text that did reach the buffer is measured instead.
  size_t length = n >= 0 ? static_cast<size_t>(n) : trq::TextLength(wide);
  if (n < 0 && length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
  uint8_t field[kField];
  trq::PutAnsiField(field, kField, wide, length);
  return std::string(reinterpret_cast<char*>(field), kField);
}

// The straight road; false when it leaves the line to the other one.
bool StraightIntoField(const Char* format, std::initializer_list<trq::FormatArg> args, std::string* bytes) {
  uint8_t field[kField];
  memset(field, 0xAA, sizeof field);  // every byte must be written
  // On false the caller's string stays untouched and the half-written field is thrown away.
  if (!trq::FormatIntoAnsiField(field, kField, kUnits, format, args)) return false;
  *bytes = std::string(reinterpret_cast<char*>(field), kField);
  return true;
}

// Runs `body` once in each code page the platform lets the test choose:
// off Windows several (TRQ_ACP), on Windows the system's.
template <typename Body>
void ForEachCodePage(Body body) {
#if defined(_WIN32)
  body(trq::os::AnsiCodePage());
#else
  const char* old = getenv("TRQ_ACP");
  // Copied because setenv may invalidate the pointer from getenv. After the loop the old pointer
  // serves only to tell an unset variable from an empty one.
  std::string kept = old != nullptr ? old : "";
  for (uint32_t page : {65001u, 1252u, 932u, 20127u, 1251u}) {
    setenv("TRQ_ACP", std::to_string(page).c_str(), 1);
    // The code page is remembered, so changing the variable has no effect until it is read again.
    trq::os::RereadAnsiCodePage();
    ASSERT_EQ(trq::os::AnsiCodePage(), page);
    // An ASSERT that fails inside the body leaves only that call, and the next code page is still
    // tried.
    body(page);
  }
  if (old != nullptr) {
    setenv("TRQ_ACP", kept.c_str(), 1);
  } else {
    unsetenv("TRQ_ACP");
  }
  // Needed after the variable is restored, or later tests would run in the last page of the list.
  trq::os::RereadAnsiCodePage();
#endif
}

Text Repeated(const Text& piece, size_t times) {
  Text t;
  for (size_t i = 0; i < times; ++i) t += piece;
  return t;
}

// Two things are checked: equal bytes whenever the straight road is taken, and, for the pages with
// known answers, whether it is taken at all. Without the second check a road that refused every
// line would pass.
TEST(LineField, StraightIntoTheFieldGivesTheBytesOfTheWideRoad) {
  const Char* kEvent = TRQ_TEXT("%s,EVENT,0x%08x,%s,%s:%d:%s:%d,%s\n");
  const Text kStamp = TRQ_TEXT("2024/03/10 12:00:00 +09:00");
  const struct {
    const char* name;
    Text text;
    // Any surrogate, paired or alone, sends the line to the wide road. In 1252 so do characters
    // which that page does not have, such as Cyrillic ones.
    bool straight_in_utf8;  // the straight road is expected in 65001
    bool straight_in_1252;
  } kCases[] = {
      {"ascii", TRQ_TEXT("order 4711 accepted"), true, true},
      {"latin-1", TRQ_TEXT("caf\u00e9 \u00fc\u00df \u00a0\u00ff"), true, true},
      {"1252's own", TRQ_TEXT("\u20ac 5 \u201cquoted\u201d \u2026 \u0152\u2122"), true, true},
      {"c1 controls", TRQ_TEXT("a\u0080b\u009fc"), true, false},
      {"cyrillic", TRQ_TEXT("\u0416\u0443\u0440\u043d\u0430\u043b"), true, false},
      {"japanese", TRQ_TEXT("\u65e5\u672c\u8a9e\u30ed\u30b0"), true, false},
      {"pair", TRQ_TEXT("face \U0001F600 end"), false, false},
      {"lone high", Text(TRQ_TEXT("a")) + Char(0xD83D) + TRQ_TEXT("b"), false, false},
      {"lone low", Text(TRQ_TEXT("a")) + Char(0xDE00) + TRQ_TEXT("b"), false, false},
      {"long ascii", Repeated(TRQ_TEXT("x"), 1100), true, true},
      {"long 2-byte", Repeated(TRQ_TEXT("\u00e9"), 600), true, true},
      {"3 bytes at the edge", Repeated(TRQ_TEXT("\u65e5"), 400), true, false},
      {"pair at the unit cut", Repeated(TRQ_TEXT("y"), 900) + TRQ_TEXT("\U0001F600\U0001F600"), false, false},
      {"percent signs", TRQ_TEXT("100% %s %d"), true, true},
  };
  ForEachCodePage([&](uint32_t page) {
    for (const auto& c : kCases) {
      // The text goes in twice, as title and as detail, after 44 characters of stamp and prefix.
      // With 1023 bytes for text, 979 remain in UTF-8: 326 three-byte characters take 978, and the
      // last byte cannot hold another.
      const std::initializer_list<trq::FormatArg> args = {
          kStamp.c_str(),       0x2Au, c.text.c_str(), TRQ_TEXT("/opt/app"), 4711u,
          TRQ_TEXT("unit.cpp"), 120u,  c.text.c_str()};
      const std::string wide_road = ThroughWideBuffer(kEvent, args);
      std::string straight;
      const bool taken = StraightIntoField(kEvent, args, &straight);
      if (taken) {
        EXPECT_EQ(straight, wide_road) << c.name << " in " << page;
      }
      if (page == 65001) {
        EXPECT_EQ(taken, c.straight_in_utf8) << c.name;
      } else if (page == 1252) {
        // For the remaining pages only the ASCII case has a fixed answer; the others may take
        // either road.
        EXPECT_EQ(taken, c.straight_in_1252) << c.name;
      } else if (c.name == std::string("ascii")) {
        EXPECT_TRUE(taken) << page;  // ASCII in every code page
      }
    }
    // Conversions with flags, widths and precisions, around ASCII and not.
    const Text kWord = TRQ_TEXT("w\u00e9rd");
    const struct {
      const Char* format;
      std::initializer_list<trq::FormatArg> args;
    } kFormats[] = {
        {TRQ_TEXT("[%8s|%-8s|%.2s|%5.1s]\n"), {kWord.c_str(), kWord.c_str(), kWord.c_str(), kWord.c_str()}},
        {TRQ_TEXT("%d %i %u %x %X %#x %08x %+d % d %-6d|\n"),
         {-5, 7, 4000000000u, 0xBEEFu, 0xBEEFu, 0x1Fu, 0x2Au, 3, 3, -2}},
        {TRQ_TEXT("%c%c%c %%\n"), {Char(u'a'), Char(0x00e9), Char(0x20ac)}},
        {TRQ_TEXT("%s %q %s\n"), {kWord.c_str(), kWord.c_str()}},  // malformed: the text up to there
    };
    for (const auto& f : kFormats) {
      std::string straight;
      // Here either road may be taken; only the bytes have to agree.
      if (StraightIntoField(f.format, f.args, &straight)) {
        EXPECT_EQ(straight, ThroughWideBuffer(f.format, f.args)) << page;
      }
    }
  });
}

// Random texts from units that matter to the conversions, of lengths around
// the field's and the buffer's limits: whenever the straight road is taken,
// its bytes are those of the wide road.
TEST(LineField, RandomTextsGiveTheSameBytesEitherWay) {
  // The order matters, since each text draws from the beginning of this list. The first six are
  // ASCII, and the surrogates come last. 0x7F and 0x80, 0x7FF and 0x800 lie on both sides of the
  // points where UTF-8 needs one byte more.
  const Char kUnitsToDrawFrom[] = {u'a',  u'Z',   u' ',   u'%',  u'"',  0x7F,  0x80,   0x9F,   0xA0,   0xE9,  0xFF,
                                   0x100, 0x20AC, 0x2122, 0x416, 0x7FF, 0x800, 0x65E5, 0xFFFD, 0xD83D, 0xDE00};
  // A fixed seed makes every run draw the same texts, so a reported round can be repeated. It is
  // not reset between code pages, and each page gets texts of its own.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return (seed >> 8) % bound;
  };
  ForEachCodePage([&](uint32_t page) {
    int taken = 0;
    for (int round = 0; round < 600; ++round) {
      Text text;
      // One text in four has 0 to 1099 units, the others 300 to 1099, so many of them come near or
      // cross the 1023-unit limit.
      const size_t length = next(4) == 0 ? next(1100) : 300 + next(800);
      // From 1 to 21 kinds of unit. Up to 6 the text is pure ASCII; a surrogate can appear only
      // from 20 on, which leaves most texts open to the straight road.
      const uint32_t variety = 1 + next(sizeof kUnitsToDrawFrom / sizeof kUnitsToDrawFrom[0]);
      for (size_t i = 0; i < length; ++i) text += kUnitsToDrawFrom[next(variety)];
      const std::initializer_list<trq::FormatArg> args = {text.c_str(), static_cast<unsigned>(round)};
      std::string straight;
      if (StraightIntoField(TRQ_TEXT("%s|%d\n"), args, &straight)) {
        ++taken;
        ASSERT_EQ(straight, ThroughWideBuffer(TRQ_TEXT("%s|%d\n"), args)) << "round " << round << " in " << page;
      }
    }
    // Guards against a run in which every text was refused and nothing was compared.
    EXPECT_GT(taken, 0) << page;
  });
}

}  // namespace
