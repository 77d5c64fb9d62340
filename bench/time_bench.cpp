// Time stamps: the library's TRQTimeCalcString and TRQTimeParseString per
// call, beside the C library's strftime and strptime of the same text. All
// run in the zone Europe/Berlin, which has daylight saving.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "TRQCommon.h"
#include "time_stamp.h"

namespace {

constexpr long kValue = 1522891484;  // 2018/04/05 03:24:44 +02:00 in Berlin

void UseZone() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
}

// Each function of the library is registered right before its reference,
// so the two stand side by side in the output of one run.

void BM_TRQTimeCalcString(benchmark::State& state) {
  UseZone();
  trq::SetTimeStampStyle(static_cast<uint32_t>(state.range(0)));
  TRQ_WCHAR buffer[64];
  long value = kValue;
  for (auto _ : state) {
    TRQTimeCalcString(value++, buffer, 64);
    benchmark::DoNotOptimize(buffer);
  }
  trq::SetTimeStampStyle(0);
}

// localtime_r and strftime with %z: the C library's nearest stamp
// ("2018/04/05 03:24:44 +0200").
void BM_Strftime(benchmark::State& state) {
  UseZone();
  char buffer[64];
  time_t value = kValue;
  for (auto _ : state) {
    tm local;
    localtime_r(&value, &local);
    ++value;
    size_t n = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S %z", &local);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
}

// The milliseconds form's nearest: the clock read to the millisecond,
// converted with localtime_r and written with strftime, the milliseconds
// and the zone's offset added ("2018/04/05 03:24:44.123 +0200").
void BM_StrftimeMilliseconds(benchmark::State& state) {
  UseZone();
  char buffer[64];
  for (auto _ : state) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    size_t n = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
    n += static_cast<size_t>(snprintf(buffer + n, sizeof buffer - n, ".%03d", static_cast<int>(now.tv_nsec / 1000000)));
    n += strftime(buffer + n, sizeof buffer - n, " %z", &local);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
}

BENCHMARK(BM_TRQTimeCalcString)->Arg(0)->ArgName("style");
BENCHMARK(BM_Strftime);
BENCHMARK(BM_TRQTimeCalcString)->Arg(1)->ArgName("style");
BENCHMARK(BM_StrftimeMilliseconds);

// The three forms the parser reads: a zone, milliseconds and a zone, local
// time.
const TRQ_WCHAR* const kTexts[] = {TRQ_TEXT("2018/04/05 03:24:44 +02:00"), TRQ_TEXT("2018/04/05 03:24:44.123 +02:00"),
                                   TRQ_TEXT("2018/04/05 03:24:44")};
const char* const kNarrowTexts[] = {"2018/04/05 03:24:44 +02:00", "2018/04/05 03:24:44.123 +02:00",
                                    "2018/04/05 03:24:44"};

void BM_TRQTimeParseString(benchmark::State& state) {
  UseZone();
  const TRQ_WCHAR* text = kTexts[state.range(0)];
  for (auto _ : state) {
    long value = 0;
    unsigned code = TRQTimeParseString(text, &value);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(value);
  }
}

// strptime of the same text: with the zone (%z) and timegm, the
// milliseconds read between the seconds and the zone, or as local time and
// mktime.
void BM_Strptime(benchmark::State& state) {
  UseZone();
  const int form = static_cast<int>(state.range(0));
  const char* text = kNarrowTexts[form];
  for (auto _ : state) {
    tm fields;
    memset(&fields, 0, sizeof fields);
    fields.tm_isdst = -1;
    const char* end = strptime(text, "%Y/%m/%d %H:%M:%S", &fields);
    time_t value;
    if (form == 2) {
      value = mktime(&fields);
    } else {
      if (form == 1 && end != nullptr && *end == '.') {
        char* after = nullptr;
        benchmark::DoNotOptimize(strtol(end + 1, &after, 10));
        end = after;
      }
      if (end != nullptr) end = strptime(end, " %z", &fields);
      value = timegm(&fields) - fields.tm_gmtoff;
    }
    benchmark::DoNotOptimize(end);
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_TRQTimeParseString)->Arg(0)->ArgName("zone_ms_local");
BENCHMARK(BM_Strptime)->Arg(0)->ArgName("zone_ms_local");
BENCHMARK(BM_TRQTimeParseString)->Arg(1)->ArgName("zone_ms_local");
BENCHMARK(BM_Strptime)->Arg(1)->ArgName("zone_ms_local");
BENCHMARK(BM_TRQTimeParseString)->Arg(2)->ArgName("zone_ms_local");
BENCHMARK(BM_Strptime)->Arg(2)->ArgName("zone_ms_local");

}  // namespace
