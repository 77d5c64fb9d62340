// A writer process of the service suite: initialises logging and sends
// numbered lines through the library's transport, one at a time, each as a
// put-line record whose text holds "#<client>:<seq>#". Writes the outcome of
// every send to a status file (one byte per line: '1' taken, '0' refused),
// the moment each send returned to STATUS_FILE.times (one int64 per line:
// nanoseconds of the steady clock, which the tests read in the same
// machine's clock), and prints one summary line: sent, refused, the longest
// single call.
//
//   suite_writer CLIENT COUNT RATE STATUS_FILE [--wait-for-service] [--hold FILE]
//
// RATE is lines per second (0: as fast as it can). With --wait-for-service,
// TRQInitLog is tried again every 20 ms for up to 60 s while the service is
// not there yet. With --hold, the connection is kept after the last line
// until FILE exists (for at most 120 s). The process ignores no signal: a
// SIGPIPE would end it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "log_context.h"
#include "log_record.h"
#include "numbered_lines.h"
#include "test_support.h"

namespace {

bool WriteWhole(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return false;
  bool written = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: suite_writer CLIENT COUNT RATE STATUS_FILE [--wait-for-service] [--hold FILE]\n");
    return 2;
  }
  int client = atoi(argv[1]);
  long count = atol(argv[2]);
  double rate = atof(argv[3]);
  const char* status_path = argv[4];
  bool wait = false;
  const char* hold = nullptr;
  for (int i = 5; i < argc; ++i) {
    if (strcmp(argv[i], "--wait-for-service") == 0) {
      wait = true;
    } else if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      hold = argv[++i];
    } else {
      fprintf(stderr, "suite_writer: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  unsigned rc = TRQInitLog(trq_test::W(trq_suite::kServiceInit).c_str(), 0x21);
  while (rc != 0 && wait && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rc = TRQInitLog(trq_test::W(trq_suite::kServiceInit).c_str(), 0x21);
  }
  if (rc != 0) {
    fprintf(stderr, "suite_writer %d: TRQInitLog failed: 0x%08X\n", client, rc);
    return 1;
  }

  std::vector<char> status(static_cast<size_t>(count), '0');
  std::vector<int64_t> returned_at(static_cast<size_t>(count), 0);
  const trq_test::Text log = trq_test::W(trq_suite::kServiceLog);
  long refused = 0;
  double longest_ms = 0;
  Clock::time_point start = Clock::now();
  for (long seq = 0; seq < count; ++seq) {
    if (rate > 0)
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seq / rate)));
    uint8_t record[trq::record::kSize] = {};
    std::string text = trq_suite::LineText(client, static_cast<int>(seq));
    memcpy(record + trq::record::kText1Offset, text.data(), text.size());
    trq::record::PutU16(record + trq::record::kRequestOffset, trq::record::kPutLine);
    Clock::time_point before = Clock::now();
    uint32_t sent = trq::LogSocSend(log.c_str(), record);
    Clock::time_point after = Clock::now();
    returned_at[static_cast<size_t>(seq)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count();
    double ms = std::chrono::duration<double, std::milli>(after - before).count();
    if (ms > longest_ms) longest_ms = ms;
    if (sent == 0) {
      status[static_cast<size_t>(seq)] = '1';
    } else {
      ++refused;
    }
  }
  for (Clock::time_point until = Clock::now() + std::chrono::seconds(120); hold != nullptr && Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (FILE* released = fopen(hold, "rb")) {
      fclose(released);
      break;
    }
  }
  TRQEndLog();
  const std::string times_path = std::string(status_path) + ".times";
  if (!WriteWhole(status_path, status.data(), status.size()) ||
      !WriteWhole(times_path.c_str(), returned_at.data(), returned_at.size() * sizeof(int64_t))) {
    fprintf(stderr, "suite_writer %d: cannot write %s or %s\n", client, status_path, times_path.c_str());
    return 1;
  }
  printf("WRITER client=%d sent=%ld refused=%ld longest_ms=%.1f\n", client, count - refused, refused, longest_ms);
  return 0;
}
