// The forwarder's cost per record: naming the fields of a stored record
// (as strings of their own, the plain way, and as views into the record)
// and making its syslog message (into a fresh string each time, and with
// the builder into one reused buffer, as the forwarder does), for the
// lines of bench/forward_bench.sh (an EVENT line of trq_line_writer's), an
// EVENT line with a 2 KB text, an ERROR line with its error record and a
// HISTORY line.
#include <benchmark/benchmark.h>

#include <string>

#include "common/record_fields.h"
#include "forward/syslog_message.h"
#include "record_fields_reference.h"

namespace {

std::string Record(int which) {
  switch (which) {
    case 0:
      return "2026/12/24 10:00:00.123 +00:00,EVENT,0x00000001,bench line,/work/build/linux/bin/trq_line_writer:4242:"
             "/src/bench.cpp:42,\"writer 000 line 000000001\"";
    case 1: {
      std::string r = "2026/12/24 10:00:00.123 +00:00,EVENT,0x00000010,";
      r.append(2000, 'x');
      return r + ",/usr/bin/pumpd:4242:pump.cpp:99,\"\"";
    }
    case 2:
      return "2018/04/05 10:24:44.123 -03:30,ERROR,0x2700010d,open failed,/opt/app/pumpd:77:reg.cpp:9,"
             "0x0001:reg.c:12:\"RegOpenKeyEx\"";
    default: return "2018/04/05 10:24:44 +09:00,HISTORY,pump 7,started,by operator,a,b,c,d,e,f,g";
  }
}

const char* const kRecordNames[] = {"bench-line", "event-2KB", "error", "history"};

void BM_FieldsAsStrings(benchmark::State& state) {
  std::string record = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trq_reference::Fields(record));
  state.SetLabel(kRecordNames[state.range(0)]);
}
BENCHMARK(BM_FieldsAsStrings)->DenseRange(0, 3);

void BM_FieldsAsViews(benchmark::State& state) {
  std::string record = Record(static_cast<int>(state.range(0)));
  trq_tools::FieldViews views;
  for (auto _ : state) {
    trq_tools::ParseFields(record, &views);
    benchmark::DoNotOptimize(views);
  }
  state.SetLabel(kRecordNames[state.range(0)]);
}
BENCHMARK(BM_FieldsAsViews)->DenseRange(0, 3);

const trqlogd::forward::MessageSource kSource{"benchhost", "BENCH", 16};

void BM_MessageFresh(benchmark::State& state) {
  std::string record = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trqlogd::forward::FormatSyslogMessage(kSource, record));
  state.SetLabel(kRecordNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_MessageFresh)->DenseRange(0, 3);

void BM_MessageIntoReusedBuffer(benchmark::State& state) {
  std::string record = Record(static_cast<int>(state.range(0)));
  trqlogd::forward::SyslogMessageBuilder builder;
  std::string out;
  for (auto _ : state) {
    out.clear();
    builder.Append(kSource, record, &out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kRecordNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_MessageIntoReusedBuffer)->DenseRange(0, 3);

}  // namespace
