// trqlogd.prom of a running and of a stopped trqlogd, read with
// prometheus_client's parser (prom_parse.py): every sample is one that
// `trqlogd --stats` shows, with the same value, and every value that it
// shows (but the error text) is a sample.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "service_harness.h"
#include "stats.h"
#include "stats_file.h"

namespace trqlogd_test {
namespace {

using Samples = std::map<std::string, std::string>;  // "name label=hex" -> "value.000"

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Number(const std::string& count) { return count + ".000"; }

std::string SecondsOf(const std::string& utc) {
  int64_t ms = 0;
  if (!trqlogd::ParseUtcTime(utc, &ms)) return "bad time " + utc;
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buffer;
}

// The samples that the statistics `--stats` printed stand for, under the
// names monitoring reads.
Samples FromStatsCommand(const std::string& out) {
  Samples want;
  std::istringstream lines(out);
  std::string line, collector;
  const auto of_collector = [&](const std::string& name, const std::string& value) {
    want["trqlogd_collector_" + name + " collector=" + Hex(collector)] = value;
  };
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    const std::string key = line.substr(0, colon == std::string::npos ? line.size() : colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (key == "state") {
      want["trqlogd_up "] = value == "running" ? "1.000" : "0.000";
    } else if (key == "started") {
      want["trqlogd_start_time_seconds "] = SecondsOf(value);
    } else if (key == "updated") {
      want["trqlogd_snapshot_time_seconds "] = SecondsOf(value);
    } else if (key == "statistics") {
      // "k=v ... k[reason=v ...] ...": each entry is looked up in the
      // table of the statistics, as the text names it.
      std::istringstream words(value);
      std::string word, family;
      while (words >> word) {
        const size_t bracket = word.find('[');
        if (bracket != std::string::npos) {
          family = word.substr(0, bracket);
          word.erase(0, bracket + 1);
        }
        const bool last = !word.empty() && word.back() == ']';
        if (last) word.pop_back();
        const size_t eq = word.find('=');
        const std::string name = family.empty() ? word.substr(0, eq) : family;
        std::string metric = "unknown entry " + name;
        for (const trqlogd::StatsField& f : trqlogd::StatsFields()) {
          if (name == f.key) {
            metric = std::string("trqlogd_") + f.metric + (f.kind == trqlogd::StatsField::kCounter ? "_total" : "");
          }
        }
        want[metric + " " + (family.empty() ? "" : "reason=" + Hex(word.substr(0, eq)))] = Number(word.substr(eq + 1));
        if (last) family.clear();
      }
    } else if (key == "collector") {
      collector = value;
    } else if (key == "  connected") {
      of_collector("connected", value == "yes" ? "1.000" : "0.000");
    } else if (key == "  behind-lines") {
      const bool estimated = !value.empty() && value[0] == '~';
      of_collector("behind_lines", Number(value.substr(estimated ? 1 : 0)));
      of_collector("behind_lines_estimated", estimated ? "1.000" : "0.000");
    } else {
      const std::map<std::string, std::string> counts = {{"  sent", "sent_total"},
                                                         {"  acknowledged", "acknowledged_total"},
                                                         {"  behind-bytes", "behind_bytes"},
                                                         {"  reconnects", "reconnects_total"},
                                                         {"  refound", "refound_total"}};
      const auto found = counts.find(key);
      if (found != counts.end()) of_collector(found->second, Number(value));
    }
  }
  return want;
}

class PromFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(TRQ_PYTHON3, X_OK) != 0) GTEST_SKIP() << "no python3 at " << TRQ_PYTHON3;
    const std::string out = h_.root() + "/import.out";
    if (trq_test::RunToEnd(TRQ_PYTHON3, {"-c", "import prometheus_client.parser"}, out) != 0) {
      GTEST_SKIP() << TRQ_PYTHON3 << " has no prometheus_client (Debian's python3-prometheus-client): "
                   << ReadFile(out);
    }
  }

  // The samples of the state directory's trqlogd.prom as the parser reads
  // them; false (with the reason) where it refuses the file.
  bool Parse(Samples* samples, std::string* why) {
    const std::string out = h_.root() + "/parse.out";
    remove(out.c_str());
    const int status = trq_test::RunToEnd(TRQ_PYTHON3, {PROM_PARSE_PY, h_.state_dir() + "/trqlogd.prom"}, out);
    *why = ReadFile(out);
    if (status != 0) return false;
    std::istringstream lines(*why);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tab1 = line.find('\t'), tab2 = line.rfind('\t');
      (*samples)[line.substr(0, tab1) + " " + line.substr(tab1 + 1, tab2 - tab1 - 1)] = line.substr(tab2 + 1);
    }
    return true;
  }

  // Compares the file with what --stats prints, until both come from one
  // snapshot (the service may write again between the two reads).
  void ExpectAgreement(const char* when) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string out, why;
      h_.RunStats(&out);
      Samples got;
      if (!Parse(&got, &why)) FAIL() << when << ": the parser refuses trqlogd.prom: " << why;
      const Samples want = FromStatsCommand(out);
      if (got["trqlogd_snapshot_time_seconds "] != want.at("trqlogd_snapshot_time_seconds ")) continue;
      std::string differ;
      for (const auto& [key, value] : want) {
        const auto found = got.find(key);
        if (found == got.end() || found->second != value) {
          differ +=
              "\n  " + key + ": --stats " + value + ", trqlogd.prom " + (found == got.end() ? "none" : found->second);
        }
      }
      for (const auto& [key, value] : got) {
        if (want.count(key) == 0) differ += "\n  " + key + ": not shown by --stats, trqlogd.prom " + value;
      }
      EXPECT_EQ(differ, "") << when << "; --stats printed:\n" << out;
      EXPECT_GT(got.size(), 40u) << when;
      return;
    }
    FAIL() << when << ": trqlogd.prom and --stats never showed one snapshot";
  }

  ServiceHarness h_;
};

TEST_F(PromFileTest, EveryValueIsTheOneTheStatsCommandShows) {
  // A collector that refuses: it stays behind, with a reconnect count.
  trq_test::SocketHandle held = trq_test::kNoSocket;
  const uint16_t refused = ReserveFreePort(&held);
  ASSERT_TRUE(h_.Start({"--forward=tcp://127.0.0.1:" + std::to_string(refused), "--forward-backoff-max=500"}))
      << h_.Stderr();
  {
    Client c(h_.port());
    Bytes stream;
    for (int i = 0; i < 3; ++i) Append(&stream, MakeRecord("ALM", std::to_string(i) + " x\n"));
    Append(&stream, MakeRecord("A/B", "refused\n"));
    ASSERT_TRUE(c.Send(stream));
  }
  // Until the counters show the records and the collector the lines it
  // lacks (bounded by count, not by this machine's speed).
  std::string out;
  for (int i = 0; i < 600; ++i) {
    h_.RunStats(&out);
    if (out.find(" records=4 ") != std::string::npos && out.find("behind-lines: 3\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(out.find("behind-lines: 3\n"), std::string::npos) << out;
  ASSERT_NE(out.find("name-separator=1"), std::string::npos) << out;
  ExpectAgreement("running");
  EXPECT_EQ(h_.Stop(), 0);
  ExpectAgreement("stopped");
  if (held != trq_test::kNoSocket) trq_test::CloseSocket(held);
}

}  // namespace
}  // namespace trqlogd_test
