// Small log directories written by the reader's tests: a temporary
// directory, files of given bytes, records with given times.
#ifndef TRQ_TEST_LOG_READ_FIXTURE_H_
#define TRQ_TEST_LOG_READ_FIXTURE_H_

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "test_support.h"

namespace trq_test {

namespace fs = std::filesystem;

inline Text PathText(const fs::path& path) {
#if defined(_WIN32)
  return path.wstring();
#else
  return path.u16string();
#endif
}

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("trq-read-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The directory as the library takes it, with a trailing separator.
  Text dir() const { return PathText(path_) + static_cast<Char>(fs::path::preferred_separator); }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void MakeDir(const std::string& name) const { fs::create_directories(path_ / name); }

 private:
  fs::path path_;
};

// "2018/04/05 01:24:44 +00:00": the UTC time stamp of a time value.
inline std::string Stamp(long t) {
  time_t value = static_cast<time_t>(t);
  struct tm utc;
#if defined(_WIN32)
  gmtime_s(&utc, &value);
#else
  gmtime_r(&value, &utc);
#endif
  char text[80];
  snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d +00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// An EVENT-like record of time t with a tag: "<stamp>,EVENT,<tag>".
inline std::string RecordText(long t, const std::string& tag) { return Stamp(t) + ",EVENT," + tag; }

// The lines, each ended in CR LF.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

}  // namespace trq_test

#endif  // TRQ_TEST_LOG_READ_FIXTURE_H_
