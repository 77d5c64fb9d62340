// Settings from options and from the configuration file.
#include "settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::ParseResult;

ParseResult Parse(std::vector<std::string> args, trqlogd::Settings* s, std::string* error) {
  std::vector<char*> argv{const_cast<char*>("trqlogd")};
  for (std::string& a : args) argv.push_back(&a[0]);
  return trqlogd::ParseSettings(static_cast<int>(argv.size()), argv.data(), s, error);
}

TEST(SettingsTest, OptionsAndDefaults) {
  trqlogd::Settings s;
  std::string error;
  ASSERT_EQ(Parse({"--product=XYZ", "--max-file-size", "2M", "--keep-files=3", "--flush-interval=50",
                   "--clock-offset=-3600", "--fallback-dir=/x"},
                  &s, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(s.product, "XYZ");
  EXPECT_EQ(s.max_file_size, 2u << 20);
  EXPECT_EQ(s.keep_files, 3u);
  EXPECT_EQ(s.flush_interval_ms, 50u);
  EXPECT_EQ(s.clock_offset, -3600);
  EXPECT_EQ(s.fallback_dir, "/x");

  trqlogd::Settings d;
  ASSERT_EQ(Parse({}, &d, &error), ParseResult::kRun);
  EXPECT_EQ(d.product, "TESVOR");
  EXPECT_FALSE(d.fallback_dir.empty());
  EXPECT_EQ(Parse({"--help"}, &d, &error), ParseResult::kHelp);
}

TEST(SettingsTest, BadOptionsAreNamed) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--max-file-size=0"}, {"--max-file-size=12Q"}, {"--keep-files=-1"}, {"--flush-interval=x"},
           {"--nonsense=1"}, {"stray"}, {"--product"}, {"--config=/nonexistent/trqlogd.conf"}}) {
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse(args, &s, &error), ParseResult::kError) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsTest, ConfigFileWithOptionsWinning) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "# settings\nproduct = ABC\n\nkeep-files = 7\nmax-file-size = 1K\n");
  trqlogd::Settings s;
  std::string error;
  ASSERT_EQ(Parse({"--keep-files=2", "--config", path}, &s, &error), ParseResult::kRun) << error;
  EXPECT_EQ(s.product, "ABC");
  EXPECT_EQ(s.keep_files, 2u);
  EXPECT_EQ(s.max_file_size, 1024u);

  WriteFile(path, "product ABC\n");
  EXPECT_EQ(Parse({"--config", path}, &s, &error), ParseResult::kError);
  EXPECT_NE(error.find(":1:"), std::string::npos) << error;
}

}  // namespace
}  // namespace trqlogd_test
