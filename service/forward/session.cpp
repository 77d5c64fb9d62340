#include "session.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "diag.h"
#include "os/clock.h"
#include "os/net.h"
#include "os/tls_stream.h"

namespace trqlogd {
namespace forward {
namespace {

// Queued bytes are written at this size even before the next Settle.
constexpr size_t kWriteAt = 64 * 1024;

class TcpStream : public Stream {
 public:
  explicit TcpStream(os::Socket s) : socket_(s) {}
  ~TcpStream() override { os::CloseSocket(socket_); }
  bool Write(const char* data, size_t length, std::string* why) override {
    if (!os::SendAll(socket_, data, length, kIoTimeoutMs, why)) return false;
    written_ += length;
    return true;
  }
  long Read(char* buffer, size_t capacity, int timeout_ms, std::string* why) override {
    return os::Receive(socket_, buffer, capacity, timeout_ms, why);
  }
  bool Delivered(uint64_t* bytes, std::string* why) override {
    uint64_t held = 0;
    if (!os::Unacknowledged(socket_, written_, &held, why)) return false;
    *bytes = written_ - held;
    return true;
  }

 private:
  os::Socket socket_;
  uint64_t written_ = 0;
};

class OctetCountingSession : public Session {
 public:
  explicit OctetCountingSession(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  bool Send(const std::string& message, uint64_t id, std::string* why) override {
    const size_t before = out_.size();
    out_ += std::to_string(message.size());
    out_ += ' ';
    out_ += message;
    end_ += out_.size() - before;
    ends_.push_back({id, end_});
    return out_.size() < kWriteAt || WriteOut(why);
  }
  bool Settle(int timeout_ms, uint64_t* safe, std::string* why) override {
    *safe = safe_;
    if (!WriteOut(why)) return false;
    const size_t waiting = ends_.size();
    // While messages wait for their acknowledgement, it is looked for after
    // 1, 2, 4 ... ms rather than once at the end: the forwarder sends more
    // as soon as some are safe, and a quiet connection costs a few looks.
    const int64_t until = os::MonotonicMs() + timeout_ms;
    for (int64_t look = 1;; look *= 2) {
      const int64_t left = std::max<int64_t>(0, until - os::MonotonicMs());
      if (!DropWhatComes(static_cast<int>(ends_.empty() ? left : std::min(left, look)), why)) return false;
      // Asked after the wait, so that the acknowledgements of what was just
      // written had their time to come.
      uint64_t delivered = 0;
      if (!stream_->Delivered(&delivered, why)) return false;
      while (!ends_.empty() && ends_.front().end <= delivered) {
        safe_ = ends_.front().id;
        ends_.pop_front();
      }
      *safe = safe_;
      if (ends_.size() < waiting || ends_.empty() || os::MonotonicMs() >= until) break;
    }
    // With much of the window waiting the forwarder sends no more, so no
    // send can time out: a collector that takes nothing for as long is
    // broken all the same. (Where the system gives only a bound, fewer than
    // this many messages are ever waiting: a quiet connection is no stall.)
    const int64_t now = os::MonotonicMs();
    if (ends_.size() < waiting || ends_.size() < window() / 2) {
      moved_at_ = now;
    } else if (now - moved_at_ >= kIoTimeoutMs) {
      *why = "the collector takes nothing (send timed out: " + std::to_string(ends_.size()) +
             " messages waiting, none acknowledged for " + std::to_string(kIoTimeoutMs / 1000) + " s)";
      return false;
    }
    return true;
  }
  size_t window() const override { return 4096; }
  void Close() override {}

 private:
  struct End {
    uint64_t id;
    uint64_t end;  // the stream offset just after the message
  };

  bool WriteOut(std::string* why) {
    if (!out_.empty() && !stream_->Write(out_.data(), out_.size(), why)) return false;
    out_.clear();
    return true;
  }

  // Waits at most `wait_ms` for bytes from the collector and drops what
  // came: a plain syslog collector sends nothing, and whatever it does send
  // is read so that its socket never fills. A call reads a bounded amount,
  // so that a peer that sends without pause cannot hold the forwarder's
  // thread. False when the connection ended.
  bool DropWhatComes(int wait_ms, std::string* why) {
    constexpr size_t kDropMost = 256 * 1024;
    char ignored[512];
    for (size_t dropped = 0; dropped < kDropMost; wait_ms = 0) {
      long n = stream_->Read(ignored, sizeof ignored, wait_ms, why);
      if (n == os::kTimedOut) return true;
      if (n == 0) {
        *why = "the collector closed the connection";
        return false;
      }
      if (n < 0) return false;
      dropped += static_cast<size_t>(n);
    }
    return true;
  }

  std::unique_ptr<Stream> stream_;
  std::string out_;
  uint64_t end_ = 0;      // bytes queued on the stream so far
  std::deque<End> ends_;  // the messages not yet safe, oldest first
  uint64_t safe_ = 0;
  int64_t moved_at_ = os::MonotonicMs();  // when messages last became safe, or few were waiting
};

constexpr uint32_t kLastTxnr = 999999999;  // RELP's transaction numbers go from 1 to this, then start again
// Of a collector's text (an error answer), this much is shown.
constexpr size_t kPeerTextMost = 200;
// One Settle reads at most this much before it gives the forwarder its
// turn again: a window's answers are a few dozen KiB, and a peer that
// sends frames without end must not hold the collector's thread.
constexpr size_t kExchangeReadMost = 256 * 1024;
// At Close the answer is awaited this long in all.
constexpr int kCloseWaitMs = 1000;

class RelpSession : public Session {
 public:
  RelpSession(std::unique_ptr<Stream> stream, int answer_timeout_ms)
      : stream_(std::move(stream)), answer_timeout_ms_(answer_timeout_ms) {}

  bool Open(std::string* why) {
    out_ = RelpFrameText(NextTxnr(), "open", "relp_version=0\nrelp_software=trqlogd\ncommands=syslog");
    if (!stream_->Write(out_.data(), out_.size(), why)) return false;
    out_.clear();
    RelpFrame frame;
    if (!ReadFrame(kIoTimeoutMs, &frame, why)) return false;
    if (frame.command != "rsp" || frame.data.compare(0, 3, "200") != 0) {
      *why = "the collector refused the RELP session: " + Printable(frame.data, kPeerTextMost);
      return false;
    }
    return true;
  }

  bool Send(const std::string& message, uint64_t id, std::string* why) override {
    uint32_t txnr = NextTxnr();
    AppendRelpFrame(txnr, "syslog", message, &out_);
    if (open_.empty()) waiting_since_ = os::MonotonicMs();
    open_.push_back({txnr, id, false});
    return out_.size() < kWriteAt || WriteOut(why);
  }

  bool Settle(int timeout_ms, uint64_t* safe, std::string* why) override {
    bool up = Exchange(timeout_ms, why);
    // Answers that came before the connection ended count all the same:
    // what they acknowledge is not sent again.
    bool moved = false;
    while (!open_.empty() && open_.front().acked) {
      safe_ = open_.front().id;
      open_.pop_front();
      moved = true;
    }
    *safe = safe_;
    // The wait for an answer starts again with each step forward.
    if (moved || open_.empty()) waiting_since_ = os::MonotonicMs();
    if (up && !open_.empty() && os::MonotonicMs() - waiting_since_ >= answer_timeout_ms_) {
      char within[32];
      snprintf(within, sizeof within, "%.1f s", answer_timeout_ms_ / 1000.0);
      *why = "the collector acknowledged none of the " + std::to_string(open_.size()) + " messages on the way within " +
             within;
      return false;
    }
    return up;
  }

  // Writes what is queued and takes the answers that come within
  // `timeout_ms`; false with `why` when the connection ended.
  bool Exchange(int timeout_ms, std::string* why) {
    if (!WriteOut(why)) return false;
    int wait = open_.empty() ? 0 : timeout_ms;
    for (size_t read = 0; read < kExchangeReadMost;) {
      RelpFrame frame;
      int taken = TakeRelpFrame(&in_, kRelpAnswerMost, &frame);
      if (taken < 0) {
        *why = NoFrame();
        return false;
      }
      if (taken == 0) {
        size_t before = in_.size();
        if (!Fill(wait, why)) return false;
        read += in_.size() - before;
        if (timed_out_) break;
        wait = 0;
        continue;
      }
      if (!Answer(frame, why)) return false;
    }
    return true;
  }

  // The collector answers each transaction in turn; with this many open,
  // the round trip to it is hidden behind the writing of the next ones.
  // imrelp takes any number open; the memory it costs here is bounded by
  // the queued frames (about this many messages).
  size_t window() const override { return 2048; }

  void Close() override {
    std::string why;
    uint32_t txnr = NextTxnr();
    std::string frame = RelpFrameText(txnr, "close", "");
    if (!WriteOut(&why) || !stream_->Write(frame.data(), frame.size(), &why)) return;
    // The answer is awaited briefly; the connection ends either way.
    int64_t until = os::MonotonicMs() + kCloseWaitMs;
    RelpFrame answer;
    for (int64_t left = kCloseWaitMs; left > 0; left = until - os::MonotonicMs()) {
      if (!ReadFrame(static_cast<int>(left), &answer, &why) || answer.txnr == txnr) break;
    }
  }

 private:
  struct Pending {
    uint32_t txnr;
    uint64_t id;
    bool acked;
  };

  uint32_t NextTxnr() {
    txnr_ = txnr_ >= kLastTxnr ? 1 : txnr_ + 1;
    return txnr_;
  }

  bool WriteOut(std::string* why) {
    if (!out_.empty() && !stream_->Write(out_.data(), out_.size(), why)) return false;
    out_.clear();
    return true;
  }

  // Reads what came within `timeout_ms` into in_; timed_out_ says none came.
  bool Fill(int timeout_ms, std::string* why) {
    char piece[16384];
    long n = stream_->Read(piece, sizeof piece, timeout_ms, why);
    timed_out_ = n == os::kTimedOut;
    if (timed_out_) return true;
    if (n == 0) *why = "the collector closed the connection";
    if (n <= 0) return false;
    in_.append(piece, static_cast<size_t>(n));
    return true;
  }

  // The reason for bytes that are no answer, with the start of their first
  // line (the same whatever the reads took in, so that a repeated failure
  // reads the same).
  std::string NoFrame() const {
    constexpr size_t kShown = 32;
    return "the collector sent no RELP answer (a frame of at most " + std::to_string(kRelpAnswerMost) +
           " bytes): " + Printable(in_.substr(0, std::min(in_.find('\n'), kShown)), kPeerTextMost);
  }

  // One whole frame within `timeout_ms` in all: a peer that sends its
  // bytes one by one does not stretch the wait.
  bool ReadFrame(int timeout_ms, RelpFrame* frame, std::string* why) {
    const int64_t until = os::MonotonicMs() + timeout_ms;
    for (;;) {
      int taken = TakeRelpFrame(&in_, kRelpAnswerMost, frame);
      if (taken > 0) return true;
      if (taken < 0) {
        *why = NoFrame();
        return false;
      }
      const int64_t left = until - os::MonotonicMs();
      timed_out_ = left <= 0;
      if (!timed_out_ && !Fill(static_cast<int>(left), why)) return false;
      if (timed_out_) {
        *why = "the collector did not answer in time";
        return false;
      }
    }
  }

  bool Answer(const RelpFrame& frame, std::string* why) {
    if (frame.command == "serverclose") {
      *why = "the collector ended the RELP session";
      return false;
    }
    if (frame.command != "rsp") return true;  // nothing else is for a client; ignored
    Pending* o = OpenOf(frame.txnr);
    if (o == nullptr) return true;  // an answer to nothing open (an old close): nothing to do
    if (frame.data.compare(0, 3, "200") != 0) {
      *why = "the collector refused a message: " + Printable(frame.data, kPeerTextMost);
      return false;
    }
    o->acked = true;
    return true;
  }

  // The open transaction `txnr`, or null. The open ones have consecutive
  // numbers (wrapping after kLastTxnr), so its place follows from the first's.
  Pending* OpenOf(uint32_t txnr) {
    if (open_.empty() || txnr == 0 || txnr > kLastTxnr) return nullptr;
    uint32_t first = open_.front().txnr;
    size_t at = txnr >= first ? txnr - first : static_cast<size_t>(txnr) + kLastTxnr - first;
    if (at >= open_.size() || open_[at].txnr != txnr) return nullptr;
    return &open_[at];
  }

  std::unique_ptr<Stream> stream_;
  std::string out_, in_;
  uint32_t txnr_ = 0;
  std::deque<Pending> open_;
  uint64_t safe_ = 0;
  bool timed_out_ = false;
  int answer_timeout_ms_;
  int64_t waiting_since_ = 0;  // when the wait for the oldest open message's answer began (or last moved on)
};

}  // namespace

void WireCount::Wrote(size_t n) {
  plain_ += n;
  if (ends_.size() >= kMostEnds) ends_.pop_front();  // its bytes now count with the next end
  ends_.push_back({plain_, wire_});
}

uint64_t WireCount::DeliveredOf(uint64_t acknowledged) {
  while (!ends_.empty() && ends_.front().wire <= acknowledged) {
    delivered_ = ends_.front().plain;
    ends_.pop_front();
  }
  return delivered_;
}

bool WireCount::DeliveredOn(os::Socket s, uint64_t* bytes, std::string* why) {
  uint64_t held = 0;
  if (!os::Unacknowledged(s, wire_, &held, why)) return false;
  *bytes = DeliveredOf(wire_ - held);
  return true;
}

std::unique_ptr<Stream> OpenStream(const CollectorUrl& url, const TlsFiles& tls, std::string* why, bool* at_tls) {
  if (at_tls != nullptr) *at_tls = false;
  os::Socket s = os::Connect(url.host, url.port, kIoTimeoutMs, why);
  if (s == os::kNoSocket) return nullptr;
  if (OverTls(url.transport)) {
    std::unique_ptr<Stream> stream = OpenTlsStream(s, url, tls, why);
    if (stream == nullptr && at_tls != nullptr) *at_tls = true;
    return stream;
  }
  return std::unique_ptr<Stream>(new TcpStream(s));
}

std::unique_ptr<Session> OpenOctetCountingSession(std::unique_ptr<Stream> stream) {
  return std::unique_ptr<Session>(new OctetCountingSession(std::move(stream)));
}

std::unique_ptr<Session> OpenRelpSession(std::unique_ptr<Stream> stream, int answer_timeout_ms, std::string* why) {
  std::unique_ptr<RelpSession> session(new RelpSession(std::move(stream), answer_timeout_ms));
  if (!session->Open(why)) return nullptr;
  return std::unique_ptr<Session>(session.release());
}

void AppendRelpFrame(uint32_t txnr, const char* command, const std::string& data, std::string* out) {
  char header[48];
  int n = snprintf(header, sizeof header, "%u %s %zu", static_cast<unsigned>(txnr), command, data.size());
  out->append(header, n > 0 ? static_cast<size_t>(n) : 0);
  if (!data.empty()) {
    out->push_back(' ');
    out->append(data);
  }
  out->push_back('\n');
}

std::string RelpFrameText(uint32_t txnr, const std::string& command, const std::string& data) {
  std::string frame;
  AppendRelpFrame(txnr, command.c_str(), data, &frame);
  return frame;
}

int TakeRelpFrame(std::string* input, size_t data_most, RelpFrame* frame) {
  // Header fields are short: a peer that sends more without a space is no
  // RELP peer, and is not buffered without end.
  constexpr size_t kHeaderMost = 9 + 1 + 32 + 1 + 9 + 1;
  size_t sp1 = input->find(' ');
  if (sp1 == std::string::npos) return input->size() > kHeaderMost ? -1 : 0;
  size_t sp2 = input->find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return input->size() > kHeaderMost ? -1 : 0;
  size_t len_end = input->find_first_of(" \n", sp2 + 1);
  if (len_end == std::string::npos) return input->size() > kHeaderMost ? -1 : 0;
  std::string txnr = input->substr(0, sp1), length = input->substr(sp2 + 1, len_end - sp2 - 1);
  if (txnr.empty() || txnr.size() > 9 || txnr.find_first_not_of("0123456789") != std::string::npos || length.empty() ||
      length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos || sp2 - sp1 - 1 == 0 ||
      sp2 - sp1 - 1 > 32) {
    return -1;
  }
  size_t data_length = std::stoul(length);
  if (data_length > data_most) return -1;
  size_t data_at = len_end + ((*input)[len_end] == ' ' ? 1 : 0);
  if ((*input)[len_end] == '\n' && data_length != 0) return -1;
  size_t trailer = data_at + data_length;
  if ((*input)[len_end] == '\n') trailer = len_end;
  if (input->size() <= trailer) return 0;
  if ((*input)[trailer] != '\n') return -1;
  frame->txnr = static_cast<uint32_t>(std::stoul(txnr));
  frame->command = input->substr(sp1 + 1, sp2 - sp1 - 1);
  frame->data = (*input)[len_end] == '\n' ? std::string() : input->substr(data_at, data_length);
  input->erase(0, trailer + 1);
  return 1;
}

}  // namespace forward
}  // namespace trqlogd
