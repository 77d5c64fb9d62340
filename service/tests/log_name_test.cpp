// Log names from the network: what may become a file name, and why the
// rest is refused.
#include "log_name.h"

#include <gtest/gtest.h>

#include <string>

namespace trqlogd_test {
namespace {

using trqlogd::Refusal;

TEST(LogNameTest, AcceptsOrdinaryNames) {
  for (std::string name : {"ALM", "A", "SYS_1", "a-b.c", "1234567", "\xE6\x97\xA5\xE6\x9C\xAC", ".hidden"}) {
    Refusal why;
    EXPECT_TRUE(trqlogd::CheckLogName(name.data(), name.size(), &why)) << name;
  }
}

TEST(LogNameTest, RefusesHostileNames) {
  struct Case {
    std::string name;
    Refusal why;
  } cases[] = {
      {"", Refusal::kNameEmpty},
      {"..", Refusal::kNameDots},
      {".", Refusal::kNameDots},
      {"a..b", Refusal::kNameDots},
      {"../etc", Refusal::kNameDots},
      {"a/b", Refusal::kNameSeparator},
      {"/etc", Refusal::kNameSeparator},
      {"a\\b", Refusal::kNameSeparator},
      {"C:", Refusal::kNameColon},
      {"C:x", Refusal::kNameColon},
      {"A*", Refusal::kNameWildcard},
      {"A?", Refusal::kNameWildcard},
      {std::string("A\nB"), Refusal::kNameControl},
      {std::string("A\tB"), Refusal::kNameControl},
      {std::string("A\x7F"), Refusal::kNameControl},
      {std::string("\x01"), Refusal::kNameControl},
      {std::string("A\xFF"), Refusal::kNameCodePage},       // no UTF-8
      {std::string("AB\xE6\x97"), Refusal::kNameCodePage},  // a character cut in two
      {std::string("\xC0\xAF"), Refusal::kNameCodePage},    // an over-long '/'
  };
  for (const Case& c : cases) {
    Refusal why = Refusal::kCount;
    EXPECT_FALSE(trqlogd::CheckLogName(c.name.data(), c.name.size(), &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

}  // namespace
}  // namespace trqlogd_test
