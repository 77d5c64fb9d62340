// Figures of the log reader, side by side in one run:
//  1. mapping and indexing a 1 GiB log file from the page cache, beside
//     `wc -l` of the file and a bare private mapping that writes one byte
//     in every page (the cost of copy-on-write itself);
//  2. a forward walk of every record with TRQGetLog, and time seeks into
//     the middle of a log of 30 files of 200,000 records.
// Each measurement runs in a child process, so that its peak memory is its
// own. Files go to a temporary directory (TMPDIR or /tmp) and are removed.
//
//   trq_read_bench [size in MiB, default 1024]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "log_read.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::basic_string<TRQ_WCHAR> Wide(const std::string& s) { return std::basic_string<TRQ_WCHAR>(s.begin(), s.end()); }

// Writes `records` records of about 100 bytes from time `start`, one a second.
void WriteLog(const std::string& path, long start, long records) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<char> buffer(1 << 20);
  setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  for (long i = 0; i < records; ++i) {
    time_t t = start + i / 10;
    struct tm utc;
    gmtime_r(&t, &utc);
    fprintf(f,
            "%04d/%02d/%02d %02d:%02d:%02d +00:00,EVENT,0x00000001,pump %ld,/opt/app/bin/app:4242:main:117,\"ok\"\r\n",
            utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, i);
  }
  fclose(f);
}

void ReadThrough(const std::string& path) {  // into the page cache
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

struct Result {
  double seconds;
  double value;  // what the child reports
  long peakKiB;  // peak resident memory of the child
};

// Runs `work` in a child; it returns a figure, passed back through a pipe.
Result InChild(const std::function<double()>& work) {
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double value = work();
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double value = 0;
  if (read(fds[0], &value, sizeof value) != sizeof value) value = -1;
  close(fds[0]);
  int status;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  return Result{Seconds(start), value, usage.ru_maxrss};
}

double Timed(const std::function<void()>& work) {
  Clock::time_point start = Clock::now();
  work();
  return Seconds(start);
}

void MappingFigures(const std::string& dir, long mib) {
  std::string path = dir + "/BIG1-20180402.log";
  long records = mib * 1024 * 1024 / 100;
  WriteLog(path, 1522627200, records);
  struct stat st;
  stat(path.c_str(), &st);
  double gb = static_cast<double>(st.st_size) / 1e9;
  ReadThrough(path);
  ReadThrough(path);

  Result wc = InChild([&] {
    return Timed([&] {
      std::string command = "wc -l < '" + path + "' > /dev/null";
      if (system(command.c_str()) != 0) exit(1);
    });
  });
  Result cow = InChild([&] {
    return Timed([&] {
      int fd = open(path.c_str(), O_RDONLY);
      size_t size = static_cast<size_t>(st.st_size);
      char* p = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
      long page = sysconf(_SC_PAGESIZE);
      for (size_t i = 0; i < size; i += page) p[i] = 0;
      munmap(p, size);
      close(fd);
    });
  });
  Result reader = InChild([&] {
    TRQLogPointer cursor;
    memset(&cursor, 0, sizeof cursor);
    std::basic_string<TRQ_WCHAR> logDir = Wide(dir + "/");
    for (size_t i = 0; i < logDir.size(); ++i) cursor.logDir[i] = logDir[i];
    std::basic_string<TRQ_WCHAR> wide = Wide(path);
    double seconds = Timed([&] {
      if (trq::reader::MapLogFile(&cursor, wide.c_str()) != 0) exit(1);
    });
    if (cursor.lineCount != records) fprintf(stderr, "indexed %d of %ld records\n", cursor.lineCount, records);
    trq::reader::UnmapLogFile(&cursor);
    return seconds;
  });
  printf("Mapping and indexing %.2f GB (%ld records) from the page cache:\n", gb, records);
  printf("  %-44s %7.3f s  %6.2f GB/s  peak %7ld MiB\n", "wc -l", wc.value, gb / wc.value, wc.peakKiB / 1024);
  printf("  %-44s %7.3f s  %6.2f GB/s  peak %7ld MiB\n", "bare private mapping, 1 byte written a page", cow.value,
         gb / cow.value, cow.peakKiB / 1024);
  printf("  %-44s %7.3f s  %6.2f GB/s  peak %7ld MiB\n", "MapLogFile (map, cut lines, index)", reader.value,
         gb / reader.value, reader.peakKiB / 1024);
  printf("  reader / bare copy-on-write: %.2fx the time; reader / wc -l: %.2fx\n", reader.value / cow.value,
         reader.value / wc.value);
  const double gib = static_cast<double>(st.st_size) / (1024.0 * 1024 * 1024);
  printf(
      "  resident while mapped: %.0f MiB per GiB of log (the view %.0f MiB, its index of %zu-byte entries %.0f MiB)\n",
      reader.peakKiB / 1024.0 / gib, 1024.0, sizeof(char*),
      static_cast<double>(records) * sizeof(char*) / (1024.0 * 1024) / gib);
  unlink(path.c_str());
}

// The name of the day's file of log W1, with its leading '/'.
std::string DayFileName(time_t day) {
  struct tm utc;
  gmtime_r(&day, &utc);
  char name[64];
  snprintf(name, sizeof name, "/W1-%04d%02d%02d.log", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return name;
}

void CursorFigures(const std::string& dir) {
  const int kFiles = 30;
  const long kRecords = 200000;
  const long kDay = 86400;
  const long start = 1522627200;  // 2018-04-02
  long long logBytes = 0;
  for (int f = 0; f < kFiles; ++f) {
    const time_t day = start + f * kDay;
    const std::string name = DayFileName(day);
    WriteLog(dir + name, day, kRecords);  // 10 records a second: 20,000 s of each day
    ReadThrough(dir + name);
    struct stat st;
    if (stat((dir + name).c_str(), &st) == 0) logBytes += st.st_size;
  }
  std::basic_string<TRQ_WCHAR> wdir = Wide(dir + "/");
  Result walk = InChild([&] {
    TRQLogPointer cursor;
    memset(&cursor, 0, sizeof cursor);
    long count = 0;
    double seconds = Timed([&] {
      if (TRQOpenLogDirect2(nullptr, TRQ_TEXT("W"), wdir.c_str(), &cursor) != 0) exit(1);
      TRQ_WCHAR text[1024];
      do {
        unsigned int length = 1024;
        if (TRQGetLog(&cursor, text, &length) == 0) ++count;
      } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == 0);
      TRQCloseLog(&cursor);
    });
    if (count != kFiles * kRecords) fprintf(stderr, "walked %ld records\n", count);
    return seconds;
  });
  // Each seek starts from record 1 of the first file, so that it maps its
  // file anew as a seek from elsewhere in the log does; only the seek itself
  // is timed, not the move that leaves the file. Both kinds, in turn, into
  // the middle of the log: file 15, half way through its records.
  const int kSeeks = 20;
  const long middle = start + 15 * kDay + kRecords / 20;
  auto seekFigure = [&](unsigned int mode) {
    return InChild([&] {
      TRQLogPointer cursor;
      memset(&cursor, 0, sizeof cursor);
      if (TRQOpenLogDirect2(nullptr, TRQ_TEXT("W"), wdir.c_str(), &cursor) != 0) exit(1);
      double seconds = 0;
      for (int i = 0; i < kSeeks; ++i) {
        TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, &cursor);
        seconds += Timed([&] {
          if (TRQSeekLog(mode, middle + i, 0, &cursor) != 0) exit(1);
        });
      }
      TRQCloseLog(&cursor);
      return seconds / kSeeks;
    });
  };
  Result before = seekFigure(TRQ_SEEK_TIME_BEFORE);
  Result after = seekFigure(TRQ_SEEK_TIME_AFTER);
  double records = static_cast<double>(kFiles) * kRecords;
  printf("Cursor over %d files of %ld records (%.0f records):\n", kFiles, kRecords, records);
  printf("  %-44s %7.3f s  %6.2f M records/s  peak %7ld MiB\n", "forward walk, TRQGetLog of every record", walk.value,
         records / walk.value / 1e6, walk.peakKiB / 1024);
  printf("  resident during the walk: %.1f MiB per GiB of log (one file of %.0f MiB mapped at a time)\n",
         walk.peakKiB / 1024.0 / (static_cast<double>(logBytes) / (1024.0 * 1024 * 1024)),
         static_cast<double>(logBytes) / kFiles / (1024.0 * 1024));
  printf("  %-44s %7.2f ms a seek (%.2f %% of the walk)  peak %7ld MiB\n", "time seek at or before, into the middle",
         before.value * 1e3, 100 * before.value / walk.value, before.peakKiB / 1024);
  printf("  %-44s %7.2f ms a seek (%.2f %% of the walk)  peak %7ld MiB\n", "time seek at or after, into the middle",
         after.value * 1e3, 100 * after.value / walk.value, after.peakKiB / 1024);
  for (int f = 0; f < kFiles; ++f) {
    unlink((dir + DayFileName(start + f * kDay)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? atol(argv[1]) : 1024;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/trq-read-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = name.data();
  MappingFigures(dir, mib);
  CursorFigures(dir);
  rmdir(dir.c_str());
  return 0;
}
