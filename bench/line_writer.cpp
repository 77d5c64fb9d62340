// The writer process of bench/logd_vs_rsyslog.sh: sends the same log lines
// over loopback TCP either as the library's 2084-byte records (to trqlogd)
// or as plain line-feed-terminated lines (to rsyslog's TCP input), one send
// per line as the library does, with Nagle's algorithm left on.
//
//   line_writer record PORT WRITER LINES   records, log name BENCH
//   line_writer line PORT WRITER LINES     lines ending in a line feed
//   line_writer setup-registry TOP          TOP of TESVOR in $TRQ_REGISTRY
//
// Every line has the same length (the numbers are zero-padded), so the
// script can tell from the file sizes when everything has arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TRQCommon.h"
#include "log_record.h"

namespace {

// A line as the EVENT writer makes it.
int FormatLine(char* out, size_t size, unsigned writer, unsigned long seq) {
  return snprintf(out, size,
                  "2024/03/10 12:00:00 +09:00,EVENT,0x00000001,bench line,/opt/app/bin/writer:%05u:bench:42,"
                  "\"writer %03u line %09lu\"\n",
                  writer + 1000, writer, seq);
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "setup-registry") == 0) {
    return TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Wide("TESVOR").c_str(), Wide("COMMON").c_str(), nullptr,
                                      Wide("TOP").c_str(), Wide(argv[2]).c_str(), 1) == 0
               ? 0
               : 1;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: line_writer record|line PORT WRITER LINES | setup-registry TOP\n");
    return 2;
  }
  bool records = strcmp(argv[1], "record") == 0;
  int port = atoi(argv[2]);
  unsigned writer = static_cast<unsigned>(atoi(argv[3]));
  unsigned long lines = strtoul(argv[4], nullptr, 10);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("line_writer: connect");
    return 1;
  }
  namespace rec = trq::record;
  uint8_t record[rec::kSize];
  memset(record, 0, sizeof record);
  rec::PutU16(record + rec::kLengthOffset, static_cast<uint16_t>(rec::kSize));
  memcpy(record + rec::kInitNameOffset, "BENCHAPP", 8);
  memcpy(record + rec::kLogNameOffset, "BENCH", 5);
  char line[512];
  for (unsigned long seq = 0; seq < lines; ++seq) {
    bool ok;
    if (records) {
      FormatLine(reinterpret_cast<char*>(record + rec::kText1Offset), rec::kTextSize, writer, seq);
      ok = SendAll(fd, record, sizeof record);
    } else {
      int n = FormatLine(line, sizeof line, writer, seq);
      ok = SendAll(fd, line, static_cast<size_t>(n));
    }
    if (!ok) {
      perror("line_writer: send");
      return 1;
    }
  }
  close(fd);
  return 0;
}
