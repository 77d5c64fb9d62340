// The RFC 5424 form of stored records: one case per kind, read back with a
// strict RFC 5424 parser, every field checked against the stored line.
#include <stdlib.h>

#include <map>
#include <ostream>
#include <string>

#include "forward/syslog_message.h"
#include "forward_syslog_parse.h"
#include "gtest/gtest.h"
#include "os/os.h"

namespace {

using trqlogd::forward::FormatSyslogMessage;
using trqlogd::forward::MessageSource;
using trqlogd_test::ParseSyslog;
using trqlogd_test::SyslogMessage;

// The records below hold a byte of code page 1252 (0xE9, e acute). Off
// Windows the code page is read once, at the first conversion, so it is set
// before any test; Windows converts with the system's own, which the test
// runner sets to 1252.
#ifdef _WIN32
const bool kCodePageSet = trq::os::AnsiCodePage() == 1252;
#else
const bool kCodePageSet = setenv("TRQ_ACP", "1252", 1) == 0;
#endif

struct KindCase {
  const char* name;
  std::string record;
  int severity;
  std::string timestamp, app, procid, msgid;
  std::map<std::string, std::string> params;  // beside "log"
};

// The case's name in the test list, for GoogleTest's printer.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FormatByKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(FormatByKind, ParsesBackWithEveryField) {
  ASSERT_TRUE(kCodePageSet);
  const KindCase& c = GetParam();
  MessageSource source{"plant-7", "PUMP", 16};
  std::string out = FormatSyslogMessage(source, c.record);
  SyslogMessage m;
  std::string why;
  ASSERT_TRUE(ParseSyslog(out, &m, &why)) << why << "\n" << out;
  EXPECT_EQ(m.pri, 16 * 8 + c.severity);
  EXPECT_EQ(m.timestamp, c.timestamp);
  EXPECT_EQ(m.hostname, "plant-7");
  EXPECT_EQ(m.app, c.app);
  EXPECT_EQ(m.procid, c.procid);
  EXPECT_EQ(m.msgid, c.msgid);
  EXPECT_EQ(m.sd_id, "trq@32473");
  std::map<std::string, std::string> expected = c.params;
  expected["log"] = "PUMP";
  EXPECT_EQ(m.params, expected);
  EXPECT_TRUE(m.bom);
  EXPECT_EQ(m.msg, trqlogd::forward::AnsiToUtf8(c.record));
}

const char kEventLine[] =
    "2018/04/05 10:24:44 +09:00,EVENT,0x00000010,pump started,C:\\App\\PUMPAPP.exe:4242:main.cpp:17,\"say \"\"hi\"\"\"";

INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatByKind,
    ::testing::Values(KindCase{"Event",
                               kEventLine,
                               5,
                               "2018-04-05T10:24:44+09:00",
                               "PUMPAPP",
                               "4242",
                               "EVENT",
                               {{"code", "0x00000010"}, {"source", "main.cpp"}, {"line", "17"}}},
                      KindCase{
                          "ErrorWithRecord",
                          "2018/04/05 10:24:44.123 -03:30,ERROR,0x2700010d,open failed,/opt/app/pumpd:77:reg.cpp:9,"
                          "0x0042:Registry:186:\"TRQOpenRegistry\"",
                          3,
                          "2018-04-05T10:24:44.123-03:30",
                          "pumpd",
                          "77",
                          "ERROR",
                          {{"code", "0x2700010d"},
                           {"source", "reg.cpp"},
                           {"line", "9"},
                           {"module", "0x0042"},
                           {"errorFile", "Registry"},
                           {"errorLine", "186"},
                           {"operation", "TRQOpenRegistry"}}},
                      KindCase{"ErrorWithoutRecord",
                               "2018/04/05 10:24:44 +00:00,ERROR,0x???,no record,app:5:a.cpp:1,",
                               3,
                               "2018-04-05T10:24:44+00:00",
                               "app",
                               "5",
                               "ERROR",
                               {{"code", "0x???"}, {"source", "a.cpp"}, {"line", "1"}}},
                      KindCase{"Data",
                               "2018/04/05 10:24:44 +09:00,BDATA,0x00000001,dump,app.exe:6:d.cpp:3,01 ff ",
                               7,
                               "2018-04-05T10:24:44+09:00",
                               "app",
                               "6",
                               "BDATA",
                               {{"code", "0x00000001"}, {"source", "d.cpp"}, {"line", "3"}}},
                      KindCase{"Debug",
                               "2018/04/05 10:24:44 +09:00,DEBUG,0x00000002,t,app:8:g.cpp:4,\"a]b\\c\"",
                               7,
                               "2018-04-05T10:24:44+09:00",
                               "app",
                               "8",
                               "DEBUG",
                               {{"code", "0x00000002"}, {"source", "g.cpp"}, {"line", "4"}}},
                      // No location, no code: PROCID and APP-NAME are the NILVALUE.
                      KindCase{"History",
                               "2018/04/05 10:24:44 +09:00,HISTORY,a,b,c,d,e,f,g,h,i,j",
                               6,
                               "2018-04-05T10:24:44+09:00",
                               "-",
                               "-",
                               "HISTORY",
                               {}},
                      // A source file name with the three characters that SD-PARAM values
                      // escape, and a byte of the code page in the text.
                      KindCase{"EscapedValues",
                               "2018/04/05 10:24:44 +09:00,EVENT,0x00000003,caf\xE9,app:9:we\"i]r\\d.cpp:5,\"\"",
                               5,
                               "2018-04-05T10:24:44+09:00",
                               "app",
                               "9",
                               "EVENT",
                               {{"code", "0x00000003"}, {"source", "we\"i]r\\d.cpp"}, {"line", "5"}}},
                      // A record no writer of ours made: kept whole as MSG, no time.
                      KindCase{"Foreign", "9 not a time stamp", 5, "-", "-", "-", "-", {}}),
    [](const ::testing::TestParamInfo<KindCase>& kind_case) { return std::string(kind_case.param.name); });

TEST(Format, MessageIsUtf8OfTheStoredCodePage) {
  std::string out = FormatSyslogMessage({"h", "L", 1}, "2018/04/05 10:24:44 +09:00,EVENT,0x0,caf\xE9,a:1:b:2,\"\"");
  EXPECT_NE(out.find("caf\xC3\xA9"), std::string::npos) << out;
  EXPECT_EQ(out.find("caf\xE9,"), std::string::npos) << out;
}

TEST(Format, TimestampsThatAreNoneOfTheTwoForms) {
  const char* const bad[] = {"2018/04/05 10:24:44",       "2018/04/05 10:24:44.12 +09:00", "2018-04-05 10:24:44 +09:00",
                             "2018/04/05 10:24:44 +0900", "2018/04/05 10:24:44 +09:00x",   ""};
  for (const char* stamp : bad) {
    std::string out;
    EXPECT_FALSE(trqlogd::forward::SyslogTimestamp(stamp, &out)) << stamp;
  }
}

TEST(Format, HostnameWithSpacesStaysOneHeaderField) {
  SyslogMessage m;
  std::string why;
  ASSERT_TRUE(ParseSyslog(FormatSyslogMessage({"my host", "L", 16}, kEventLine), &m, &why)) << why;
  EXPECT_EQ(m.hostname, "my_host");
}

// The forwarder keeps one builder and appends each message to a buffer it
// reuses: a record after a converted one (and a one after it that needs
// none) gets exactly its own message, after what the buffer held.
TEST(Format, OneBuilderAppendsEachRecordsOwnMessage) {
  ASSERT_TRUE(kCodePageSet);
  const MessageSource source{"plant-7", "PUMP", 16};
  const std::string records[] = {
      "2018/04/05 10:24:44 +09:00,EVENT,0x3,caf\xE9 au lait,app:9:s.cpp:5,\"\"",
      "2018/04/05 10:24:44 +09:00,EVENT,0x3,tea,app:9:s.cpp:5,\"\"",
      "2018/04/05 10:24:44.123 -03:30,ERROR,0x2700010d,open failed,/opt/app/pumpd:77:reg.cpp:9,0x0001:reg.c:12:\"op\"",
      "2018/04/05 10:24:44 +09:00,HISTORY,a,b",
      "2018/04/05 10:24:44 +09:00,DEBUG,0x2,\xE9,app:8:g.cpp:4,\"x\"",
      "",
  };
  trqlogd::forward::SyslogMessageBuilder builder;
  std::string buffer = "before|", expected = "before|";
  for (const std::string& r : records) {
    builder.Append(source, r, &buffer);
    buffer += '|';
    expected += FormatSyslogMessage(source, r) + '|';
  }
  EXPECT_EQ(buffer, expected);
}

TEST(Format, FacilityByNameOrNumber) {
  using trqlogd::forward::FacilityByName;
  EXPECT_EQ(FacilityByName("local0"), 16);
  EXPECT_EQ(FacilityByName("local7"), 23);
  EXPECT_EQ(FacilityByName("user"), 1);
  EXPECT_EQ(FacilityByName("3"), 3);
  EXPECT_EQ(FacilityByName("24"), -1);
  EXPECT_EQ(FacilityByName("Local0"), -1);
  EXPECT_EQ(FacilityByName(""), -1);
}

}  // namespace
