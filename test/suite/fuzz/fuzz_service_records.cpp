// The service's handling of a connection's bytes: framing, the log-name
// check, the decoding of each record's request and the storing of its lines
// in real files. The first byte gives the size of the pieces the stream
// arrives in (as recv would hand them over); the rest is the stream.
//
// Each input starts with an empty directory tree of its own and leaves
// nothing behind, so the files stay small (the input is at most a few
// records) and no input depends on an earlier one. Beside the sanitizers,
// the target aborts when an accepted log name would leave the logs'
// directory or a stored line could be read as more than one record.
#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "framing.h"
#include "log_files.h"
#include "log_name.h"
#include "log_record.h"
#include "settings.h"
#include "stats.h"

namespace {

// Any fixed time: the date in the file names does not matter here.
constexpr time_t kNow = 1700000000;

std::string g_root;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void RemoveRoot() {
  if (!g_root.empty()) RemoveTree(g_root);
}

void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_service_records: %s: \"%s\"\n", what, detail.c_str());
  abort();
}

// An accepted name must stay one component inside the logs' directory.
void CheckPathComponent(const std::string& component) {
  if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos ||
      component.find('\0') != std::string::npos) {
    Fail("accepted log name leaves its directory", component);
  }
}

// A stored line ends in CR LF, holds no LF without a CR before it, and no
// line of it but the first begins with a digit (which the reader would take
// for a record of its own).
void CheckStoredLine(const std::string& stored) {
  if (stored.size() < 2 || stored.compare(stored.size() - 2, 2, "\r\n") != 0) Fail("stored line not ended", stored);
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '\n') continue;
    if (i == 0 || stored[i - 1] != '\r') Fail("bare line feed stored", stored);
    if (i + 1 < stored.size() && stored[i + 1] >= '0' && stored[i + 1] <= '9') Fail("forged record", stored);
  }
}

void HandleRecord(trqlogd::LogFiles& files, trqlogd::Stats& stats, const uint8_t* record) {
  namespace rec = trq::record;
  const char* name = reinterpret_cast<const char*>(record + rec::kLogNameOffset);
  size_t name_length = rec::FieldLength(record + rec::kLogNameOffset, rec::kLogNameSize);
  trqlogd::Refusal why;
  if (!trqlogd::CheckLogName(name, name_length, &why)) {
    stats.Refuse(why);
    return;
  }
  std::string log(name, name_length);
  CheckPathComponent(trqlogd::LogNameForPath(log));
  const char* text1 = reinterpret_cast<const char*>(record + rec::kText1Offset);
  size_t text1_length = rec::FieldLength(record + rec::kText1Offset, rec::kTextSize);
  switch (rec::GetU16(record + rec::kRequestOffset)) {
    case rec::kPutLine: {
      std::string stored;
      trqlogd::AppendStoredLine(text1, text1_length, &stored);
      CheckStoredLine(stored);
      files.PutLine(log, text1, text1_length);
      break;
    }
    case rec::kDelete: files.Delete(log, text1, text1_length); break;
    case rec::kReplace:
      files.Replace(log, text1, text1_length, reinterpret_cast<const char*>(record + rec::kText2Offset),
                    rec::FieldLength(record + rec::kText2Offset, rec::kTextSize));
      break;
    default: stats.Dropped(trqlogd::Drop::kUnknownRequest); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/fuzz_service_records.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  g_root = pattern;
  atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + static_cast<size_t>(data[0]) * 16;  // 1 to 4081 bytes
  ++data;
  --size;

  const std::string run = g_root + "/run";
  trqlogd::Settings settings;
  settings.fallback_dir = run + "/fallback";
  settings.max_file_size = 8 * 1024;  // a few records start a second file
  settings.keep_files = 2;            // and retention removes the oldest
  trqlogd::Stats stats;
  {
    trqlogd::LogFiles files(settings, stats, [&](const std::string& log, std::string* dir, std::string*) {
      *dir = run + "/logs/" + trqlogd::LogNameForPath(log);
      return true;
    });
    files.SetTime(kNow);
    trqlogd::RecordFramer framer;
    for (size_t at = 0; at < size; at += piece) {
      size_t n = size - at < piece ? size - at : piece;
      if (framer.Feed(data + at, n, [&](const uint8_t* record) { HandleRecord(files, stats, record); }) ==
          trqlogd::RecordFramer::Result::kBadLength) {
        break;
      }
    }
    files.WriteAll();
  }
  RemoveTree(run);
  return 0;
}
