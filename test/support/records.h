// Log records built byte by byte, as the library sends them.
#ifndef TRQ_TEST_SUPPORT_RECORDS_H_
#define TRQ_TEST_SUPPORT_RECORDS_H_

#include <string.h>

#include <string>
#include <vector>

#include "log_record.h"

namespace trqlogd_test {

using Bytes = std::vector<uint8_t>;

// A record with the given fields; each text is cut to its field and
// terminated inside it unless `terminate` is false.
inline Bytes MakeRecord(const std::string& log, const std::string& text1, uint16_t request = trq::record::kPutLine,
                        const std::string& text2 = "", const std::string& init = "TESTAPP") {
  namespace rec = trq::record;
  Bytes r(rec::kSize, 0);
  rec::PutU16(&r[rec::kLengthOffset], static_cast<uint16_t>(rec::kSize));
  auto put = [&](size_t offset, size_t size, const std::string& text) {
    memcpy(&r[offset], text.data(), text.size() < size ? text.size() : size);
  };
  put(rec::kInitNameOffset, rec::kInitNameSize - 1, init);
  put(rec::kLogNameOffset, rec::kLogNameSize, log);
  put(rec::kText1Offset, rec::kTextSize, text1);
  rec::PutU16(&r[rec::kRequestOffset], request);
  put(rec::kText2Offset, rec::kTextSize, text2);
  return r;
}

inline void Append(Bytes* stream, const Bytes& record) { stream->insert(stream->end(), record.begin(), record.end()); }

}  // namespace trqlogd_test

#endif  // TRQ_TEST_SUPPORT_RECORDS_H_
