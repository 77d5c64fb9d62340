// Framing: records come out whole and in order however the stream is cut.
#include "framing.h"

#include <gtest/gtest.h>

#include "records.h"

namespace trqlogd_test {
namespace {

using trqlogd::RecordFramer;

// Three records that differ in log name, text and kind, so a lost, repeated or swapped one shows
// in a byte comparison. The second text is 1023 characters with no line feed.
Bytes ThreeRecords() {
  Bytes stream;
  Append(&stream, MakeRecord("ALM", "1 first\n"));
  Append(&stream, MakeRecord("ALM", std::string(1023, 'x')));
  Append(&stream, MakeRecord("B", "3 third\n", trq::record::kDelete));
  return stream;
}

// Feeds the stream in pieces that end at the given cut points and returns
// the records seen.
std::vector<Bytes> Frame(const Bytes& stream, const std::vector<size_t>& cuts, RecordFramer::Result* last) {
  RecordFramer framer;
  std::vector<Bytes> seen;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the stream closes the last piece, so callers list inner cuts only; no cuts means
  // one Feed of everything.
  ends.push_back(stream.size());
  *last = RecordFramer::Result::kOk;
  for (size_t end : ends) {
    *last = framer.Feed(stream.data() + from, end - from,
                        [&](const uint8_t* r) { seen.emplace_back(r, r + trq::record::kSize); });
    from = end;
    // Stopping here keeps the failure in *last; a further Feed would overwrite it.
    if (*last != RecordFramer::Result::kOk) break;
  }
  return seen;
}

TEST(FramingTest, SplitAtEveryByteBoundaryGivesTheSameRecords) {
  Bytes stream = ThreeRecords();
  // Both ends are included: cut 0 makes the first Feed empty and a cut at stream.size() the last
  // one, and neither may fail or lose a record.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    RecordFramer::Result result;
    std::vector<Bytes> seen = Frame(stream, {cut}, &result);
    ASSERT_EQ(result, RecordFramer::Result::kOk) << "cut at " << cut;
    ASSERT_EQ(seen.size(), 3u) << "cut at " << cut;
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(std::equal(seen[i].begin(), seen[i].end(), stream.begin() + i * trq::record::kSize))
          << "record " << i << ", cut at " << cut;
    }
  }
}

TEST(FramingTest, OneByteAtATime) {
  Bytes stream = ThreeRecords();
  std::vector<size_t> cuts;
  // Starts at 1 and leaves out stream.size(), which Frame adds, so every Feed gets exactly one
  // byte.
  for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  RecordFramer::Result result;
  std::vector<Bytes> seen = Frame(stream, cuts, &result);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::equal(seen[2].begin(), seen[2].end(), stream.begin() + 2 * trq::record::kSize));
}

TEST(FramingTest, IncompleteRecordIsHeldBack) {
  Bytes stream = MakeRecord("ALM", "1\n");
  RecordFramer framer;
  int seen = 0;
  // 2083 is one byte short of a whole record, so all of it must stay pending; the single byte fed
  // below completes it.
  EXPECT_EQ(framer.Feed(stream.data(), 2083, [&](const uint8_t*) { ++seen; }), RecordFramer::Result::kOk);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(framer.pending(), 2083u);
  framer.Feed(stream.data() + 2083, 1, [&](const uint8_t*) { ++seen; });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(framer.pending(), 0u);
}

// A wrong length stops the framer at that record, whether its length bytes
// arrive together or one by one, and the records before it still count.
TEST(FramingTest, WrongLengthStopsAtThatRecord) {
  // The right length is 2084, or 0x0824: tried are both its neighbours, the two ends of the 16-bit
  // range, and 0x2408, which is 2084 with its bytes swapped.
  for (uint16_t length : {uint16_t{0}, uint16_t{2083}, uint16_t{2085}, uint16_t{0xFFFF}, uint16_t{0x2408}}) {
    Bytes stream = MakeRecord("ALM", "1 good\n");
    Bytes bad = MakeRecord("ALM", "2 bad\n");
    // Only the length at the start of the record is spoiled.
    trq::record::PutU16(bad.data(), length);
    Append(&stream, bad);
    // A good record after the bad one shows that the framer does not skip ahead and resume: with
    // no cuts, all three arrive in one Feed and only the first may come out.
    Append(&stream, MakeRecord("ALM", "3 never\n"));
    for (bool bytewise : {false, true}) {
      std::vector<size_t> cuts;
      if (bytewise) {
        for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
      }
      RecordFramer::Result result;
      std::vector<Bytes> seen = Frame(stream, cuts, &result);
      EXPECT_EQ(result, RecordFramer::Result::kBadLength) << length;
      EXPECT_EQ(seen.size(), 1u) << length;
    }
  }
}

}  // namespace
}  // namespace trqlogd_test
