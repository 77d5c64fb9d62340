// A writer for the service tests under Wine: sends COUNT numbered lines
// ("#<writer>:<seq>#") to LOG through the DLL, then says so by making
// SENT_FILE and keeps its connection open until RELEASE_FILE exists, so
// that the service is stopped while the writer is still connected and
// part of what it sent may still wait in the socket.
//
//   trqlogd_held_writer.exe LOG WRITER COUNT SENT_FILE RELEASE_FILE
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "TRQCommon.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: trqlogd_held_writer LOG WRITER COUNT SENT_FILE RELEASE_FILE\n");
    return 2;
  }
  const std::string log = argv[1];
  const int writer = atoi(argv[2]);
  const int count = atoi(argv[3]);
  unsigned int rc = TRQInitLog(trq_test::W("HELD").c_str(), 1);
  if (rc != 0) {
    fprintf(stderr, "trqlogd_held_writer: TRQInitLog failed: %u\n", rc);
    return 1;
  }
  for (int seq = 0; seq < count; ++seq) {
    char text[64];
    snprintf(text, sizeof text, "#%d:%d#", writer, seq);
    _TRQPutEventLog(trq_test::W(log.c_str()).c_str(), trq_test::W(text).c_str(), trq_test::W("held_writer.cpp").c_str(),
                    1, 0, nullptr);
  }
  FILE* sent = fopen(argv[4], "w");
  if (sent != nullptr) fclose(sent);
  while (GetFileAttributesA(argv[5]) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  TRQEndLog();
  return 0;
}
