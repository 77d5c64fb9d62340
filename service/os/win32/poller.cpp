// The wait for ready sockets on Windows: WSAPoll over the sockets of a set,
// with a loopback UDP socket of the set's own to wake a wait (os/poller.h).
//
// WSAPoll takes the whole set with every call, so the set lives in the
// Poller under a lock and each Wait polls a copy of it; a change made from
// another thread during a wait wakes it, so that the next round polls the
// changed set. A socket is removed only by the thread that waits on its
// set, or while nobody waits (the server keeps to that), so a tag that a
// wait reports is never one of a closed socket.
#include "internal.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "os/poller.h"

namespace trqlogd {
namespace os {
struct Poller::State {
  struct Entry {
    SOCKET socket;
    void* tag;
    bool input;
  };
  std::mutex mutex;
  std::vector<Entry> entries;  // guarded by mutex
  bool waiting = false;        // guarded by mutex: a Wait polls a copy
  SOCKET wake_in = INVALID_SOCKET;
  // Atomic: a Wake may come from another thread while Open makes it.
  std::atomic<SOCKET> wake_out{INVALID_SOCKET};
  std::atomic<bool> wake_pending{false};
  // The waiting thread's own: the copy polled and its tags.
  std::vector<WSAPOLLFD> polled;
  std::vector<void*> polled_tags;
  size_t first = 0;  // where the reporting starts, for fairness beyond `capacity`

  // After a change of the set: a wait in progress polls the new set.
  void ChangedLocked(Poller* poller) {
    if (waiting) poller->Wake();
  }
};

Poller::Poller() : state_(new State) {}

Poller::~Poller() {
  if (state_->wake_in != INVALID_SOCKET) closesocket(state_->wake_in);
  if (state_->wake_out.load() != INVALID_SOCKET) closesocket(state_->wake_out.load());
  delete state_;
}

bool Poller::Open(std::string* error) {
  // Two UDP sockets on loopback: wake_out is connected to wake_in, and a
  // datagram sent ends a wait that polls wake_in.
  State& st = *state_;
  st.wake_in = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET out = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = LoopbackAddress(0);
  int length = sizeof address;
  if (st.wake_in == INVALID_SOCKET || out == INVALID_SOCKET ||
      bind(st.wake_in, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(st.wake_in, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !PrepareSocket(st.wake_in) ||
      !PrepareSocket(out)) {
    *error = "the wake-up socket: " + LastSocketError();
    if (out != INVALID_SOCKET) closesocket(out);
    return false;
  }
  st.wake_out.store(out, std::memory_order_release);
  return true;
}

bool Poller::Add(Socket socket, void* tag) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.push_back({Sock(socket), tag, true});
  state_->ChangedLocked(this);
  return true;
}

void Poller::SetInput(Socket socket, void* tag, bool on) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (State::Entry& e : state_->entries) {
    if (e.socket == Sock(socket)) {
      e.tag = tag;
      e.input = on;
    }
  }
  state_->ChangedLocked(this);
}

void Poller::Remove(Socket socket) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<State::Entry>& entries = state_->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].socket == Sock(socket)) {
      entries[i] = entries.back();
      entries.pop_back();
      break;
    }
  }
  state_->ChangedLocked(this);
}

int Poller::Wait(int timeout_ms, void** tags, int capacity, std::string* error) {
  State& st = *state_;
  st.polled.clear();
  st.polled_tags.clear();
  st.polled.push_back({st.wake_in, POLLRDNORM, 0});
  st.polled_tags.push_back(nullptr);
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    for (const State::Entry& e : st.entries) {
      if (!e.input) continue;
      st.polled.push_back({e.socket, POLLRDNORM, 0});
      st.polled_tags.push_back(e.tag);
    }
    st.waiting = true;
  }
  int n = WSAPoll(st.polled.data(), static_cast<ULONG>(st.polled.size()), timeout_ms);
  int code = n < 0 ? WSAGetLastError() : 0;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.waiting = false;
  }
  if (n < 0) {
    if (code == WSAEINTR) return 0;
    *error = "WSAPoll: " + ErrorText(static_cast<unsigned long>(code));
    return -1;
  }
  if (st.polled[0].revents != 0) {
    // Cleared before the datagrams are taken: a Wake from now on sends
    // another, so none is lost.
    st.wake_pending.store(false, std::memory_order_release);
    char drain[64];
    while (recv(st.wake_in, drain, sizeof drain, 0) > 0) {
    }
  }
  // Ready sockets beyond `capacity` are reported by the next round; each
  // round starts at another place, so that none waits for long.
  const size_t count = st.polled.size() - 1;
  int out = 0;
  for (size_t k = 0; k < count && out < capacity; ++k) {
    size_t i = 1 + (st.first + k) % count;
    if (st.polled[i].revents != 0) tags[out++] = st.polled_tags[i];
  }
  st.first = count > 0 ? (st.first + 1) % count : 0;
  return out;
}

void Poller::Wake() {
  // Before Open there is no wait to end (and nothing may stay pending).
  const SOCKET out = state_->wake_out.load(std::memory_order_acquire);
  if (out == INVALID_SOCKET) return;
  // One datagram is enough until a wait has taken it.
  if (state_->wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  char one = 1;
  send(out, &one, 1, 0);
}

}  // namespace os
}  // namespace trqlogd
