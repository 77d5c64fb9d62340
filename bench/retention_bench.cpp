// The cost of one retention pass over every file set the service knows:
// the time it holds the lock that every stored line takes, every 5 s while
// a bound of size, age or free space is set, at a new file while its file
// system is below the floor, and at most once a second at a new file for
// the total size. Logs of 4 files each
// in a temporary directory; the bounds are set so that nothing goes, so each
// pass lists and measures the same files. Beside it, the listing of one
// log's files alone, the pass's unit of work.
//
//   trq_retention_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log_file_set.h"
#include "log_files.h"

namespace {

// A directory of its own, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trq-retention-XXXXXX").string();
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `logs` logs of 4 files each, written through LogFiles with a total bound
// that nothing reaches.
struct Written {
  explicit Written(int logs) {
    settings.fallback_dir = dir.path() + "/fallback";
    settings.max_file_size = 16;  // a file a line
    settings.max_total_size = 1ull << 60;
    files = std::make_unique<trqlogd::LogFiles>(settings, stats,
                                                [this](const std::string& log, std::string* d, std::string*) {
                                                  *d = dir.path() + "/" + log;
                                                  return true;
                                                });
    files->SetTime(now);
    for (int l = 0; l < logs; ++l) {
      for (int line = 0; line < 4; ++line) {
        std::string text = "2020/01/01 00:00:00 +00:00,EVENT,line " + std::to_string(line) + "\n";
        files->PutLine("L" + std::to_string(l), text.data(), text.size());
      }
    }
    files->WriteAll();
  }
  BenchDir dir;
  trqlogd::Settings settings;
  trqlogd::Stats stats;
  std::unique_ptr<trqlogd::LogFiles> files;
  time_t now = time(nullptr);
};

void BM_RetentionPass(benchmark::State& state) {
  Written w(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    w.now += 10;  // past the pass's interval each time
    w.files->SetTime(w.now);
    w.files->RetainIfDue();
  }
  state.counters["sets"] = static_cast<double>(state.range(0));
  state.counters["per_set"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RetentionPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ListOneLog(benchmark::State& state) {
  Written w(1);
  const std::string dir = w.dir.path() + "/L0";
  for (auto _ : state) benchmark::DoNotOptimize(trqlogd::ListLogFiles(dir, "L0"));
}
BENCHMARK(BM_ListOneLog)->Unit(benchmark::kMicrosecond);

}  // namespace
