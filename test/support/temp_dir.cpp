/*
 * Creates a randomly named directory, passes whole files in and out of it, and removes the tree
 * when the object dies. The state is path_: the constructor leaves it empty when no directory
 * could be made, and the destructor then does nothing. Before removal, rights are handed back from
 * the top down. The free file helpers take any path and report no errors.
 */
#include "temp_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace trq_test {
namespace {

// Gives every directory of the tree back to its owner, so that the tree can
// be removed after a test took rights away.
void RestoreRights(const fs::path& dir) {
  std::error_code ignored;
  // Added before the listing below, since a directory without read and search rights cannot be
  // walked.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
    // is_directory follows links, so links are ruled out separately; otherwise rights would change
    // outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) RestoreRights(it->path());
  }
}

}  // namespace

Text PathText(const fs::path& path) {
#if defined(_WIN32)
  return path.wstring();
#else
  return path.u16string();
#endif
}

TempDir::TempDir() {
  std::random_device random;
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = fs::temp_directory_path() / ("trq-" + std::to_string(random()) + std::to_string(random()));
    // False when the directory already exists, so one made by somebody else is not adopted;
    // another pair of numbers is tried, up to 100 times.
    if (fs::create_directory(path_, error)) return;
  }
  path_.clear();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  RestoreRights(path_);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Text TempDir::dir() const { return PathText(path_) + static_cast<Char>(fs::path::preferred_separator); }

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  WriteFile((path_ / name).string(), bytes);
}

std::string TempDir::Read(const std::string& name) const { return ReadFile((path_ / name).string()); }

void TempDir::MakeDir(const std::string& name) const { fs::create_directories(path_ / name); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trq_test
