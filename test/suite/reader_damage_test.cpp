// A small log file cut at every length and with bits flipped all over it:
// the reader never crashes or hangs, and gives exactly the records that the
// damaged bytes hold (the intact lines unchanged).
#include "reader_oracle.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

using trq_test::TempDir;

const std::string& SmallLog() {
  static const std::string bytes =
      trq_test::RecordText(1522891484, "first") + "\r\n" +
      "2018/04/05 10:24:45 +09:00,ERROR,0x27000107,open failed,/opt/app:42:LogRead.cpp:1261,0x0010:LogRead.cpp:1261:\"MapLogFile\"\r\n" +
      "not a record: no digit first\r\n" + trq_test::RecordText(1522891486, "lone\rCR and lone\nLF inside") + "\r\n" +
      "\r\n" + trq_test::RecordText(1522891487, "\"quoted, with comma\"") + "\r\n" +
      "2018/04/05 10:24:48.123 +09:00,HISTORY,a,b,c,d,e,f,g,h,i,j\r\n" +
      trq_test::RecordText(1522891489, "last, no line end");
  return bytes;
}

constexpr char kFile[] = "ALM1-20180405.log";

TEST(ReaderDamage, EveryPrefixGivesItsWholeLines) {
  TempDir dir;
  const std::string& log = SmallLog();
  size_t checked = 0;
  for (size_t n = 0; n <= log.size(); ++n) {
    std::string prefix = log.substr(0, n);
    dir.Write(kFile, prefix);
    std::vector<std::string> model = ModelRecords(prefix);
    ExpectRecords(WalkLog(dir.dir(), "ALM", model.size() + 2), model, "prefix of " + std::to_string(n));
    ++checked;
    if (HasFailure()) break;
  }
  Figure("reader_prefixes_checked", static_cast<double>(checked), "files");
}

TEST(ReaderDamage, BitFlipsChangeOnlyTheirLine) {
  TempDir dir;
  const std::string& log = SmallLog();
  // The short form flips one bit of every byte, in turn; the long form all
  // eight.
  const int bitsPerByte = ShortOrLong(1, 8);
  size_t checked = 0;
  for (size_t at = 0; at < log.size(); ++at) {
    for (int k = 0; k < bitsPerByte; ++k) {
      int bit = bitsPerByte == 8 ? k : static_cast<int>(at % 8);
      std::string damaged = log;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      dir.Write(kFile, damaged);
      std::vector<std::string> model = ModelRecords(damaged);
      ExpectRecords(WalkLog(dir.dir(), "ALM", model.size() + 2), model,
                    "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
      ++checked;
      if (HasFailure()) return;
    }
  }
  Figure("reader_bit_flips_checked", static_cast<double>(checked), "files");
}

}  // namespace
}  // namespace trq_suite
