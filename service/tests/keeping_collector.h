// A TCP collector of the forwarding tests' own, on loopback: it takes
// octet-counted messages ("LEN MSG") on one connection after another and
// keeps every one. Beside it, what the tests look for in what it kept.
#ifndef TRQLOGD_TESTS_KEEPING_COLLECTOR_H_
#define TRQLOGD_TESTS_KEEPING_COLLECTOR_H_

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_socket.h"

namespace trqlogd_test {

class KeepingCollector {
 public:
  uint16_t port() const { return peer_.port(); }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }

 private:
  void Serve(trq_test::SocketHandle c, const std::atomic<bool>& stop) {
    std::string in;
    char piece[65536];
    while (!stop) {
      if (!trq_test::ReadableSoon(c)) continue;
      const int r = trq_test::Receive(c, piece, sizeof piece);
      if (r <= 0) break;
      in.append(piece, static_cast<size_t>(r));
      for (;;) {
        const size_t space = in.find(' ');
        if (space == std::string::npos) break;
        const size_t length = strtoul(in.c_str(), nullptr, 10);
        if (in.size() < space + 1 + length) break;
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back(in.substr(space + 1, length));
        in.erase(0, space + 1 + length);
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::string> messages_;
  trq_test::LoopbackPeer peer_{
      [this](trq_test::SocketHandle c, size_t, const std::atomic<bool>& stop) { Serve(c, stop); }};
};

// Which of lines 0 .. count - 1 of `tag` are in `texts` (messages a
// collector kept, or a log's lines), by the marker "#TAG:N" they carry.
inline std::set<int> Markers(const std::vector<std::string>& texts, const std::string& tag, int count) {
  std::set<int> seen;
  const std::string head = "#" + tag + ":";
  for (const std::string& m : texts) {
    const size_t at = m.find(head);
    if (at == std::string::npos) continue;
    const int n = atoi(m.c_str() + at + head.size());
    if (n >= 0 && n < count) seen.insert(n);
  }
  return seen;
}

// How often `part` stands in `text`.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace trqlogd_test

#endif  // TRQLOGD_TESTS_KEEPING_COLLECTOR_H_
