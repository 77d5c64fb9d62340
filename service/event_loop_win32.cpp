// The service's event loop on Windows: WSAPoll over the sockets of a set,
// with a loopback UDP socket of the set's own to wake a wait, and the
// console control handler for the stop. See event_loop.h.
//
// WSAPoll takes the whole set with every call, so the set lives in the
// Poller under a lock and each Wait polls a copy of it; a change made from
// another thread during a wait wakes it, so that the next round polls the
// changed set. A handle is removed only by the thread that waits on its
// set, or while nobody waits (the server keeps to that), so a tag that a
// wait reports is never one of a closed handle.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "event_loop.h"

namespace trqlogd {
namespace loop {
namespace {

SOCKET Sock(Handle handle) { return static_cast<SOCKET>(handle); }

std::string ErrorText(int code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) {
    text[--n] = 0;
  }
  char number[32];
  snprintf(number, sizeof number, "error %d", code);
  return n > 0 ? std::string(text) + " (" + number + ")" : std::string(number);
}

// Not inherited by the processes the service might start, and never
// blocking.
bool Prepare(SOCKET s) {
  u_long non_blocking = 1;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

sockaddr_in Loopback(uint16_t network_port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = network_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool StartNetwork(std::string* error) {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    *error = "WSAStartup: " + ErrorText(rc);
    return false;
  }
  return true;
}

std::string LastSocketError() { return ErrorText(WSAGetLastError()); }

Handle OpenLoopbackListener(uint16_t network_port, std::string* error) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = "socket: " + LastSocketError();
    return kNoHandle;
  }
  // Windows lets a second socket bind a port that a first one has with
  // SO_REUSEADDR, and would hand it our writers' lines: the port is ours
  // alone. (A restart binds again at once all the same: Windows keeps no
  // listening port in TIME_WAIT.)
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address = Loopback(network_port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(network_port)) + ": " + LastSocketError();
    closesocket(s);
    return kNoHandle;
  }
  if (listen(s, SOMAXCONN) != 0 || !Prepare(s)) {
    *error = "listen: " + LastSocketError();
    closesocket(s);
    return kNoHandle;
  }
  return static_cast<Handle>(s);
}

AcceptResult Accept(Handle listener, Handle* connection, std::string* error) {
  SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    if (!Prepare(s)) {
      *error = LastSocketError();
      closesocket(s);
      return AcceptResult::kFailed;
    }
    *connection = static_cast<Handle>(s);
    return AcceptResult::kAccepted;
  }
  int code = WSAGetLastError();
  *error = ErrorText(code);
  switch (code) {
    case WSAEWOULDBLOCK: return AcceptResult::kEmpty;
    case WSAEINTR:
    case WSAECONNRESET: return AcceptResult::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS: return AcceptResult::kOutOfRoom;
    default: return AcceptResult::kFailed;
  }
}

ReceiveResult Receive(Handle connection, void* buffer, size_t capacity, size_t* size) {
  int most = capacity > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
  int n = recv(Sock(connection), static_cast<char*>(buffer), most, 0);
  if (n > 0) {
    *size = static_cast<size_t>(n);
    return ReceiveResult::kData;
  }
  if (n < 0) {
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return ReceiveResult::kNothing;
  }
  return ReceiveResult::kClosed;
}

void ShutdownSend(Handle connection) { shutdown(Sock(connection), SD_SEND); }

void CloseSocket(Handle socket) { closesocket(Sock(socket)); }

bool HasInput(Handle socket) {
  WSAPOLLFD p = {Sock(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 1;
}

int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

// Sleep counts whole milliseconds (and on Windows as it is set up by
// default, rounds up to its timer's tick): a short pause lasts at least
// one millisecond.
void SleepMicros(unsigned micros) { Sleep((micros + 999) / 1000); }

// ---- Poller ---------------------------------------------------------------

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
  SOCKET wake_out = INVALID_SOCKET;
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
  if (state_->wake_out != INVALID_SOCKET) closesocket(state_->wake_out);
  delete state_;
}

bool Poller::Open(std::string* error) {
  // Two UDP sockets on loopback: wake_out is connected to wake_in, and a
  // datagram sent ends a wait that polls wake_in.
  State& st = *state_;
  st.wake_in = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  st.wake_out = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = Loopback(0);
  int length = sizeof address;
  if (st.wake_in == INVALID_SOCKET || st.wake_out == INVALID_SOCKET ||
      bind(st.wake_in, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(st.wake_in, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(st.wake_out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !Prepare(st.wake_in) ||
      !Prepare(st.wake_out)) {
    *error = "the wake-up socket: " + LastSocketError();
    return false;
  }
  return true;
}

bool Poller::Add(Handle handle, void* tag) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->entries.push_back({Sock(handle), tag, true});
  state_->ChangedLocked(this);
  return true;
}

void Poller::SetInput(Handle handle, void* tag, bool on) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (State::Entry& e : state_->entries) {
    if (e.socket == Sock(handle)) {
      e.tag = tag;
      e.input = on;
    }
  }
  state_->ChangedLocked(this);
}

void Poller::Remove(Handle handle) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<State::Entry>& entries = state_->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].socket == Sock(handle)) {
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
    *error = "WSAPoll: " + ErrorText(code);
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
  // One datagram is enough until a wait has taken it.
  if (state_->wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  char one = 1;
  send(state_->wake_out, &one, 1, 0);
}

// ---- StopSignals ----------------------------------------------------------

namespace {

std::atomic<StopSignals::StopCallback> g_on_stop{nullptr};
std::atomic<void*> g_stop_context{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT: name = "Ctrl+C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl+Break"; break;
    case CTRL_CLOSE_EVENT: name = "the closing of its console"; break;
    default: return FALSE;  // log-off and shut-down: for services, not a console program
  }
  StopSignals::StopCallback on_stop = g_on_stop.load();
  if (on_stop != nullptr) on_stop(g_stop_context.load(), name);
  // At the closing of the console Windows ends the process as soon as
  // this returns: wait here for the stop to finish (the process ends when
  // the service returns from main), as long as Windows lets it.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() = default;

StopSignals::~StopSignals() {
  if (handle_ != kNoHandle) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool StopSignals::Take(Poller*, void*, StopCallback on_stop, void* context, std::string* error) {
  g_stop_context.store(context);
  g_on_stop.store(on_stop);
  // A process started in a new process group ignores Ctrl+C until it says
  // otherwise; it stops the service wherever it comes from.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    *error = "SetConsoleCtrlHandler: " + ErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  handle_ = 0;  // the handler is set
  return true;
}

StopSignals::Received StopSignals::Read() { return Received(); }

}  // namespace loop
}  // namespace trqlogd
