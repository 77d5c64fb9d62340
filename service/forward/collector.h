// One collector of the forwarder (forwarder.h): its thread ships every
// log's records from the files, in order, to that collector, keeps where
// each log stands (what the collector has taken is safe, and saved in the
// state directory), reconnects with a growing wait, finds its place again
// when a file was rewritten or begun anew, and works out the backlog for
// the statistics. Implemented in collector.cpp; Forwarder owns one per
// collector URL.
#ifndef TRQLOGD_FORWARD_COLLECTOR_H_
#define TRQLOGD_FORWARD_COLLECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector_url.h"
#include "diag.h"
#include "forwarder.h"
#include "log_file_set.h"
#include "position.h"
#include "session.h"
#include "syslog_message.h"

namespace trqlogd {
namespace forward {

class Forwarder::Collector {
 public:
  // Works with its own copy of `config`, so that a reload that changes
  // the forwarder's never reaches a running collector.
  Collector(Forwarder& owner, const ForwardConfig& config, const CollectorUrl& url);
  // Takes in the positions saved in the state directory: what stands there
  // and is no positions file is set aside, a damaged file is passed over,
  // and a position in a directory its log is not written to is dropped.
  // False only when the file cannot be read.
  bool Load(std::string* why);
  // Starts the collector's thread; Stop ends it (Run says how).
  void Start();
  void Stop();

  // Whether this collector is past `file` of the log at `key`.
  bool Finished(const std::string& key, int32_t generation, int32_t time, const std::string& file);
  // The figures for the statistics.
  CollectorStatus Status();
  const std::string& url() const { return url_.text; }

 private:
  struct Cursor {
    Position at;  // where the next read starts
  };
  // What becomes safe with message `id`. Most entries are one piece
  // passed in the file of the position committed before it (its offset
  // after and its anchor: no copy of the whole position per line); a move
  // to another file, or a cursor set anew, carries the whole position.
  struct InFlight {
    uint64_t id;
    const std::string* key;  // the key of cursors_ (map nodes stay put)
    uint64_t offset;
    Anchor anchor;
    std::unique_ptr<Position> whole;
  };

  // A run of failed attempts: connections refused, or sessions that ended
  // before the collector took anything. Its start is said (the first
  // "connected" and "connection lost" of it), a new reason in it too, then
  // only a reminder now and then, and its end, when a session delivers.
  struct Episode {
    bool on = false;
    uint64_t first_attempt = 0;  // the number of the connect that failed first
    int64_t since_wall_ms = 0;
    int64_t said_at_ms = 0;         // monotonic: when it was last said
    bool connected_said = false;    // its "connected" was said (or came before it, for a lost session)
    bool connect_silent = false;    // the present session's "connected" was left out
    std::vector<std::string> said;  // the failures said, to leave out their repetitions
  };
  // The backlog figures of the statistics are worked out this often.
  static constexpr int64_t kBehindEveryMs = 2000;
  // An episode says at most this many different failures (a collector
  // whose error text changes at every attempt gets reminders after them).
  static constexpr size_t kFailuresSaid = 8;

  // The collector's thread: rounds of connecting when due, shipping and
  // settling, saving the positions and working out the backlog, until Stop;
  // then what is on the way is settled briefly and the positions saved.
  void Run();
  // One connect, when its time has come.
  void TryConnect();
  // Ships a round from the logs and settles what the session has on the
  // way; a lost session is dropped. The records shipped.
  size_t ShipAndSettle();
  // The next connect after the present wait, which then doubles up to
  // backoff_most_ms.
  void RetryLater();
  void SettleAtStop();

  bool Stopping();
  void Pause(int ms);
  void RefreshLogs();
  Position CommittedOrNew(const std::string& key, const LogRef& ref);
  // `*at_tls`: the failure was the TLS step's (a certificate refused).
  bool Connect(std::string* why, bool* at_tls);

  // Says a failure: at the start of an episode and when its reason is new
  // in it; a repetition only as a reminder, at most once per remind_every_ms.
  // `connected`: the failure is a session's loss, whose "connected" was said.
  // `event`: the class of its diagnostic.
  void Failed(const std::string& what, bool connected, Event event = Event::kCollectorUnreachable);

  // A session delivered: an episode of failures, if any, is over. It is
  // said unless a "connected" of this session, after no more than one
  // failed attempt, has told it already.
  void Mended();

  // What was on the way is sent again from the last safe position.
  void Disconnect(const std::string& why);
  void SetError(const std::string& why);
  void Count(uint64_t CollectorStatus::*counter, uint64_t n = 1);

  // Ships from every log, each in turn, while the session's window has room.
  bool ShipRound(size_t* shipped, std::string* why);

  // The log's files in the reader's order.
  std::vector<LogFileEntry> Files(const Position& p) { return ListLogFiles(p.dir, p.log); }

  // The first file after the position's file; false when there is none.
  bool NextFile(const Position& p, const std::vector<LogFileEntry>& files, LogFileEntry* next);
  bool Listed(const Position& p, const std::vector<LogFileEntry>& files);

  // Moves the cursor to the next file; a move that no message carries to
  // the collector (nothing on the way) is safe at once.
  void MoveTo(const std::string& key, Cursor& c, const LogFileEntry& next);

  // The cursor's whole position is safe with what is on the way now, or
  // at once when nothing is.
  void NoteWhole(const std::string& key, const Cursor& c);

  // The cursor passed a piece of its file; safe with message `id`, or at
  // once when `id` is 0 (a piece that no message carries, nothing on the way).
  void NotePassed(const std::string& key, const Cursor& c, uint64_t id);

  bool ShipFrom(const std::string& key, Cursor& c, size_t room, size_t* shipped, std::string* why);

  // The text of the record piece at `data`: the piece itself without its
  // line end where it is one line (the common case, no copy), or its lines
  // joined in record_.
  std::string_view RecordText(const char* data, size_t length);

  // Reads one chunk at the cursor (checking first that the bytes before it
  // are still the record shipped last) and ships the records in it.
  // `consumed_all`: nothing is left in the file after the cursor.
  bool ShipChunk(const std::string& key, Cursor& c, size_t room, size_t* shipped, bool* consumed_all, bool* finished,
                 std::string* why);
  // Reads the bytes at the cursor into chunk_, after the `back` bytes of
  // the record shipped last. A file that is there but cannot be read now is
  // tried again in the next round, never skipped.
  enum class ChunkRead { kRead, kUnreadable, kGone };
  ChunkRead ReadChunk(const Cursor& c, size_t* back);
  // Whether chunk_ begins with the record shipped last (its `back` bytes),
  // or the cursor is at the start of its file.
  bool FollowsLastShipped(const Cursor& c, size_t back) const;
  // Ships the records of chunk_ from `*p` on while the window has room,
  // moving `*p` past them; false when a send failed.
  bool ShipRecords(const std::string& key, Cursor& c, size_t room, bool at_end, bool file_done, size_t* p,
                   size_t* shipped, std::string* why);

  // Where the newest of `recent` that still stands in the file at `path`
  // ends: true with `offset` after it and `kept` the anchors up to it;
  // `size` is the file's length as read (0 when it cannot be read).
  bool FindRecent(const std::string& path, const std::vector<Anchor>& recent, uint64_t* offset, size_t* kept,
                  uint64_t* size);

  // The bytes before the cursor are not the record shipped last: a delete
  // or replace rewrote the file, or it is another file at the same name
  // (the log's files were removed and begun anew), or the position lies
  // past the file's end. The cursor goes on after the newest of its recent
  // records that still stands in the file; when none does, the whole log
  // is looked through (Relocate): records may be sent again, none is lost.
  void Refind(const std::string& key, Cursor& c);

  // Checks the cursor's position against the log's files as they are now.
  // The file it names gives its generation and time (the stored numbers
  // may be damaged). A file that is gone while no file after it is there
  // means that the log's files were removed by hand and begun anew (their
  // new numbers sort before the old ones): the position is looked for by
  // content. True when the cursor was moved.
  bool Check(const std::string& key, Cursor& c, const std::vector<LogFileEntry>& files);

  // The cursor goes on after the newest of its recent records in the
  // log's files (the newest file first), or, when none holds one, from the
  // log's oldest file: records may be sent again, none is skipped.
  void Relocate(const std::string& key, Cursor& c, const std::vector<LogFileEntry>& files, const std::string& what);

  void SetCommitted(const std::string& key, const Position& p);

  // Applies what became safe, in the order it was shipped, under one hold
  // of the lock.
  void Commit(uint64_t safe);
  // Writes the positions to the state directory when they changed, at most
  // every few hundred milliseconds unless `now`.
  void SaveIfDue(bool now);
  // The backlog for the statistics: its bytes, and its records, counted up
  // to a bound and estimated beyond it.
  void UpdateBehindIfDue();
  uint64_t CountRecords(const std::string& path, uint64_t from, uint64_t to);

  Forwarder& owner_;
  const ForwardConfig config_;
  CollectorUrl url_;
  std::string state_file_;
  MessageSource source_;
  std::thread thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;

  // The collector thread's own.
  std::unique_ptr<Session> session_;
  std::map<std::string, Cursor> cursors_;
  std::vector<std::string> order_;
  uint64_t logs_version_ = 0;
  std::deque<InFlight> in_flight_;
  std::string chunk_;  // the bytes of the last read
  // The record (where its lines must be joined) and the message being
  // made, kept from one record to the next so that their buffers are reused.
  std::string record_, message_;
  SyslogMessageBuilder builder_;
  uint64_t next_id_ = 1;
  Episode episode_;
  // The connects: the wait before the next one starts at backoff_first_ms
  // again once a session delivers.
  struct Retry {
    int backoff_ms = 0;
    int64_t next_at_ms = 0;
    bool ever_connected = false;
    uint64_t session_first_id = 0;  // the first message id of the present session
    bool delivered = false;         // the present session got something acknowledged
  } retry_;
  uint64_t attempts_ = 0;      // connects tried
  bool save_failing_ = false;  // the last save of the positions failed (and was reported)
  int64_t behind_at_ = -kBehindEveryMs;

  // Shared with the statistics and with retention.
  std::mutex mutex_;
  Positions committed_;
  bool dirty_ = false;
  int64_t saved_at_ = 0;
  CollectorStatus status_;
};

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_COLLECTOR_H_
