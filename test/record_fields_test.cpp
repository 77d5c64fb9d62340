// The record field parser (views into the record) against the plain one of
// record_fields_reference.h: the same names and values, in the same order,
// for hand-picked edge records and for many generated ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/record_fields.h"
#include "record_fields_reference.h"

namespace {

// Runs both parsers over one record and compares names and values by position, so a field in the
// wrong place fails just as a wrong value does. The size check has to stop the function, since the
// loop indexes `want` by the size of `got`. It leaves only this helper: the calling test goes on
// unless it looks for the failure itself.
void ExpectSameFields(const std::string& record) {
  std::vector<trq_tools::Field> got = trq_tools::Fields(record);
  std::vector<trq_reference::Field> want = trq_reference::Fields(record);
  ASSERT_EQ(got.size(), want.size()) << record;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << record;
    EXPECT_EQ(got[i].value, want[i].value) << record << " field " << want[i].name;
  }
}

TEST(RecordFieldsTest, EdgeRecordsGiveTheFieldsOfThePlainParser) {
  // One record traced: in `t,app::s.cpp:2,x,app:3:s.cpp:4,y` the first candidate has an empty pid
  // and is refused, so the location is `app:3:s.cpp:4`, the text is `t,app::s.cpp:2,x` and the
  // detail is `y`. A HISTORY record with more than ten parts joins the surplus to the tenth, here
  // `j,k,,l`.
  const char* const records[] = {
      "",
      ",",
      "2018/04/05 10:24:44 +09:00",
      "2018/04/05 10:24:44 +09:00,ERROR",
      "2018/04/05 10:24:44 +09:00,ERROR,",
      "2018/04/05 10:24:44 +09:00,ERROR,0x1",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,pump started,C:\\App\\PUMPAPP.exe:4242:main.cpp:17,\"say \"\"hi\"\"\"",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,a,b,app:1:s.cpp:2,\"\"",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,t,app:1:s.cpp:2,\"",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,t,app:1:s.cpp:2,plain \"\" detail",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,t,app:1:s.cpp:2",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,t,:1:s.cpp:2,",
      "2018/04/05 10:24:44 +09:00,EVENT,0x10,t,app::s.cpp:2,x,app:3:s.cpp:4,y",
      "2018/04/05 10:24:44.123 -03:30,ERROR,0x2700010d,open failed,/opt/app/pumpd:77:reg.cpp:9,0x0001:reg.c:12:\"open\"",
      "2018/04/05 10:24:44 +00:00,ERROR,0x???,no record,app:5:a.cpp:1,",
      "2018/04/05 10:24:44 +00:00,ERROR,0x1,t,app:5:a.cpp:1,0x0001:reg.c",
      "2018/04/05 10:24:44 +00:00,ERROR,0x1,t,app:5:a.cpp:1,0x0001:reg.c:12:op:with:colons",
      "2018/04/05 10:24:44 +00:00,ERROR,0x1,t,app:5:a.cpp:1,:::",
      "2018/04/05 10:24:44 +09:00,BDATA,0x00000001,dump,app.exe:6:d.cpp:3,01 ff ",
      "2018/04/05 10:24:44 +09:00,DEBUG,0x00000002,t,app:8:g.cpp:4,\"a]b\\c\"",
      "2018/04/05 10:24:44 +09:00,DEBUG,0x2,t,C:\\a:b:8:g.cpp:4,\"\"\"\"",
      "2018/04/05 10:24:44 +09:00,HISTORY,a,b,c,d,e,f,g,h,i,j",
      "2018/04/05 10:24:44 +09:00,HISTORY,a,b,c,d,e,f,g,h,i,j,k,,l",
      "2018/04/05 10:24:44 +09:00,HISTORY,a,b",
      "2018/04/05 10:24:44 +09:00,HISTORY,",
      "2018/04/05 10:24:44 +09:00,HISTORY",
      "2018/04/05 10:24:44 +09:00,OTHER,x,y",
      "2018/04/05 10:24:44 +09:00,EVENT,0x3,line one\nline two,app:9:s.cpp:5,\"\"",
  };
  for (const char* r : records) ExpectSameFields(r);
}

// Records made of the pieces that the parser looks at (commas, colons,
// quotes, digits, empty fields) in every order.
TEST(RecordFieldsTest, GeneratedRecordsGiveTheFieldsOfThePlainParser) {
  const char* const kinds[] = {"ERROR", "EVENT", "BDATA", "DEBUG", "HISTORY", "OTHER", ""};
  // Some pieces are only parts of a location: after a comma, `a`, `:7:s:` and `12` join to
  // `a:7:s:12`, which has the full shape.
  const char* const pieces[] = {"",  ",",   ":",     "\"",     "\"\"",  "12", "0x2700010d", "C:\\App\\x.exe",
                                "a", "a:b", "1:2:3", "x:12:y", ":7:s:", "\\", "]",          "caf\xE9"};
  // The fixed seed and the plain remainder in `pick` give the same records on every run and with
  // every standard library; a library distribution could differ between them.
  std::mt19937 random(20181224);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  for (int n = 0; n < 20000; ++n) {
    std::string record = "2018/04/05 10:24:44 +09:00";
    if (pick(8) != 0) record += std::string(",") + kinds[pick(sizeof kinds / sizeof kinds[0])];
    size_t count = pick(12);
    for (size_t i = 0; i < count; ++i) {
      // Without this comma, which comes one time in three, a piece runs into the one before it.
      if (pick(3) == 0) record += ',';
      record += pieces[pick(sizeof pieces / sizeof pieces[0])];
    }
    ExpectSameFields(record);
    if (HasFailure()) return;  // one record that differs says enough
  }
}

TEST(RecordFieldsTest, FindGivesTheFirstFieldOfAName) {
  trq_tools::FieldViews views;
  trq_tools::ParseFields("2018/04/05 10:24:44 +09:00,EVENT,0x10,t,app:1:s.cpp:2,\"a\"\"b\"", &views);
  const trq_tools::FieldView* detail = views.Find("detail");
  ASSERT_NE(detail, nullptr);
  // The outer quotes are gone but the inner pair is still doubled, because a view cannot drop a
  // character from its middle. `csv_quotes` tells the reader to fold such pairs; the plain
  // parser's string would be `a"b`.
  EXPECT_EQ(detail->value, "a\"\"b");
  EXPECT_TRUE(detail->csv_quotes);
  // Only ERROR records get a `module` field, so for this EVENT the search ends in null.
  EXPECT_EQ(views.Find("module"), nullptr);
  EXPECT_EQ(views.Find("time")->value, "2018/04/05 10:24:44 +09:00");
}

}  // namespace
