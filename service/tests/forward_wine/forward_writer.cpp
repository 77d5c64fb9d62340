// A writer process of the Windows forwarding test: writes COUNT numbered
// EVENT lines (#WRITER:SEQ#) to the log FWD through the DLL, then ends.
//
//   trqlogd_forward_writer.exe WRITER COUNT
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "TRQCommon.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: trqlogd_forward_writer WRITER COUNT\n");
    return 2;
  }
  const int writer = atoi(argv[1]);
  const int count = atoi(argv[2]);
  if (TRQInitLog(trq_test::W("FWDW" + std::to_string(writer)).c_str(), 1) != 0) return 1;
  const trq_test::Text log = trq_test::W("FWD");
  for (int seq = 0; seq < count; ++seq) {
    const std::string marker = "#" + std::to_string(writer) + ":" + std::to_string(seq) + "#";
    _TRQPutEventLog(log.c_str(), trq_test::W(marker).c_str(), TRQ_TEXT("writer.cpp"), static_cast<unsigned>(seq % 1000),
                    0x10u + static_cast<unsigned>(writer), trq_test::W("detail \"quoted\" ]").c_str());
  }
  TRQEndLog();
  return 0;
}
