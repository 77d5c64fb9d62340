// The options parser of the tools and the service (common/command_line.h)
// with reg.exe's spelling of short options, as trqreg reads its command
// line: what each command line gives, and how a bad one is named. The same
// cases run in both builds, as glibc's and MinGW-w64's getopt_long differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command_line.h"

namespace {

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The command line read by trqreg's options ("v:t:d:sfh"), as
// "v=NAME s | operand operand", or the message of the first bad option.
std::string Read(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "trqreg");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  trq_tools::OptionParser parser(argc, argv.data(), "v:t:d:sfh", kLongOptions);
  parser.AcceptSlashOptions();
  std::string read;
  const char* value = nullptr;
  for (int id; (id = parser.Next(&value)) != trq_tools::OptionParser::kEnd;) {
    if (id == trq_tools::OptionParser::kBad) return parser.error();
    if (!read.empty()) read += " ";
    read += static_cast<char>(id);
    if (value != nullptr) read += std::string("=") + value;
  }
  read += read.empty() ? "|" : " |";
  for (int i = parser.operand_index(); i < argc; ++i) read += std::string(" ") + parser.argv()[i];
  return read;
}

struct Case {
  std::vector<std::string> arguments;
  std::string read;
};

TEST(SlashOptionsTest, ReadAsTheirLetterValuesAsTheyAre) {
  const Case cases[] = {
      {{"query", "KEY", "/v", "NAME"}, "v=NAME | query KEY"},
      {{"query", "KEY", "/V", "NAME", "/S"}, "v=NAME s | query KEY"},
      {{"query", "KEY", "-V", "NAME", "-s"}, "v=NAME s | query KEY"},
      {{"add", "KEY", "/v", "N", "/t", "REG_SZ", "/d", "DATA", "/f"}, "v=N t=REG_SZ d=DATA f | add KEY"},
      // A value that looks like an option is the option's value still.
      {{"add", "KEY", "/d", "/S"}, "d=/S | add KEY"},
      {{"add", "KEY", "/d", "-v"}, "d=-v | add KEY"},
      {{"add", "KEY", "-sv", "/F"}, "s v=/F | add KEY"},
      // What is no option letter of the program is an operand, as is all
      // after "--".
      {{"export", "KEY", "/tmp/k.reg"}, "| export KEY /tmp/k.reg"},
      {{"query", "KEY", "/x"}, "| query KEY /x"},
      {{"query", "/?"}, "| query /?"},
      {{"import", "-"}, "| import -"},
      {{"query", "--", "/s", "-v"}, "| query /s -v"},
      {{"--help"}, "h |"},
      {{"/h"}, "h |"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += " " + a;
    EXPECT_EQ(Read(c.arguments), c.read) << "trqreg" << line;
  }
}

TEST(SlashOptionsTest, BadOptionsNamedAsTyped) {
  const Case cases[] = {
      {{"add", "KEY", "/v"}, "option '/v' needs a value"},
      {{"add", "KEY", "/V"}, "option '/V' needs a value"},
      {{"add", "KEY", "-V"}, "option '-V' needs a value"},
      {{"add", "KEY", "-v"}, "option '-v' needs a value"},
      {{"add", "KEY", "/s", "/d"}, "option '/d' needs a value"},
      {{"query", "-q"}, "unknown option '-q'"},
      {{"query", "--bogus"}, "unknown option '--bogus'"},
      {{"query", "--help=1"}, "option '--help' takes no value"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += " " + a;
    EXPECT_EQ(Read(c.arguments), c.read) << "trqreg" << line;
  }
}

}  // namespace
