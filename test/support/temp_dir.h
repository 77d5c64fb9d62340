// A fresh temporary directory for a test, removed with everything in it at
// the end, and the few file helpers the tests use on it.
#ifndef TRQ_TEST_SUPPORT_TEMP_DIR_H_
#define TRQ_TEST_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace trq_test {

namespace fs = std::filesystem;

// The path as the library takes it (UTF-16).
Text PathText(const fs::path& path);

class TempDir {
 public:
  // Below the system's temporary directory (TMPDIR off Windows), named
  // "trq-<random>".
  TempDir();
  // Removes the tree, directories that a test made read-only included.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The path as a narrow string, for code that joins names with "/".
  std::string native() const { return path_.string(); }
  // The directory as the library takes it, with a trailing separator.
  Text dir() const;

  // A file below the directory with exactly these bytes.
  void Write(const std::string& name, const std::string& bytes) const;
  // The bytes of a file below the directory ("" when it cannot be read).
  std::string Read(const std::string& name) const;
  void MakeDir(const std::string& name) const;

 private:
  fs::path path_;
};

// The bytes of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes a file with exactly these bytes.
void WriteFile(const std::string& path, const std::string& content);
// The names in a directory, sorted (none when it cannot be read).
std::vector<std::string> ListDir(const std::string& path);

}  // namespace trq_test

// The log service's tests name the same helpers in their own namespace.
namespace trqlogd_test {
using trq_test::ListDir;
using trq_test::ReadFile;
using trq_test::TempDir;
using trq_test::WriteFile;
}  // namespace trqlogd_test

#endif  // TRQ_TEST_SUPPORT_TEMP_DIR_H_
