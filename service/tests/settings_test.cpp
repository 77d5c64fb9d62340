// Settings from options and from the configuration file.
#include "settings.h"
#include "settings_reload.h"

#include <gtest/gtest.h>

#include <vector>

#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::ParseResult;

// Runs the settings parser on command lines and small configuration files, then compares the
// result code, the stored values and the exact error text. Parse builds an argv from strings and
// hands it to ParseSettings; most tests feed it rows of a local Case table, each row with its own
// Settings and error. Tests that need a file write it into a TempDir and name it with --config.
// Descriptor and reload planning are checked on the Settings themselves. The argv pointers aim
// into args, taken by value, so they hold for the duration of the call; the loop must take each
// string by reference, or they would point into a dead copy.
ParseResult Parse(std::vector<std::string> args, trqlogd::Settings* s, std::string* error) {
  std::vector<char*> argv{const_cast<char*>("trqlogd")};
  for (std::string& a : args) argv.push_back(&a[0]);
  // As a program's own: argv[argc] is null, which getopt_long reads for an
  // option's value at the end of the line.
  argv.push_back(nullptr);
  return trqlogd::ParseSettings(static_cast<int>(argv.size() - 1), argv.data(), s, error);
}

// Each kind of option is given once, in both the '=' form and the separate-argument form, so a mix
// in one command line is covered as well. The second Settings sees no options and must come out
// with the defaults.
TEST(SettingsTest, OptionsAndDefaults) {
  trqlogd::Settings s;
  std::string error;
  ASSERT_EQ(Parse({"--product=XYZ", "--max-file-size", "2M", "--keep-files=3", "--flush-interval=50",
                   "--clock-offset=-3600", "--fallback-dir=/x"},
                  &s, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(s.product, "XYZ");
  // The M suffix counts in powers of two: 2M is 2 << 20, which is 2097152 bytes.
  EXPECT_EQ(s.max_file_size, 2u << 20);
  EXPECT_EQ(s.keep_files, 3u);
  EXPECT_EQ(s.flush_interval_ms, 50u);
  EXPECT_EQ(s.clock_offset, -3600);
  EXPECT_EQ(s.fallback_dir, "/x");

  trqlogd::Settings d;
  ASSERT_EQ(Parse({}, &d, &error), ParseResult::kRun);
  EXPECT_EQ(d.product, "TESVOR");
  // Only that there is a default directory is fixed here, not which one.
  EXPECT_FALSE(d.fallback_dir.empty());
  EXPECT_EQ(Parse({"--help"}, &d, &error), ParseResult::kHelp);
}

TEST(SettingsTest, ValueAfterTheOptionOrAfterAnEqualsSign) {
  // Each row gives the whole expected outcome, so settings the arguments leave out must show their
  // defaults: 64 MiB files, keep-files 0, 4 threads, no clock offset. Two empty strings have a
  // special meaning: an empty product marks a row that must fail, and an empty fallback_dir means
  // the directory is not compared.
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
    // The row with an empty product expects the error and nothing else, so its zeros in the other
    // columns are never compared.
    if (c.product.empty()) {
      EXPECT_EQ(result, ParseResult::kError) << shown;
      EXPECT_EQ(error, "--product: the product key must not be empty") << shown;
      continue;
    }
    ASSERT_EQ(result, ParseResult::kRun) << shown << ": " << error;
    EXPECT_EQ(s.product, c.product) << shown;
    // The default directory is not spelled out in the table, so it is compared only where a row
    // sets one.
    if (!c.fallback_dir.empty()) {
      EXPECT_EQ(s.fallback_dir, c.fallback_dir) << shown;
    }
    EXPECT_EQ(s.max_file_size, c.max_file_size) << shown;
    EXPECT_EQ(s.keep_files, c.keep_files) << shown;
    EXPECT_EQ(s.threads, c.threads) << shown;
    EXPECT_EQ(s.clock_offset, c.clock_offset) << shown;
  }
}

// The text is compared whole, so a change of wording in the parser has to be made here too. Errors
// about the option itself quote its name as typed but without the value: '--bogus=1' is reported
// as '--bogus'. Errors about a value start with the full option name and end with the rejected
// text in quotes.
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
      {{"--max-open-files=0"}, "--max-open-files: expected a number of files from 1 to 1000000: '0'"},
      {{"--max-open-files", "-5"}, "--max-open-files: expected a number of files from 1 to 1000000: '-5'"},
      {{"--max-connections=0"}, "--max-connections: expected a number of connections from 1 to 100000000: '0'"},
      {{"--max-connections=1K"}, "--max-connections: expected a number of connections from 1 to 100000000: '1K'"},
      {{"--max=1"}, "option '--max' is ambiguous"},
      {{"--close-idle=86401"}, "--close-idle: expected seconds from 0 (never) to 86400: '86401'"},
      {{"--close-idle", "1m"}, "--close-idle: expected seconds from 0 (never) to 86400: '1m'"},
      {{"--cl=1"}, "option '--cl' is ambiguous"},  // --clock-offset or --close-idle
      {{"--max-log-size=-1"},
       "--max-log-size: expected a size in bytes, with an optional K, M or G (0: no bound): '-1'"},
      {{"--max-total-size", "5T"},
       "--max-total-size: expected a size in bytes, with an optional K, M or G (0: no bound): '5T'"},
      {{"--max-age=7w"}, "--max-age: expected days, or hours or days with h or d (30, 36h, 7d; 0: no bound): '7w'"},
      {{"--max-age=h"}, "--max-age: expected days, or hours or days with h or d (30, 36h, 7d; 0: no bound): 'h'"},
      {{"--max-age= 5"}, "--max-age: expected days, or hours or days with h or d (30, 36h, 7d; 0: no bound): ' 5'"},
      {{"--max-age=36501"},
       "--max-age: expected days, or hours or days with h or d (30, 36h, 7d; 0: no bound): '36501'"},
      {{"--keep-free=100%"},
       "--keep-free: expected bytes with an optional K, M or G, or 0% to 99% (0: no floor): '100%'"},
      {{"--keep-free=%"}, "--keep-free: expected bytes with an optional K, M or G, or 0% to 99% (0: no floor): '%'"},
      {{"--keep-free=1G%"},
       "--keep-free: expected bytes with an optional K, M or G, or 0% to 99% (0: no floor): '1G%'"},
  };
  // A row passes only if both the result and the message match; the arguments are printed on
  // failure, since rows have no names.
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse(c.args, &s, &error), ParseResult::kError) << ::testing::PrintToString(c.args);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
  }
  trqlogd::Settings s;
  std::string error;
  EXPECT_EQ(Parse({"--config=/nonexistent/trqlogd.conf"}, &s, &error), ParseResult::kError);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // reason after the colon open.
  EXPECT_EQ(error.rfind("cannot read the configuration file /nonexistent/trqlogd.conf: ", 0), 0u) << error;
  // Help wins over an error that stands before it: the bad keep-files value comes first, yet the
  // result is kHelp.
  EXPECT_EQ(Parse({"--keep-files=x", "--help"}, &s, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &s, &error), ParseResult::kHelp);
}

// --stats reads the options and the file for the service's state
// directory, and nothing that only the service needs: no product is looked
// up, no forwarding setting is checked against the others.
TEST(SettingsTest, StatsTakesTheStateDirectoryOfTheOptionsAndTheFile) {
  TempDir temp;
  const std::string config = temp.native() + "/trqlogd.conf";
  // A forward-key with no collector to go with it is enough to show that --stats does not check
  // the forwarding settings against each other.
  WriteFile(config, "state-dir = /from-file\nforward-key = /only/a/key.pem\n");
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
    std::string state_dir;
  };
  // The directory on the command line beats the one in the file, also when it comes after
  // --config. A wrong option is still an error under --stats, and --help still takes precedence
  // over it.
  const Case cases[] = {
      {{"--stats"}, ParseResult::kStats, ""},
      {{"--stats", "--state-dir=/s"}, ParseResult::kStats, "/s"},
      {{"--config=" + config, "--stats"}, ParseResult::kStats, "/from-file"},
      {{"--stats", "--config", config, "--state-dir=/command-line"}, ParseResult::kStats, "/command-line"},
      {{"--stats", "--bogus"}, ParseResult::kError, ""},
      {{"--stats=1"}, ParseResult::kError, ""},
      {{"--stats", "--help"}, ParseResult::kHelp, ""},
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse(c.args, &s, &error), c.result) << ::testing::PrintToString(c.args) << ": " << error;
    // Rows that end in an error or in help have no settings to compare; their empty state_dir is
    // only a filler.
    if (c.result != ParseResult::kStats) continue;
    EXPECT_EQ(s.forwarding.state_dir, c.state_dir) << ::testing::PrintToString(c.args);
    // Without --stats a product that is not given ends up as TESVOR; here it has to stay empty,
    // which shows that the default was not filled in.
    EXPECT_EQ(s.product, "") << ::testing::PrintToString(c.args);
  }
}

TEST(SettingsTest, DescriptorBoundsFromOptionsAndFile) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "max-open-files = 40\nmax-connections = 900\n");
  // A zero means the bound was not given. It has to survive parsing as zero, because
  // PlanDescriptors takes it as the sign to work out a bound itself.
  struct Case {
    std::vector<std::string> args;
    unsigned open_files;
    uint64_t connections;
  } cases[] = {
      {{}, 0, 0},  // derived from the descriptor limit at start
      {{"--max-open-files=12"}, 12, 0},
      {{"--max-connections", "300"}, 0, 300},
      {{"--max-open-f=3", "--max-c=4"}, 3, 4},
      {{"--config", path}, 40, 900},
      {{"--max-connections=5", "--config", path}, 40, 5},
  };
  // The last row puts --max-connections=5 before --config, whose file says 900, and still expects
  // 5: the command line wins whatever the order, while max-open-files keeps the file's 40.
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    ASSERT_EQ(Parse(c.args, &s, &error), ParseResult::kRun) << ::testing::PrintToString(c.args) << ": " << error;
    EXPECT_EQ(s.max_open_files, c.open_files) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.max_connections, c.connections) << ::testing::PrintToString(c.args);
  }
}

TEST(SettingsTest, CloseIdleFromOptionsAndFile) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "close-idle = 600\n");
  // Covers the default of 60 seconds and both ends of the accepted range, 0 (never) and 86400; one
  // more, 86401, is among the refused command lines above.
  struct Case {
    std::vector<std::string> args;
    unsigned seconds;
  } cases[] = {
      {{}, 60},
      {{"--close-idle=0"}, 0},
      {{"--close-i", "5"}, 5},
      {{"--config", path}, 600},
      {{"--close-idle=86400", "--config", path}, 86400},
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    ASSERT_EQ(Parse(c.args, &s, &error), ParseResult::kRun) << ::testing::PrintToString(c.args) << ": " << error;
    EXPECT_EQ(s.close_idle_s, c.seconds) << ::testing::PrintToString(c.args);
  }
}

// The bounds of retention, each a size (or an age, or a share of the file
// system) from the command line or the file; absent: none.
TEST(SettingsTest, RetentionBoundsFromOptionsAndFile) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "max-log-size = 2G\nmax-total-size = 10G\nmax-age = 30\nkeep-free = 5%\n");
  // Sizes are expected in bytes and ages in seconds, so 36h becomes 36 * 3600 = 129600. The free
  // space floor has two fields, bytes and percent, and at most one of them is nonzero in a row.
  // The 10 GiB value is shifted as ull because 10 << 30 does not fit in 32 bits.
  struct Case {
    std::vector<std::string> args;
    uint64_t log_size, total_size, age_s, free_bytes;
    unsigned free_percent;
  } cases[] = {
      {{}, 0, 0, 0, 0, 0},
      {{"--max-log-size=512K", "--max-total-size", "3M"}, 512u << 10, 3u << 20, 0, 0, 0},
      {{"--max-age=36h"}, 0, 0, 36 * 3600, 0, 0},
      {{"--max-age=7d"}, 0, 0, 7 * 86400, 0, 0},
      {{"--max-age=2"}, 0, 0, 2 * 86400, 0, 0},  // days without a suffix
      {{"--keep-free=1G"}, 0, 0, 0, 1u << 30, 0},
      {{"--keep-free=12%"}, 0, 0, 0, 0, 12},
      {{"--keep-free=0"}, 0, 0, 0, 0, 0},
      {{"--config", path}, 2ull << 30, 10ull << 30, 30 * 86400, 0, 5},
      // The command line wins: its size takes the place of the file's share.
      {{"--config", path, "--keep-free=64M", "--max-age=0"}, 2ull << 30, 10ull << 30, 0, 64u << 20, 0},
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    std::string error;
    ASSERT_EQ(Parse(c.args, &s, &error), ParseResult::kRun) << ::testing::PrintToString(c.args) << ": " << error;
    EXPECT_EQ(s.max_log_size, c.log_size) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.max_total_size, c.total_size) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.max_age_s, c.age_s) << ::testing::PrintToString(c.args);
    // The two floor fields are checked together so that a leftover shows: with 5% in the file and
    // --keep-free=64M on the command line, the bytes must be 64 << 20 and the percent back at 0.
    EXPECT_EQ(s.keep_free, c.free_bytes) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.keep_free_percent, c.free_percent) << ::testing::PrintToString(c.args);
  }
}

// The descriptor limit shared out: the files' bound and the connections
// always leave the spare and the one file the flush may hold.
TEST(SettingsTest, DescriptorPlan) {
  const uint64_t spare = trqlogd::kSpareDescriptors;
  // The default for open files is a quarter of the limit less what is in use and spare, held
  // between 1 and 256. With 1024 and 16 in use and 16 spare, 992 remain and a quarter is 248;
  // connections get 992 - 1 - 248 = 743. With 35, only 3 remain, the quarter rounds down to 0 and
  // is raised to 1, leaving one connection. The noted column is true just where a given setting
  // had to be lowered.
  struct Case {
    uint64_t limit, in_use;
    unsigned open_files_setting;
    uint64_t connections_setting;
    unsigned open_files;
    uint64_t connections;
    bool noted;
  } cases[] = {
      {1024, 16, 0, 0, 248, 1024 - 16 - spare - 1 - 248, false},  // a quarter of what is left
      {64, 16, 0, 0, 8, 64 - 16 - spare - 1 - 8, false},
      {1048576, 16, 0, 0, 256, 1048576 - 16 - spare - 1 - 256, false},  // at most 256 by default
      {1024, 16, 100, 0, 100, 1024 - 16 - spare - 1 - 100, false},
      {1024, 16, 0, 50, 248, 50, false},
      {1024, 16, 0, 5000, 248, 1024 - 16 - spare - 1 - 248, true},  // lowered to what is left
      {64, 16, 1000, 0, 64 - 16 - spare - 2, 1, true},              // one connection at least
      {35, 16, 0, 0, 1, 1, false},                                  // the least that works
  };
  for (const Case& c : cases) {
    trqlogd::Settings s;
    // The bounds are set directly, without Parse, and 0 again stands for a bound that was not
    // given.
    s.max_open_files = c.open_files_setting;
    s.max_connections = c.connections_setting;
    trqlogd::DescriptorPlan plan;
    std::string error;
    std::string shown = std::to_string(c.limit) + " " + std::to_string(c.open_files_setting) + " " +
                        std::to_string(c.connections_setting);
    ASSERT_TRUE(trqlogd::PlanDescriptors(c.limit, c.in_use, s, &plan, &error)) << shown << ": " << error;
    EXPECT_EQ(plan.open_files, c.open_files) << shown;
    EXPECT_EQ(plan.connections, c.connections) << shown;
    // Everything has to fit under the limit, the 1 being the file held by the flush. The first row
    // uses it up exactly: 248 + 1 + 743 + 16 + 16 = 1024; the row with 50 connections stays well
    // below.
    EXPECT_EQ(plan.open_files + 1 + plan.connections + spare + c.in_use <= c.limit, true) << shown;
    EXPECT_EQ(!plan.note.empty(), c.noted) << shown << ": " << plan.note;
  }
  trqlogd::Settings s;
  trqlogd::DescriptorPlan plan;
  std::string error;
  // One less than the smallest limit in the table: 34 - 16 - 16 leaves 2 descriptors, while a log
  // file, the flush's file and a connection need 3. The plan is refused instead of going below one
  // of each.
  EXPECT_FALSE(trqlogd::PlanDescriptors(34, 16, s, &plan, &error));
  EXPECT_EQ(error, "the descriptor limit 34 leaves no room for log files and connections (16 in use, 16 kept spare)");
}

TEST(SettingsTest, ConfigFileWithOptionsWinning) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "# settings\nproduct = ABC\n\nkeep-files = 7\nmax-file-size = 1K\n");
  trqlogd::Settings s;
  std::string error;
  // The option stands before --config and still wins over the file's 7, so the file must not
  // overwrite what the command line has set.
  ASSERT_EQ(Parse({"--keep-files=2", "--config", path}, &s, &error), ParseResult::kRun) << error;
  EXPECT_EQ(s.product, "ABC");
  EXPECT_EQ(s.keep_files, 2u);
  EXPECT_EQ(s.max_file_size, 1024u);

  WriteFile(path, "product ABC\n");
  EXPECT_EQ(Parse({"--config", path}, &s, &error), ParseResult::kError);
  EXPECT_NE(error.find(":1:"), std::string::npos) << error;
}

// Each wrong file is refused whole, named with the line that is wrong, at
// the start as at a reload (both read it the same way).
TEST(SettingsTest, ConfigFileErrorsNameTheirLine) {
  TempDir temp;
  const std::string path = temp.native() + "/trqlogd.conf";
  struct Case {
    const char* file;
    std::string error;  // what the error begins with after "PATH:"
  } cases[] = {
      {"product ABC\n", "1: expected name = value"},
      {"# comment\n\nkeep-files = 3\nkeep-files = x\n", "4: keep-files: expected a number of files"},
      {"max-file-size = 1K\r\nflush-interval = 0\r\n", "2: flush-interval: expected milliseconds above 0"},
      {"threads = 2\nthreads = 65\n", "2: threads: expected a number of threads from 1 to 64"},
      {" = 3\n", "1: unknown setting ''"},
      {"config = other.conf\n", "1: unknown setting 'config'"},
      {"stats = 1\n", "1: unknown setting 'stats'"},
      {"keep-files = 3\nforward = udp://h:1\n", "2: forward: "},
      {"forward-grace = -1\n", "1: forward-grace: expected seconds"},
      {"keep-files = 3\nproduct =\n", "2: product: the product key must not be empty"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.file);
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse({"--config", path}, &s, &error), ParseResult::kError) << c.file;
    // Compares only the start of the message, path, colon and expected text, so the table need not
    // repeat the full wording. The 1 is for the colon. A message shorter than that compares
    // unequal and fails.
    EXPECT_EQ(error.compare(0, path.size() + 1 + c.error.size(), path + ":" + c.error), 0)
        << c.file << " gave: " << error;
  }
  // A file that is there but cannot be read is refused too, never taken
  // as empty.
  trqlogd::Settings s;
  std::string error;
  // The path given is the temporary directory itself, which exists but has no contents to read as
  // a file.
  EXPECT_EQ(Parse({"--config", temp.native()}, &s, &error), ParseResult::kError);
  EXPECT_NE(error.find("cannot read the configuration file " + temp.native()), std::string::npos) << error;
  EXPECT_EQ(Parse({"--config", path + ".missing"}, &s, &error), ParseResult::kError);
  EXPECT_NE(error.find("cannot read the configuration file " + path + ".missing"), std::string::npos) << error;
}

// What a reload says and keeps: the settings given in the file and on the
// command line before and after, compared by the text that counts.
TEST(SettingsTest, ReloadPlanSaysWhatChangesAndKeepsWhatNeedsARestart) {
  TempDir temp;
  const std::string path = temp.native() + "/trqlogd.conf";
  // Each row is a file before and after the edit, with the command line the same for both. A
  // setting absent from both places is shown as (default). Collectors are compared as a set:
  // swapping two forward lines is no change, while a replaced one is listed as added with + and
  // removed with -, additions first.
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> options;  // after --config
    // A setting appears in one list or the other: changes take effect with the reload,
    // need_restart only after a restart. One reload can fill both, as in the row where keep-files
    // changes along with product and threads.
    std::vector<std::string> changes, need_restart;
  } cases[] = {
      {"keep-files = 5\n", "keep-files = 5\n", {}, {}, {}},
      {"keep-files = 5\n", "keep-files = 3\n", {}, {"keep-files 5 -> 3"}, {}},
      {"", "keep-files = 3\nclose-idle = 5\n", {}, {"close-idle (default) -> 5", "keep-files (default) -> 3"}, {}},
      {"max-file-size = 1M\n", "", {}, {"max-file-size 1M -> (default)"}, {}},
      // The command line wins: its value does not change.
      {"keep-files = 5\n", "keep-files = 3\n", {"--keep-files=7"}, {}, {}},
      {"forward = tcp://a:1\nforward = tcp://b:2\n", "forward = tcp://c:3\nforward = tcp://a:1\n", {},
       {"forward +tcp://c:3, -tcp://b:2"}, {}},
      {"forward = tcp://a:1\nforward = tcp://b:2\n", "forward = tcp://b:2\nforward = tcp://a:1\n", {}, {}, {}},
      {"threads = 2\nproduct = A\n", "threads = 3\nproduct = B\nkeep-files = 1\n", {},
       {"keep-files (default) -> 1"}, {"product A -> B", "threads 2 -> 3"}},
      {"state-dir = /s1\nfallback-dir = /f1\n", "state-dir = /s2\nfallback-dir = /f1\n", {}, {},
       {"state-dir /s1 -> /s2"}},
  };
  for (const Case& c : cases) {
    const std::string shown = std::string(c.before) + " then " + c.after;
    std::vector<std::string> args = {"--config", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Both are parsed from the same path, so the file has to be rewritten between the two calls;
    // running stands for the settings in force and fresh for what the edited file now says.
    trqlogd::Settings running, fresh;
    std::string error;
    WriteFile(path, c.before);
    ASSERT_EQ(Parse(args, &running, &error), ParseResult::kRun) << shown << ": " << error;
    WriteFile(path, c.after);
    ASSERT_EQ(Parse(args, &fresh, &error), ParseResult::kRun) << shown << ": " << error;
    const trqlogd::ReloadPlan plan = trqlogd::PlanReload(running, fresh);
    EXPECT_EQ(plan.changes, c.changes) << shown;
    EXPECT_EQ(plan.need_restart, c.need_restart) << shown;
    // What needs a restart keeps its running value; the rest is the fresh one.
    EXPECT_EQ(plan.next.product, running.product) << shown;
    // In the row that goes from 2 threads to 3, next must still hold 2, although fresh holds 3.
    EXPECT_EQ(plan.next.threads, running.threads) << shown;
    EXPECT_EQ(plan.next.fallback_dir, running.fallback_dir) << shown;
    EXPECT_EQ(plan.next.forwarding.state_dir, running.forwarding.state_dir) << shown;
    EXPECT_EQ(plan.next.keep_files, fresh.keep_files) << shown;
    EXPECT_EQ(plan.next.forwarding.collectors, fresh.forwarding.collectors) << shown;
    // A second reload of the same file changes nothing and warns of nothing.
    const trqlogd::ReloadPlan again = trqlogd::PlanReload(plan.next, fresh);
    EXPECT_TRUE(again.changes.empty()) << shown << ": " << trqlogd::DescribeChanges(again.changes);
    // Settings that need a restart are listed again, because next still carries the running value:
    // after product A -> B the second plan compares A with B once more. The applied changes are
    // gone, since next already has them.
    EXPECT_EQ(again.need_restart, c.need_restart) << shown;
  }
  // An empty list gives a sentence of its own instead of an empty string; otherwise the entries
  // are joined with a comma and a space, in the order given.
  EXPECT_EQ(trqlogd::DescribeChanges({}), "nothing changed");
  EXPECT_EQ(trqlogd::DescribeChanges({"a 1 -> 2", "forward +x"}), "a 1 -> 2, forward +x");
}

}  // namespace
}  // namespace trqlogd_test
