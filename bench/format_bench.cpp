// Formatting a log line with the library's UTF-16 formatter, beside the C
// library's narrow snprintf of the same line.
#include <stdio.h>

#include <benchmark/benchmark.h>

#include "wformat.h"

namespace {

// One literal serves both benchmarks, so the wide and narrow runs parse the same directives; their
// argument values must be kept equal too.
#define LINE_FORMAT "%s,EVENT,0x%08x,%s,%s:%d:%s:%d,%s\n"
// The extra layer expands LINE_FORMAT to its literal before TRQ_TEXT receives it, which a macro
// that pastes a prefix needs.
#define WIDE(s)     TRQ_TEXT(s)

void BM_FormatWideLine(benchmark::State& state) {
  TRQ_WCHAR buffer[1024];
  for (auto _ : state) {
    int n =
        trq::Format(buffer, 1024, WIDE(LINE_FORMAT), WIDE("2018/04/05 10:24:44 +09:00"), 0x27000116u,
                    WIDE("Pump started"), WIDE("/opt/prod/bin/pumpd"), 4242, WIDE("Pump"), 88, WIDE("\"detail text\""));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatWideLine);

void BM_SnprintfNarrowLine(benchmark::State& state) {
  char buffer[1024];
  for (auto _ : state) {
    int n = snprintf(buffer, sizeof buffer, LINE_FORMAT, "2018/04/05 10:24:44 +09:00", 0x27000116u, "Pump started",
                     "/opt/prod/bin/pumpd", 4242, "Pump", 88, "\"detail text\"");
    // Here as in the wide loop, these two calls keep the compiler from dropping formatting whose
    // result nothing reads.
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfNarrowLine);

}  // namespace
