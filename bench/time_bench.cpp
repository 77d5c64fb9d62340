// Time stamps: the library's TRQTimeCalcString and TRQTimeParseString per
// call, beside the C library's strftime and strptime of the same text. All
// run in the zone Europe/Berlin, which has daylight saving.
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
BENCHMARK(BM_TRQTimeCalcString)->Arg(0)->Arg(1)->ArgName("style");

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
BENCHMARK(BM_Strftime);

void BM_TRQTimeParseString(benchmark::State& state) {
  UseZone();
  static const TRQ_WCHAR* const kTexts[] = {TRQ_TEXT("2018/04/05 03:24:44 +02:00"),
                                            TRQ_TEXT("2018/04/05 03:24:44.123 +02:00"),
                                            TRQ_TEXT("2018/04/05 03:24:44")};
  const TRQ_WCHAR* text = kTexts[state.range(0)];
  for (auto _ : state) {
    long value = 0;
    unsigned code = TRQTimeParseString(text, &value);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TRQTimeParseString)->Arg(0)->Arg(1)->Arg(2)->ArgName("zone_ms_local");

// strptime of the same text: with the zone (%z) and timegm, or as local time
// and mktime.
void BM_Strptime(benchmark::State& state) {
  UseZone();
  const bool with_zone = state.range(0) == 0;
  const char* text = with_zone ? "2018/04/05 03:24:44 +02:00" : "2018/04/05 03:24:44";
  const char* format = with_zone ? "%Y/%m/%d %H:%M:%S %z" : "%Y/%m/%d %H:%M:%S";
  for (auto _ : state) {
    tm fields;
    memset(&fields, 0, sizeof fields);
    fields.tm_isdst = -1;
    const char* end = strptime(text, format, &fields);
    time_t value = with_zone ? timegm(&fields) - fields.tm_gmtoff : mktime(&fields);
    benchmark::DoNotOptimize(end);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Strptime)->Arg(0)->Arg(2)->ArgName("zone_ms_local");

}  // namespace
