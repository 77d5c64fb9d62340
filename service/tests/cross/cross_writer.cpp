// The Windows side of the cross test: run under Wine, the win32 DLL writes
// one EVENT line through the Linux trqlogd. Registers KTESvorlog in Wine's
// services file for its own run (and puts the file back).
//
//   trqlogd_cross_writer.exe REGISTERED_PORT MARKER
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "TRQCommon.h"
#include "service_registration.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: trqlogd_cross_writer REGISTERED_PORT MARKER\n");
    return 2;
  }
  trq_test::ServiceEntry entry(static_cast<uint16_t>(atoi(argv[1])));
  unsigned int rc = TRQInitLog(trq_test::W("CROSS").c_str(), 1);
  if (rc != 0) {
    fprintf(stderr, "trqlogd_cross_writer: TRQInitLog failed: %u\n", rc);
    return 1;
  }
  _TRQPutEventLog(trq_test::W("XLOG").c_str(), trq_test::W(argv[2]).c_str(), trq_test::W("cross_writer.cpp").c_str(), 7,
                  0x42, trq_test::W("from \"wine\"").c_str());
  _TRQPutEventLog(trq_test::W("XLOG").c_str(), trq_test::W("second\nline").c_str(),
                  trq_test::W("cross_writer.cpp").c_str(), 8, 0, nullptr);
  TRQEndLog();
  return 0;
}
