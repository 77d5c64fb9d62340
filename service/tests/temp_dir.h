// A temporary directory that is removed with everything in it.
#ifndef TRQLOGD_TESTS_TEMP_DIR_H_
#define TRQLOGD_TESTS_TEMP_DIR_H_

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trqlogd_test {

// Creates a fresh directory under TMPDIR, or under /tmp where that is unset or empty, and deletes
// the whole tree when the object is destroyed. The free functions set up and inspect files by
// path. They report no errors: a file that cannot be opened reads as an empty string, and such a
// directory lists as empty.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trqlogd-test-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    path_ = mkdtemp(buffer.data());
  }
  ~TempDir() { RemoveTree(path_); }
  const std::string& path() const { return path_; }

  static void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory is unlinked and its
        // target stays untouched.
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          // Listing and emptying a directory needs permissions on it that a test may have taken
          // away.
          chmod(child.c_str(), 0755);
          RemoveTree(child);
        } else {
          unlink(child.c_str());
        }
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Names in a directory (without . and ..), sorted.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trqlogd_test

#endif  // TRQLOGD_TESTS_TEMP_DIR_H_
