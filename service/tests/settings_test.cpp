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

TEST(SettingsTest, ValueAfterTheOptionOrAfterAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    std::string product, fallback_dir;
    uint64_t max_file_size;
    unsigned keep_files, threads;
    int64_t clock_offset;
  } cases[] = {
      {{"--product=XYZ"}, "XYZ", "", 64u << 20, 0, 4, 0},
      {{"--product", "XYZ"}, "XYZ", "", 64u << 20, 0, 4, 0},
      {{"--product="}, "", "", 0, 0, 0, 0},  // an empty value is the setting's own error
      {{"--max-file-size", "1K", "--keep-files=2"}, "TESVOR", "", 1024, 2, 4, 0},
      {{"--fallback-dir", "/x y", "--threads", "8"}, "TESVOR", "/x y", 64u << 20, 0, 8, 0},
      {{"--clock-offset", "-3600"}, "TESVOR", "", 64u << 20, 0, 4, -3600},  // a value may begin with '-'
      {{"--clock-offset=-3600"}, "TESVOR", "", 64u << 20, 0, 4, -3600},
      {{"--thr=2"}, "TESVOR", "", 64u << 20, 0, 2, 0},                              // an unambiguous abbreviation
      {{"--keep-files=1", "--keep-files", "5"}, "TESVOR", "", 64u << 20, 5, 4, 0},  // the last one wins
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    ParseResult result = Parse(c.args, &s, &error);
    std::string shown = ::testing::PrintToString(c.args);
    if (c.product.empty()) {
      EXPECT_EQ(result, ParseResult::kError) << shown;
      EXPECT_EQ(error, "--product: the product key must not be empty") << shown;
      continue;
    }
    ASSERT_EQ(result, ParseResult::kRun) << shown << ": " << error;
    EXPECT_EQ(s.product, c.product) << shown;
    if (!c.fallback_dir.empty()) {
      EXPECT_EQ(s.fallback_dir, c.fallback_dir) << shown;
    }
    EXPECT_EQ(s.max_file_size, c.max_file_size) << shown;
    EXPECT_EQ(s.keep_files, c.keep_files) << shown;
    EXPECT_EQ(s.threads, c.threads) << shown;
    EXPECT_EQ(s.clock_offset, c.clock_offset) << shown;
  }
}

TEST(SettingsTest, BadCommandLinesAreNamedOneWay) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"--bogus", "1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--product"}, "option '--product' needs a value"},
      {{"--keep-files=3", "--max-file-size"}, "option '--max-file-size' needs a value"},
      {{"--help=1"}, "option '--help' takes no value"},
      {{"--f=1"}, "option '--f' is ambiguous"},  // --fallback-dir or --flush-interval
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--", "--product"}, "unexpected argument '--product'"},
      {{"--max-file-size=0"}, "--max-file-size: expected a size above 0 in bytes, with an optional K, M or G: '0'"},
      {{"--max-file-size", "12Q"},
       "--max-file-size: expected a size above 0 in bytes, with an optional K, M or G: '12Q'"},
      {{"--keep-files=-1"}, "--keep-files: expected a number of files (0 keeps all): '-1'"},
      {{"--flush-interval", "x"}, "--flush-interval: expected milliseconds above 0: 'x'"},
      {{"--threads=65"}, "--threads: expected a number of threads from 1 to 64: '65'"},
      {{"--clock-offset=1h"}, "--clock-offset: expected a number of seconds: '1h'"},
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse(c.args, &s, &error), ParseResult::kError) << ::testing::PrintToString(c.args);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
  }
  trqlogd::Settings s;
  std::string error;
  EXPECT_EQ(Parse({"--config=/nonexistent/trqlogd.conf"}, &s, &error), ParseResult::kError);
  EXPECT_EQ(error.rfind("cannot read the configuration file /nonexistent/trqlogd.conf: ", 0), 0u) << error;
  EXPECT_EQ(Parse({"--keep-files=x", "--help"}, &s, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &s, &error), ParseResult::kHelp);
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
