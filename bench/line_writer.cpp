// The writer process of bench/logd_vs_rsyslog.sh: sends numbered log lines
// over loopback TCP, one send per line, with Nagle's algorithm left on, in
// one of three ways:
//
//   line_writer library PORT WRITER LINES   _TRQPutEventLog, log BENCH (the
//                                            service's port comes from
//                                            $TRQ_SERVICES; PORT is unused)
//   line_writer record PORT WRITER LINES    hand-built 2084-byte records
//   line_writer line PORT WRITER LINES      lines ending in a line feed
//                                            (rsyslog's TCP input)
//   line_writer setup-registry TOP           TOP of TESVOR in $TRQ_REGISTRY
//
// Each writer connects, appends one byte to the file $READY_FILE, and waits
// for the end of its standard input before the first line, so that the
// script releases all writers at once. When done it prints "LINES BYTES":
// the lines sent and the bytes of their texts, each line with its line
// feed. Every line of one writer has the same length (the numbers are
// zero-padded), so the script can tell from the file sizes when everything
// has arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "TRQCommon.h"
#include "log_record.h"
#include "os/os.h"

namespace {

// A line as the EVENT writer makes it, for the hand-built cases.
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

// Tells the script this writer is ready, then waits for the release.
void ReadyThenWait() {
  if (const char* ready = getenv("READY_FILE")) {
    int fd = open(ready, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      (void)!write(fd, "r", 1);
      close(fd);
    }
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

// The length of text 1 of the first record the library sends: every line of
// this writer has it. The piece puts the real send back after that record.
size_t g_library_line_bytes = 0;
long MeasureFirstSend(trq::os::Socket s, const void* data, size_t size, uint32_t* error) {
  if (size == trq::record::kSize) {
    const auto* record = static_cast<const uint8_t*>(data);
    g_library_line_bytes = trq::record::FieldLength(record + trq::record::kText1Offset, trq::record::kTextSize);
    trq::os::socket_pieces().send = trq::os::real_socket_pieces().send;
  }
  return trq::os::real_socket_pieces().send(s, data, size, error);
}

int RunLibrary(unsigned writer, unsigned long lines) {
  if (TRQInitLog(TRQ_TEXT("BENCHAPP"), 0x20) != 0) {
    fprintf(stderr, "line_writer: TRQInitLog failed (is the service there?)\n");
    return 1;
  }
  trq::os::socket_pieces().send = MeasureFirstSend;
  ReadyThenWait();
  char detail[64];
  for (unsigned long seq = 0; seq < lines; ++seq) {
    snprintf(detail, sizeof detail, "writer %03u line %09lu", writer, seq);
    TRQ_WCHAR wide[64];
    size_t i = 0;
    for (; detail[i] != 0; ++i) wide[i] = static_cast<TRQ_WCHAR>(detail[i]);
    wide[i] = 0;
    _TRQPutEventLog(TRQ_TEXT("BENCH"), TRQ_TEXT("bench line"), TRQ_TEXT("/src/bench.cpp"), 42, 1, wide);
  }
  TRQEndLog();
  printf("%lu %lu\n", lines, lines * static_cast<unsigned long>(g_library_line_bytes));
  return 0;
}

int RunHandBuilt(bool records, int port, unsigned writer, unsigned long lines) {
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
  unsigned long bytes = 0;
  ReadyThenWait();
  for (unsigned long seq = 0; seq < lines; ++seq) {
    bool ok;
    if (records) {
      int n = FormatLine(reinterpret_cast<char*>(record + rec::kText1Offset), rec::kTextSize, writer, seq);
      bytes += static_cast<unsigned long>(n);
      ok = SendAll(fd, record, sizeof record);
    } else {
      int n = FormatLine(line, sizeof line, writer, seq);
      bytes += static_cast<unsigned long>(n);
      ok = SendAll(fd, line, static_cast<size_t>(n));
    }
    if (!ok) {
      perror("line_writer: send");
      return 1;
    }
  }
  close(fd);
  printf("%lu %lu\n", lines, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "setup-registry") == 0) {
    return TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Wide("TESVOR").c_str(), Wide("COMMON").c_str(), nullptr,
                                      Wide("TOP").c_str(), Wide(argv[2]).c_str(), 1) == 0
               ? 0
               : 1;
  }
  const bool known =
      argc == 5 && (strcmp(argv[1], "library") == 0 || strcmp(argv[1], "record") == 0 || strcmp(argv[1], "line") == 0);
  if (!known) {
    fprintf(stderr,
            "usage: line_writer library|record|line PORT WRITER LINES | setup-registry TOP\n"
            "(see the top of bench/line_writer.cpp)\n");
    return 2;
  }
  const int port = atoi(argv[2]);
  const unsigned writer = static_cast<unsigned>(atoi(argv[3]));
  const unsigned long lines = strtoul(argv[4], nullptr, 10);
  if (strcmp(argv[1], "library") == 0) return RunLibrary(writer, lines);
  return RunHandBuilt(strcmp(argv[1], "record") == 0, port, writer, lines);
}
