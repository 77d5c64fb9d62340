// The installer's services-file entry: added only where the file lacks one,
// removed only where it is the installer's own line, and add then remove
// gives back the bytes that were there.
#include "services_file_edit.h"

#include <gtest/gtest.h>

#include <string>

namespace trqlogd {
namespace {

// Runs tables of services-file texts, held in memory, through AddServicesEntry and
// RemoveServicesEntry, and compares both the returned text and the flag that tells whether
// anything changed. The expected texts are built from this one line, so the tables hold whatever
// follows the port in it.
const std::string kLine = InstalledServicesLine();

TEST(ServicesEntry, TheLineRegistersTheLogServiceOverTcp) {
  EXPECT_TRUE(HasServicesEntry(kLine, "KTESvorlog", "tcp"));
  // rfind from position 0 can match only at the start, so this is a prefix test; the trailing
  // space demands a separator after the protocol.
  EXPECT_EQ(kLine.rfind("KTESvorlog 5000/tcp ", 0), 0u) << kLine;
}

// Has no flag field, because each row expects the line to be added.
struct AddCase {
  const char* what;
  std::string before;
  std::string after;  // of the add
};

// An unterminated last line stays unterminated: "ssh 22/tcp" becomes "ssh 22/tcp\n" plus the line
// without an ending, so the removal must also take back the "\n" that the add put in between.
TEST(ServicesEntry, AddAppendsInTheFilesOwnLineEndingsAndRemoveGivesTheBytesBack) {
  const AddCase cases[] = {
      {"no file or an empty one", "", kLine + "\n"},
      {"LF lines", "echo 7/tcp\nssh 22/tcp\n", "echo 7/tcp\nssh 22/tcp\n" + kLine + "\n"},
      {"CRLF lines", "echo 7/tcp\r\nssh 22/tcp\r\n", "echo 7/tcp\r\nssh 22/tcp\r\n" + kLine + "\r\n"},
      {"last LF line without an ending", "echo 7/tcp\nssh 22/tcp", "echo 7/tcp\nssh 22/tcp\n" + kLine},
      {"last CRLF line without an ending", "echo 7/tcp\r\nssh 22/tcp", "echo 7/tcp\r\nssh 22/tcp\r\n" + kLine},
      {"one line without an ending", "ssh 22/tcp", "ssh 22/tcp\n" + kLine},
      {"the same service over udp only", "KTESvorlog 5000/udp\n", "KTESvorlog 5000/udp\n" + kLine + "\n"},
      {"the name only in a comment", "# KTESvorlog 5000/tcp\nfoo 5000/tcp # KTESvorlog\n",
       "# KTESvorlog 5000/tcp\nfoo 5000/tcp # KTESvorlog\n" + kLine + "\n"},
      {"a longer name", "KTESvorlogX 5000/tcp\n", "KTESvorlogX 5000/tcp\n" + kLine + "\n"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool added = false;
    const std::string after = AddServicesEntry(c.before, &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(after, c.after);
    bool removed = false;
    EXPECT_EQ(RemoveServicesEntry(after, &removed), c.before);
    EXPECT_TRUE(removed);
  }
}

// Name and protocol match in any case, an alias counts as the name, and the port does not matter.
TEST(ServicesEntry, APresentEntryWinsAndIsNeverRemoved) {
  const char* present[] = {
      "KTESvorlog 6000/tcp\n", "KTESvorlog\t5000/tcp\t\t# the product's own\r\n",
      "ktesvorlog 6000/TCP\n", "echo 7/tcp\nlogsvc 6000/tcp KTESvorlog   # by its alias\necho 7/udp\n",
      "KTESvorlog 5000/tcp",  // last line, no line ending
  };
  for (const std::string text : present) {
    SCOPED_TRACE(text);
    // Both flags start as the opposite of the expected value, so a call that leaves its flag unset
    // fails the test.
    bool added = true;
    EXPECT_EQ(AddServicesEntry(text, &added), text);
    EXPECT_FALSE(added);
    bool removed = true;
    EXPECT_EQ(RemoveServicesEntry(text, &removed), text);
    EXPECT_FALSE(removed);
  }
}

// The whole line must match: a leading space or a trailing " x" is enough to keep it.
TEST(ServicesEntry, RemoveTakesOnlyTheInstallersExactLine) {
  struct Case {
    const char* what;
    std::string before, after;
    bool removed;
  };
  const Case cases[] = {
      {"lines after it stay", "a 1/tcp\n" + kLine + "\nb 2/tcp\n", "a 1/tcp\nb 2/tcp\n", true},
      {"first line", kLine + "\r\nb 2/tcp\r\n", "b 2/tcp\r\n", true},
      {"an edited copy stays", "a 1/tcp\n" + kLine + " x\n", "a 1/tcp\n" + kLine + " x\n", false},
      {"indented stays", " " + kLine + "\n", " " + kLine + "\n", false},
      {"twice, both go", kLine + "\n" + kLine, "", true},
      {"nothing to remove", "a 1/tcp\n", "a 1/tcp\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool removed = !c.removed;
    EXPECT_EQ(RemoveServicesEntry(c.before, &removed), c.after);
    EXPECT_EQ(removed, c.removed);
  }
}

}  // namespace
}  // namespace trqlogd
