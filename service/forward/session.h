// How messages reach a collector: a byte stream (plain TCP, or TLS over it)
// and the protocol on it: octet-counted syslog (RFC 6587) or RELP.
#ifndef TRQLOGD_FORWARD_SESSION_H_
#define TRQLOGD_FORWARD_SESSION_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "collector_url.h"
#include "os/net.h"

namespace trqlogd {
namespace forward {

// The files that TLS connections use. Verification is never turned off: the
// server's certificate must chain to `ca_file` (the system's trusted
// authorities when empty) and name the host of the URL.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;  // client certificate, optional (with key_file)
  std::string key_file;
};

// A connected byte stream. Read waits at most timeout_ms: the bytes read,
// 0 when the peer closed, os::kTimedOut or os::kFailed (with `why`).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Write(const char* data, size_t length, std::string* why) = 0;
  virtual long Read(char* buffer, size_t capacity, int timeout_ms, std::string* why) = 0;
  // How many of the bytes given to Write so far (from the first) have left
  // this machine and been acknowledged by the peer's system, as far as the
  // system tells (os::Unacknowledged); false with `why` when the
  // connection is known to be down.
  virtual bool Delivered(uint64_t* bytes, std::string* why) = 0;
};

// For a TLS stream: what its socket carries is records (and the
// handshake), not the bytes given to Write. Each Write's end is noted at the
// socket's count of bytes after its last record, and its bytes count as
// delivered once the socket's bytes up to there are acknowledged. Ends not
// asked about (RELP never asks) are merged, oldest first, into the next:
// later, never sooner.
class WireCount {
 public:
  // `n` more bytes were put on the socket.
  void Put(size_t n) { wire_ += n; }
  // A Write of `n` bytes was put on the socket whole.
  void Wrote(size_t n);
  uint64_t wire() const { return wire_; }
  // The bytes of whole Writes whose records end within the first
  // `acknowledged` bytes of the socket.
  uint64_t DeliveredOf(uint64_t acknowledged);
  // Stream::Delivered of a TLS stream on `s`: DeliveredOf the bytes that
  // the system no longer holds (os::Unacknowledged).
  bool DeliveredOn(os::Socket s, uint64_t* bytes, std::string* why);

 private:
  struct End {
    uint64_t plain, wire;
  };
  static constexpr size_t kMostEnds = 4096;
  uint64_t wire_ = 0, plain_ = 0, delivered_ = 0;
  std::deque<End> ends_;
};

// Time a collector has to take our bytes or to answer before the
// connection counts as broken.
constexpr int kIoTimeoutMs = 10000;

// A stream to the collector of `url`: TCP for relp:// and tcp://, TLS 1.2
// or later for tls:// and relp+tls://. Null with `why`, and `*at_tls` (where
// given) true when the connection was made and the TLS step failed.
std::unique_ptr<Stream> OpenStream(const CollectorUrl& url, const TlsFiles& tls, std::string* why,
                                   bool* at_tls = nullptr);

// One protocol session. Messages get rising ids; Settle says up to which id
// every message is safe with the collector.
class Session {
 public:
  virtual ~Session() = default;
  // Queues one message (written out by Settle, or sooner when much is queued).
  virtual bool Send(const std::string& message, uint64_t id, std::string* why) = 0;
  // Writes what is queued, waits at most `timeout_ms` for answers and sets
  // `safe` to the highest id up to which every message is safe (0: none
  // yet), also when it returns false with `why` because the connection is
  // gone: answers that came before its end count.
  virtual bool Settle(int timeout_ms, uint64_t* safe, std::string* why) = 0;
  // Messages that may be sent and not yet safe at once.
  virtual size_t window() const = 0;
  // An orderly end where the protocol has one.
  virtual void Close() = 0;
};

// RFC 6587 octet counting: "LENGTH SP MESSAGE". The collector answers
// nothing, so a message counts as safe once every byte through its end has
// been acknowledged by the collector's system (Stream::Delivered) on a
// connection that is still up; what the collector's socket and process
// held when it went down is lost (docs/central-logging.md states that window). A
// connection that ends, or a send that times out, adds nothing: what it
// held is sent again on the next one.
std::unique_ptr<Session> OpenOctetCountingSession(std::unique_ptr<Stream> stream);

// RELP (open, syslog, close; each answered "rsp 200"), the client side: a
// message is safe once the collector acknowledged it and every earlier one.
// A client of our own rather than librelp: the protocol is a few frames,
// and the same code runs in the Windows build, for which librelp is not
// packaged, over the same socket calls (os/net.h) as TCP and TLS.
// Settle fails when messages are open and the collector acknowledged none
// of them for `answer_timeout_ms` (it stalls, or answers transactions
// never sent): the connection counts as broken and they go out again.
// Null with `why` when the collector refuses the open.
std::unique_ptr<Session> OpenRelpSession(std::unique_ptr<Stream> stream, int answer_timeout_ms, std::string* why);

// One RELP frame: "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
struct RelpFrame {
  uint32_t txnr = 0;
  std::string command, data;
};
// The longest data of a frame that the client takes: a collector answers
// "200 OK" or an error text, never more than a few words. A longer frame is
// a protocol error, refused as soon as its header is read, so that a peer
// cannot make the client buffer what its header announces.
constexpr size_t kRelpAnswerMost = 4096;
// Takes the first whole frame off the front of `input`: 1 taken, 0 more
// bytes needed, -1 the bytes are no RELP frame or announce data longer
// than `data_most`.
int TakeRelpFrame(std::string* input, size_t data_most, RelpFrame* frame);
std::string RelpFrameText(uint32_t txnr, const std::string& command, const std::string& data);
// The same frame appended to `out` (commands are short words of ours).
void AppendRelpFrame(uint32_t txnr, const char* command, const std::string& data, std::string* out);

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_SESSION_H_
