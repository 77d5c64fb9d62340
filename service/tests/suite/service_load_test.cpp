// The service under load: writer processes and hundreds of raw clients
// round trip numbered lines, records arrive in pieces of every size, a
// client dies inside a record, and a soak at a steady rate.
#if !defined(_WIN32)
#  include <sys/resource.h>
#endif

#include <stdlib.h>

#include <atomic>
#include <random>

#include "service_fixture.h"

namespace trq_suite {
namespace {

TEST(ServiceRoundTrip, WriterProcessesLoseNothing) {
  const int writers = 8;
  // Under Wine every send costs many times what it costs on Linux.
  const int per_writer = kOnWindows ? ShortOrLong(10000, 100000) : ShortOrLong(100000, 500000);
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  Stopwatch watch;
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, 0));
  for (auto& p : procs) EXPECT_EQ(p->Wait(), "0");
  double sent_seconds = watch.seconds();
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Tally t = ReadBack(h, writers, per_writer).Finish();
  Figure("service_8_writers_lines", writers * per_writer, "lines");
  Figure("service_8_writers_rate", writers * per_writer / sent_seconds, "lines/s");
  ExpectClean(t, "service_8_writers");
  EXPECT_EQ(t.lines, static_cast<size_t>(writers) * per_writer);
}

#if !defined(_WIN32)
// Eight writer processes while the configuration file is read again five
// times (SIGHUP), each time with a real change: every line stored once, in
// order per writer, and no connection closed (the service accepted each
// writer's one connection and no other, and all eight were open after
// every reload: the writers hold their connection after their last line
// until the test lets them go). The reloads are spread over the run by the
// lines taken, not by the clock; the writers' rate spreads the lines over
// a few seconds, so that the reloads come while they flow.
TEST(ServiceReloadUnderLoad, FiveReloadsLoseNoLineAndCloseNoConnection) {
  const int writers = 8;
  const int per_writer = 100000;
  const double rate = 25000;  // lines per second and writer: 4 s at the least
  const int reloads = 5;
  ServiceHarness h;
  const std::string release = h.root() + "/release";
  const std::string config = h.root() + "/trqlogd.conf";
  auto settings = [](int round) {
    // keep-files far above what the run makes: retention runs at each
    // reload and removes nothing.
    return "keep-files = " + std::to_string(1000 + round) + "\nflush-interval = " + std::to_string(100 + 50 * round) +
           "\n";
  };
  trqlogd_test::WriteFile(config, settings(0));
  ASSERT_TRUE(h.Start({"--config=" + config})) << h.Stderr();
  const long accepted_before = Counter(Statistics(h), "connections");
  auto reloaded = [&h] {
    const std::string err = h.Stderr();
    size_t n = 0;
    for (size_t at = err.find("reloaded "); at != std::string::npos; at = err.find("reloaded ", at + 1)) ++n;
    return n;
  };
  Stopwatch watch;
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) {
    procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, rate, false, release));
  }
  const long total = static_cast<long>(writers) * per_writer;
  std::vector<long> open_after;  // the service's open connections after each reload
  std::vector<long> records_at;  // the records taken when each reload was asked for
  for (int round = 1; round <= reloads; ++round) {
    // The next reload once another sixth of the lines has been taken.
    ASSERT_TRUE(WaitFor([&] { return Counter(Statistics(h), "records") >= total * round / (reloads + 1); }, 120))
        << h.Stderr();
    records_at.push_back(Counter(Statistics(h), "records"));
    trqlogd_test::WriteFile(config, settings(round));
    h.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return reloaded() == static_cast<size_t>(round); }, 20)) << h.Stderr();
    open_after.push_back(Counter(Statistics(h), "open"));
  }
  size_t during = 0;  // reloads asked for while lines were still coming
  for (long records : records_at) during += records < total ? 1 : 0;
  ASSERT_TRUE(WaitFor([&] { return Counter(Statistics(h), "records") >= total; }, 120)) << h.Stderr();
  const double seconds = watch.seconds();
  const std::string statistics = Statistics(h);
  trqlogd_test::WriteFile(release, "");
  for (auto& p : procs) EXPECT_EQ(p->Wait(), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Tally t = ReadBack(h, writers, per_writer).Finish();
  Figure("service_reload_8_writers_seconds", seconds, "s");
  Figure("service_reload_8_writers_rate", total / seconds, "lines/s");
  Figure("service_reload_reloads_while_lines_came", static_cast<double>(during), "reloads");
  ExpectClean(t, "service_reload_8_writers");
  EXPECT_EQ(t.lines, static_cast<size_t>(total));
  EXPECT_EQ(Counter(statistics, "reloads"), reloads) << statistics;
  EXPECT_EQ(Counter(statistics, "reloads-refused"), 0) << statistics;
  // One connection per writer, and none made again; all of them open
  // after each reload.
  EXPECT_EQ(Counter(statistics, "connections") - accepted_before, writers) << statistics;
  EXPECT_EQ(open_after, std::vector<long>(reloads, writers));
  for (auto& p : procs) EXPECT_EQ(p->Refused(), 0) << "writer " << p->client();
  EXPECT_EQ(h.Stderr().find("connection closed"), std::string::npos) << h.Stderr();
  const std::string err = h.Stderr();
  for (int round = 1; round <= reloads; ++round) {
    EXPECT_NE(err.find("keep-files " + std::to_string(999 + round) + " -> " + std::to_string(1000 + round)),
              std::string::npos)
        << err;
  }
}

// Raw clients, each on its own connection, all sending at once.
class ServiceConcurrentClients : public ::testing::TestWithParam<int> {};

TEST_P(ServiceConcurrentClients, AllLinesAndDescriptorsBack) {
  const int clients = GetParam();
  const int per_client = ShortOrLong(100000, 400000) / clients;
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(clients) + 64 && limit.rlim_max >= static_cast<rlim_t>(clients) + 64) {
    limit.rlim_cur = static_cast<rlim_t>(clients) + 64;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  // The log's file and the registry are opened by its first line; the
  // descriptors of the clients are what must come back.
  {
    Client first(h.port());
    ASSERT_TRUE(first.Send(LineRecord(0, 0)));
  }
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h) == 1; }, 10));
  // And that first connection is closed on the service's side too: only the
  // listener is left of its sockets.
  auto sockets = [&] {
    std::string targets = FdTargets(h.pid());
    size_t n = 0;
    for (size_t at = targets.find("socket:"); at != std::string::npos; at = targets.find("socket:", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return sockets() == 1; }, 10)) << FdTargets(h.pid());
  int fds_before = OpenFds(h.pid());
  std::string fds_before_targets = FdTargets(h.pid());
  // Every client's records are built first, so the clock measures sending.
  std::vector<Bytes> streams(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    for (int s = c == 0 ? 1 : 0; s < per_client; ++s) {
      trqlogd_test::Append(&streams[static_cast<size_t>(c)], LineRecord(c, s));
    }
  }
  std::vector<std::unique_ptr<Client>> conns;
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<Client>(h.port()));
    ASSERT_TRUE(conns.back()->ok()) << "client " << c;
  }
  Stopwatch watch;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      if (!conns[static_cast<size_t>(c)]->Send(streams[static_cast<size_t>(c)])) ++failed;
    });
  }
  for (std::thread& t : threads) t.join();
  conns.clear();
  size_t total = static_cast<size_t>(clients) * per_client;
  EXPECT_TRUE(WaitFor([&] { return StoredLines(h) >= total; }, 60));
  double seconds = watch.seconds();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return OpenFds(h.pid()) <= fds_before; }, 10));
  int fds_after = OpenFds(h.pid());
  Figure("service_" + std::to_string(clients) + "_clients_rate", total / seconds, "records/s");
  Figure("service_" + std::to_string(clients) + "_clients_fds_after_minus_before", fds_after - fds_before, "fds");
  EXPECT_EQ(fds_after, fds_before) << "before:\n" << fds_before_targets << "after:\n" << FdTargets(h.pid());
  Tally t = ReadBack(h, clients, per_client).Finish();
  ExpectClean(t, "service_" + std::to_string(clients) + "_clients");
  EXPECT_EQ(h.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ServiceConcurrentClients, ::testing::Values(64, 512));
#endif  // the descriptors of the service and of this process: Linux

// Three connections at once: records cut at random points into pieces of
// 1 to 4096 bytes, one byte per send, and two records per send.
TEST(ServiceFraming, PiecesOfEverySizeFrameWhole) {
  // Under Wine one send of one byte costs what a thousand cost here.
  const int per_client = kOnWindows ? ShortOrLong(100, 3000) : ShortOrLong(300, 3000);
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      Bytes stream;
      for (int s = 0; s < per_client; ++s) trqlogd_test::Append(&stream, LineRecord(c, s));
      Client client(h.port(), true);
      std::mt19937 random(1234 + c);
      size_t at = 0;
      while (at < stream.size()) {
        size_t piece = c == 0   ? std::uniform_int_distribution<size_t>(1, 4096)(random)
                       : c == 1 ? 1
                                : 2 * trq::record::kSize;
        piece = std::min(piece, stream.size() - at);
        if (!client.Send(stream.data() + at, piece)) {
          ++failed;
          return;
        }
        at += piece;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  EXPECT_EQ(failed.load(), 0);
  Tally t = ReadBack(h, 3, per_client).Finish();
  Figure("service_framing_misframed", static_cast<double>(t.torn), "records");
  ExpectClean(t, "service_framing");
  EXPECT_EQ(h.Stderr().find("connection closed"), std::string::npos) << h.Stderr();
}

#if !defined(_WIN32)
// A client process killed after 1,000 of a record's 2,084 bytes, while
// another client writes: nothing of the partial record is stored, the other
// client loses nothing, and the service serves on.
TEST(ServiceFraming, ClientKilledInsideARecord) {
  const int per_client = 2000;
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::thread other([&] {
    Client client(h.port());
    for (int s = 0; s < per_client; ++s) ASSERT_TRUE(client.Send(LineRecord(0, s)));
  });
  // Built before the fork: the child makes system calls only.
  Bytes stream;
  for (int s = 0; s < 3; ++s) trqlogd_test::Append(&stream, LineRecord(1, s));
  Bytes partial = LineRecord(1, 3);
  stream.insert(stream.end(), partial.begin(), partial.begin() + 1000);
  pid_t child = fork();
  if (child == 0) {
    Client client(h.port(), true);
    client.Send(stream);
    usleep(200 * 1000);  // the bytes reach the service before the end
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  const pid_t ended = trq_test::WaitForChild(child, &status, trq_test::Program::kEndSeconds);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(ended, child) << "the client process did not end within " << trq_test::Program::kEndSeconds << " s";
  EXPECT_TRUE(ended == child && WIFSIGNALED(status));
  other.join();
  // The service serves on: a new client's line arrives.
  {
    Client after(h.port());
    ASSERT_TRUE(after.Send(LineRecord(2, 0)));
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Tally t =
      ReadBack(h, 3, per_client).Finish([](int c, int s) { return c == 0 || (c == 1 && s < 3) || (c == 2 && s == 0); });
  ExpectClean(t, "service_killed_client");
  EXPECT_EQ(t.unexpected, 0u);  // nothing of the partial record
  EXPECT_NE(h.Stderr().find("ended inside a record"), std::string::npos) << h.Stderr();
}

// Under AddressSanitizer freed memory stays resident in its quarantine, so
// the service's resident size would grow with every allocation it makes and
// frees (a statistics file a second, a retention pass), not with what it
// keeps. Without the quarantine the size measures what the service holds.
// The variable is this test process's and its children's alone.
void WithoutAddressSanitizerQuarantine() {
#if !defined(_WIN32)
  const char* given = getenv("ASAN_OPTIONS");
  std::string options = given != nullptr && *given != 0 ? std::string(given) + ":" : std::string();
  options += "quarantine_size_mb=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
}

// Eight writer processes at 1,000 lines per second each: the service's
// resident memory and descriptors stay flat, nothing is lost.
TEST(ServiceSoak, SteadyWritersForMinutes) {
  const int writers = 8;
  const double seconds = ShortOrLong(60.0, 600.0);
  const int rate = 1000;
  const int per_writer = static_cast<int>(seconds * rate);
  WithoutAddressSanitizerQuarantine();
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, rate));
  // Samples after a warm-up of a tenth of the run; memory and descriptors
  // at the first and at the highest sample.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 10));
  long rss_first = ResidentKiB(h.pid()), rss_max = rss_first;
  int fds_first = OpenFds(h.pid()), fds_max = fds_first;
  Stopwatch watch;
  while (watch.seconds() < seconds * 0.9 - 1) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, ResidentKiB(h.pid()));
    fds_max = std::max(fds_max, OpenFds(h.pid()));
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(seconds + 60), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Figure("service_soak_seconds", seconds, "s");
  Figure("service_soak_rss_first", static_cast<double>(rss_first), "KiB");
  Figure("service_soak_rss_growth", static_cast<double>(rss_max - rss_first), "KiB");
  Figure("service_soak_fds_growth", fds_max - fds_first, "fds");
  // Flat: the service keeps no state per line; a few pages of slack for the
  // allocator and the files' growth.
  EXPECT_LT(rss_max - rss_first, 4096);
  // One descriptor of slack: the flush works on a duplicate of a file's.
  EXPECT_LE(fds_max - fds_first, 1);
  Tally t = ReadBack(h, writers, per_writer).Finish();
  ExpectClean(t, "service_soak");
}

#endif  // a process that kills itself, /proc: Linux
}  // namespace
}  // namespace trq_suite
