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
//
// The hand-built cases send the very line that the library makes for the
// same writer (its text 1 is taken from one record made without a service
// before the run, and only the line number changes), so that the three
// cases store the same bytes and differ only in how they are sent.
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

const TRQ_WCHAR kLogName[] = TRQ_TEXT("BENCH");
const TRQ_WCHAR kText[] = TRQ_TEXT("bench line");
const TRQ_WCHAR kSourceFile[] = TRQ_TEXT("/src/bench.cpp");

// What a writer's line holds after the line number's text.
void PutDetail(TRQ_WCHAR* out, unsigned writer, unsigned long seq) {
  char detail[64];
  snprintf(detail, sizeof detail, "writer %03u line %09lu", writer, seq);
  size_t i = 0;
  for (; detail[i] != 0; ++i) out[i] = static_cast<TRQ_WCHAR>(detail[i]);
  out[i] = 0;
}

// Where the line number's nine digits stand in a detail.
constexpr size_t kNumberAt = sizeof "writer 000 line " - 1;

// Writes the nine digits of `seq` (zero-padded) at `number`.
template <typename Unit>
void PutNumber(Unit* number, unsigned long seq) {
  for (unsigned long v = seq, i = 9; i-- > 0; v /= 10) number[i] = static_cast<Unit>('0' + v % 10);
}

std::string g_captured;
long CaptureText1(trq::os::Socket, const void* data, size_t size, uint32_t*) {
  const auto* record = static_cast<const uint8_t*>(data);
  g_captured.assign(reinterpret_cast<const char*>(record + trq::record::kText1Offset),
                    trq::record::FieldLength(record + trq::record::kText1Offset, trq::record::kTextSize));
  return static_cast<long>(size);
}

// The library's line 0 of this writer, made through the library with socket
// pieces that take the record in place of a service.
std::string LibraryLine(unsigned writer) {
  trq::os::SocketPieces& pieces = trq::os::socket_pieces();
  const trq::os::SocketPieces saved = pieces;
  pieces.open_stream = [](trq::os::Socket* s) -> uint32_t {
    *s = 1;
    return 0;
  };
  pieces.connect = [](trq::os::Socket, uint32_t, uint16_t) -> uint32_t { return 0; };
  pieces.close = [](trq::os::Socket) -> uint32_t { return 0; };
  pieces.peer_gone = [](trq::os::Socket) { return false; };
  pieces.send = CaptureText1;
  if (TRQInitLog(TRQ_TEXT("BENCHAPP"), 0x20) == 0) {
    TRQ_WCHAR detail[64];
    PutDetail(detail, writer, 0);
    _TRQPutEventLog(kLogName, kText, kSourceFile, 42, 1, detail);
    TRQEndLog();
  }
  pieces = saved;
  return g_captured;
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
  // The detail once; then only its nine digits change, as the hand-built
  // writers change theirs, so that both cases do the same work of their own
  // per line and differ only in what the library does.
  TRQ_WCHAR detail[64];
  PutDetail(detail, writer, 0);
  TRQ_WCHAR* number = detail + kNumberAt;
  for (unsigned long seq = 0; seq < lines; ++seq) {
    PutNumber(number, seq);
    _TRQPutEventLog(kLogName, kText, kSourceFile, 42, 1, detail);
  }
  TRQEndLog();
  printf("%lu %lu\n", lines, lines * static_cast<unsigned long>(g_library_line_bytes));
  return 0;
}

int RunHandBuilt(bool records, int port, unsigned writer, unsigned long lines) {
  std::string line = LibraryLine(writer);
  const size_t number_at = line.find("line 000000000");
  if (number_at == std::string::npos || line.size() >= trq::record::kTextSize) {
    fprintf(stderr, "line_writer: no line from the library (%s)\n", line.c_str());
    return 1;
  }
  char* number = nullptr;  // the nine digits of the line number, in the buffer sent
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
  memcpy(record + rec::kText1Offset, line.data(), line.size());
  number = records ? reinterpret_cast<char*>(record + rec::kText1Offset) + number_at + 5 : &line[number_at + 5];
  ReadyThenWait();
  for (unsigned long seq = 0; seq < lines; ++seq) {
    PutNumber(number, seq);
    const bool ok = records ? SendAll(fd, record, sizeof record) : SendAll(fd, line.data(), line.size());
    if (!ok) {
      perror("line_writer: send");
      return 1;
    }
  }
  close(fd);
  printf("%lu %lu\n", lines, lines * static_cast<unsigned long>(line.size()));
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
