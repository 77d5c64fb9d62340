// Writes the starting corpus of fuzz_service_records into the directory it
// is given: a few whole records of every request, so that the fuzzer starts
// from streams the framer accepts rather than having to find the length word
// and 2,084 bytes on its own.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_record.h"

namespace {

namespace rec = trq::record;

std::vector<uint8_t> Record(const char* log, const char* text1, uint16_t request, const char* text2) {
  std::vector<uint8_t> r(rec::kSize, 0);
  rec::PutU16(r.data() + rec::kLengthOffset, static_cast<uint16_t>(rec::kSize));
  memcpy(r.data() + rec::kInitNameOffset, "FUZZ", 4);
  memcpy(r.data() + rec::kLogNameOffset, log, strlen(log));
  memcpy(r.data() + rec::kText1Offset, text1, strlen(text1));
  rec::PutU16(r.data() + rec::kRequestOffset, request);
  memcpy(r.data() + rec::kText2Offset, text2, strlen(text2));
  return r;
}

bool Write(const std::string& path, uint8_t piece, const std::vector<std::vector<uint8_t>>& records) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fputc(piece, f) != EOF;
  for (const auto& r : records) ok = ok && fwrite(r.data(), 1, r.size(), f) == r.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_service_records_seeds DIRECTORY\n");
    return 2;
  }
  std::string dir = argv[1];
  auto put = Record("ALM", "12:00:00 first\nsecond\r\n3 third", rec::kPutLine, "");
  auto del = Record("ALM", "second", rec::kDelete, "");
  auto rep = Record("ALM", "first", rec::kReplace, "1st\n2nd");
  auto bad_name = Record("../x", "line", rec::kPutLine, "");
  auto bad_length = put;
  rec::PutU16(bad_length.data() + rec::kLengthOffset, 2083);
  bool ok = Write(dir + "/put", 255, {put}) && Write(dir + "/put-delete-replace", 0, {put, del, rep}) &&
            Write(dir + "/bad-name", 7, {bad_name, put}) && Write(dir + "/bad-length", 255, {put, bad_length});
  if (!ok) perror(dir.c_str());
  return ok ? 0 : 1;
}
