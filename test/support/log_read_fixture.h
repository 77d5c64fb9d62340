// Small log directories written by the reader's tests (in a TempDir):
// records with given times and the lines of a file.
#ifndef TRQ_TEST_SUPPORT_LOG_READ_FIXTURE_H_
#define TRQ_TEST_SUPPORT_LOG_READ_FIXTURE_H_

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "temp_dir.h"
#include "test_support.h"

namespace trq_test {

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

#endif  // TRQ_TEST_SUPPORT_LOG_READ_FIXTURE_H_
