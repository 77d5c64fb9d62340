// Time strings, the log context and the transport to the log service.

// ============================================================================
// Time strings
// ============================================================================

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "TRQCommon.h"
#include "error_record.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wscan.h"
#include "wtext.h"

namespace trq {
namespace {

// Failure points of TRQTimeParseString; the numbers are part of the
// interface.
constexpr unsigned int kLineParseArgumentMissing = 584;
constexpr unsigned int kLineParseNoTimeStamp = 665;

std::atomic<uint32_t> g_time_stamp_style{0};

// Room for either form with its zone and terminator, whatever numbers the
// clock or the conversion hand over (seven 11-character numbers, the
// separators and the zone), so the text is only ever cut at the caller's
// capacity.
constexpr size_t kStampRoom = 112;

// A time value arrives as `long`, which is wider than 32 bits on some
// platforms: its low 32 bits are the value, as a signed number.
int32_t TimeValueOf(long value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value))); }

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Leap years of the Gregorian calendar from year 1 through `year`.
int64_t LeapYearsThrough(int64_t year) { return FloorDiv(year, 4) - FloorDiv(year, 100) + FloorDiv(year, 400); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the first day of `month` (0-11) of `year`.
int64_t DaysToMonth(int64_t year, int month) {
  static const int kCommonYear[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const int kLeapYear[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
  const int64_t days_to_year = (year - 1970) * 365 + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
  return days_to_year + (IsLeapYear(year) ? kLeapYear : kCommonYear)[month];
}

// The value of a UTC calendar time, modulo 2^32 as a signed number. Month
// out of 0-11 moves whole years; the other fields count as they are. All
// arithmetic is 64-bit, which holds every combination of int fields.
int32_t UtcCalendarToValue(const tm& utc) {
  int64_t year = static_cast<int64_t>(utc.tm_year) + 1900;
  const int64_t years_from_month = FloorDiv(utc.tm_mon, 12);
  year += years_from_month;
  const int month = static_cast<int>(utc.tm_mon - 12 * years_from_month);
  const int64_t days = DaysToMonth(year, month) + static_cast<int64_t>(utc.tm_mday) - 1;
  const int64_t seconds = ((days * 24 + utc.tm_hour) * 60 + utc.tm_min) * 60 + utc.tm_sec;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

// Offset of local time from UTC in minutes, positive east of Greenwich, from
// the two broken-down forms of one value. The dates are compared by year and
// day of the year, so that a new year counts as later than the old one.
int ZoneOffsetMinutes(const tm& local, const tm& utc) {
  int offset = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  const int64_t local_day = static_cast<int64_t>(local.tm_year) * 400 + local.tm_yday;
  const int64_t utc_day = static_cast<int64_t>(utc.tm_year) * 400 + utc.tm_yday;
  if (local_day > utc_day) offset += 1440;
  if (local_day < utc_day) offset -= 1440;
  return offset;
}

// Appends the zone, " +hh:mm" or " -hh:mm", to the `length` characters of a
// stamp in `text` (kStampRoom characters) and returns the new length.
size_t AppendZone(Char* text, int length, int offset) {
  const int magnitude = offset < 0 ? -offset : offset;
  const int zone = Format(text + length, kStampRoom - static_cast<size_t>(length), TRQ_TEXT(" %c%02d:%02d"),
                          static_cast<Char>(offset < 0 ? u'-' : u'+'), magnitude / 60, magnitude % 60);
  return zone < 0 ? TextLength(text) : static_cast<size_t>(length + zone);
}

// The seconds form of a stamp of the local time `local` in a zone `offset`
// minutes east of UTC, into `text` (kStampRoom characters); its length.
size_t WriteSecondsStamp(const tm& local, int offset, Char* text) {
  const int length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d"), local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length < 0 ? TextLength(text) : AppendZone(text, length, offset);
}

// The milliseconds form: the milliseconds come from the clock, so the date
// and time are the clock's, not the value's; the zone is the value's.
size_t WriteMillisecondsStamp(int offset, Char* text) {
  os::LocalClock clock{};
  os::CurrentLocalClock(&clock);
  const int length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d"), clock.year,
                            clock.month, clock.day, clock.hour, clock.minute, clock.second, clock.millisecond);
  return length < 0 ? TextLength(text) : AppendZone(text, length, offset);
}

constexpr size_t kZoneKeyRoom = 64;

// Each thread's last conversion of a value, with its stamp in the seconds
// form once one was asked for. The conversions into local time and UTC and
// the formatting are most of the cost of a stamp, and a program that logs
// writes many lines within one second. What the stamp depends on is the key:
// the value, and the zone as the platform names it; where the platform
// cannot name it (LocalZoneKey fails), nothing is kept. The style is read on
// every call, and the milliseconds form takes only the zone offset from here.
// A plain record: the thread's one starts zeroed (not valid), and a scratch
// one on the stack is filled before it is read.
struct KeptConversion {
  bool valid;  // the fields below belong to value and zone
  int32_t value;
  char zone[kZoneKeyRoom];
  tm local;
  int offset;
  bool has_seconds_stamp;
  size_t seconds_length;
  Char seconds_stamp[kStampRoom];
};

thread_local KeptConversion t_kept_conversion;

// The kept conversion of `value`, converted anew unless the kept one is of
// the same value and zone; null when the platform cannot convert the value.
// Where the zone has no name, `scratch` takes the conversion and the
// thread's record is never touched.
KeptConversion* ConversionOf(int32_t value, KeptConversion* scratch) {
  char zone[kZoneKeyRoom];
  const bool nameable = os::LocalZoneKey(zone, sizeof zone);
  KeptConversion& kept = nameable ? t_kept_conversion : *scratch;
  if (nameable && kept.valid && kept.value == value && strcmp(kept.zone, zone) == 0) return &kept;
  kept.valid = false;
  // Each conversion writes into a record of its own, so nothing needs to be
  // copied between them.
  tm utc{};
  if (!os::LocalTime(value, &kept.local) || !os::UtcTime(value, &utc)) return nullptr;
  kept.value = value;
  kept.offset = ZoneOffsetMinutes(kept.local, utc);
  kept.has_seconds_stamp = false;
  if (nameable) {
    memcpy(kept.zone, zone, sizeof zone);
    kept.valid = true;
  }
  return &kept;
}

// Writes the whole time stamp of `value` into `text` (kStampRoom characters)
// and returns its length. A value that the platform cannot convert gives the
// empty text: no stamp is better than a wrong one. Every 32-bit value
// converts on both platforms, those before 1970 included, so that is a
// safeguard only.
size_t WriteTimeStamp(int32_t value, Char* text) {
  text[0] = 0;
  KeptConversion scratch;
  KeptConversion* kept = ConversionOf(value, &scratch);
  if (kept == nullptr) return 0;
  if (TimeStampStyle() == kTimeStampMilliseconds) return WriteMillisecondsStamp(kept->offset, text);
  if (!kept->has_seconds_stamp) {
    kept->seconds_length = WriteSecondsStamp(kept->local, kept->offset, kept->seconds_stamp);
    kept->has_seconds_stamp = true;
  }
  memcpy(text, kept->seconds_stamp, (kept->seconds_length + 1) * sizeof(Char));
  return kept->seconds_length;
}

// The stamp formats, tried in this order; the first that fills all its
// fields is taken.
const Char kStampWithMilliseconds[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d");
const Char kStampWithZone[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d");
const Char kStampWithoutZone[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d");

struct ParsedStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  Char sign = 0;
  int zone_hours = 0, zone_minutes = 0;
};

enum class StampKind { kNone, kWithZone, kWithoutZone };

StampKind ScanTimeStamp(const Char* text, ParsedStamp* p) {
  if (Scan(text, kStampWithMilliseconds, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second,
           &p->millisecond, &p->sign, &p->zone_hours, &p->zone_minutes) == 10) {
    return StampKind::kWithZone;
  }
  if (Scan(text, kStampWithZone, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second, &p->sign,
           &p->zone_hours, &p->zone_minutes) == 9) {
    return StampKind::kWithZone;
  }
  if (Scan(text, kStampWithoutZone, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second) == 6) {
    return StampKind::kWithoutZone;
  }
  return StampKind::kNone;
}

// The broken-down time of a stamp's date and time, fields as read (the
// conversions take them out of range). Sums are taken in 64 bits and
// wrapped, since the scanner hands over any int.
tm CalendarOf(const ParsedStamp& p, int64_t minus_hours, int64_t minus_minutes) {
  auto wrap = [](int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  tm t{};
  t.tm_year = wrap(static_cast<int64_t>(p.year) - 1900);
  t.tm_mon = wrap(static_cast<int64_t>(p.month) - 1);
  t.tm_mday = p.day;
  t.tm_hour = wrap(p.hour - minus_hours);
  t.tm_min = wrap(p.minute - minus_minutes);
  t.tm_sec = p.second;
  return t;
}

}  // namespace

uint32_t TimeStampStyle() { return g_time_stamp_style.load(std::memory_order_relaxed); }
void SetTimeStampStyle(uint32_t style) { g_time_stamp_style.store(style, std::memory_order_relaxed); }

unsigned int CurrentTimeStamp(TRQ_WCHAR* destination, unsigned int capacity) {
  return TRQTimeCalcString(static_cast<long>(os::CurrentTime()), destination, capacity);
}

}  // namespace trq

extern "C" {

// A capacity too small for the whole stamp gets as much of it as fits,
// terminated; capacity 0 or a null destination gets nothing. Never fails.
TRQ_API unsigned int TRQTimeCalcString(long timeValue, TRQ_WCHAR* destination, unsigned int capacity) {
  if (destination == nullptr || capacity == 0) return TRQ_ERR_SUCCESS;
  trq::Char stamp[trq::kStampRoom];
  trq::WriteTimeStamp(trq::TimeValueOf(timeValue), stamp);
  trq::CopyTerminated(destination, stamp, capacity);
  return TRQ_ERR_SUCCESS;
}

// A null calendar time stores -1 (the library's "no time", as for a text
// that is no time stamp); a null out pointer is left alone. Never fails.
TRQ_API unsigned int TRQTimeMkGMTTime(const struct tm* utc, long* timeValue) {
  if (timeValue == nullptr) return TRQ_ERR_SUCCESS;
  *timeValue = utc == nullptr ? -1L : static_cast<long>(trq::UtcCalendarToValue(*utc));
  return TRQ_ERR_SUCCESS;
}

TRQ_API unsigned int TRQTimeParseString(const TRQ_WCHAR* text, long* timeValue) {
  static const TRQ_WCHAR kOperation[] = TRQ_TEXT("TRQTimeParseString");
  if (text == nullptr || timeValue == nullptr) {
    trq::RecordFailure(TRQ_UNIT_FILE, trq::kLineParseArgumentMissing, TRQ_ERR_INVALID_ARG, kOperation);
    return TRQ_ERR_INVALID_ARG;
  }
  trq::ParsedStamp stamp;
  switch (trq::ScanTimeStamp(text, &stamp)) {
    case trq::StampKind::kWithZone: {
      // Any sign but '-' counts as '+'. The milliseconds are not used.
      const int64_t direction = stamp.sign == u'-' ? -1 : 1;
      tm utc = trq::CalendarOf(stamp, direction * stamp.zone_hours, direction * stamp.zone_minutes);
      *timeValue = static_cast<long>(trq::UtcCalendarToValue(utc));
      return TRQ_ERR_SUCCESS;
    }
    case trq::StampKind::kWithoutZone: {
      // Local time, daylight saving as the platform finds it; -1 when the
      // platform cannot convert it, and still success.
      tm local = trq::CalendarOf(stamp, 0, 0);
      local.tm_isdst = -1;
      *timeValue = static_cast<long>(trq::os::LocalTimeToValue(local));
      return TRQ_ERR_SUCCESS;
    }
    case trq::StampKind::kNone:
      break;
  }
  *timeValue = -1;
  trq::RecordFailure(TRQ_UNIT_FILE, trq::kLineParseNoTimeStamp, TRQ_ERR_NOT_FOUND, kOperation);
  return TRQ_ERR_NOT_FOUND;
}

}  // extern "C"



// ============================================================================
// Log context and transport
// ============================================================================

// One log context per process. Threads meet on it without a lock: the flags,
// the module number, the init name and the peer port are atomics. The one
// lock, `send_lock`, guards the socket itself: it is held for the whole send
// of one record (so that a send that the socket layer takes in parts is never
// interleaved with another thread's record) and while the socket is opened or
// closed (so that no send can use a descriptor that is being closed, which
// the system may already have handed to a file opened elsewhere).

#include <string.h>

#include <atomic>
#include <mutex>

#include "error_record.h"
#include "log_context.h"
#include "log_record.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wtext.h"

namespace trq {
namespace {

// Failure points, recorded under this unit.
constexpr unsigned int kLineAlreadyInitialized = 151;
constexpr unsigned int kLineNotInitialized = 240;
constexpr unsigned int kLineNotInitialized2 = 271;
constexpr unsigned int kLineStartup = 297;
constexpr unsigned int kLineVersion = 304;
constexpr unsigned int kLineSocket = 313;
constexpr unsigned int kLineConnect = 325;
constexpr unsigned int kLineClose = 359;
constexpr unsigned int kLineCleanup = 367;

constexpr uint16_t kSocketVersion = 0x0101;  // Windows Sockets 1.1
constexpr char kServiceName[] = "KTESvorlog";
constexpr char kServiceProtocol[] = "tcp";
constexpr size_t kInitNameCapacity = 16;

struct LogContext {
  std::atomic<uint16_t> module_no{0};
  std::atomic<Char> init_name[kInitNameCapacity];
  // Set by a successful TRQInitLog, cleared by TRQEndLog.
  std::atomic<bool> initialised{false};
  // Taken by the TRQInitLog that is under way or has succeeded, so that two
  // threads initialising at once cannot both open a connection.
  std::atomic<bool> claimed{false};
  // The peer's port in network byte order, as the last connection attempt
  // that created its socket stored it; 0 before any.
  std::atomic<uint16_t> peer_port{0};

  std::mutex send_lock;
  // Guarded by send_lock.
  os::Socket connection = os::kInvalidSocket;
  bool library_started = false;  // a start-up that TRQEndLog must balance
};

LogContext g_log;

// The port of the log service: the services database gives it in network
// byte order, and it is passed through one more host-to-network conversion,
// so the connection goes to the registered number with its two bytes
// exchanged (5000/tcp is reached at 34835). Deployed services listen there.
uint16_t ServicePort() { return os::HostToNetwork16(os::LookupServicePort(kServiceName, kServiceProtocol)); }

// Connects `socket` to the log service on the loopback address, looking the
// port up anew.
uint32_t ConnectToService(os::Socket socket) {
  uint16_t port = ServicePort();
  g_log.peer_port.store(port, std::memory_order_relaxed);
  return os::ConnectSocket(socket, os::LoopbackAddress(), port);
}

// Opens the connection. Requires send_lock.
uint32_t LogSocInitLocked() {
  uint16_t granted = 0;
  uint32_t rc = os::SocketStartup(kSocketVersion, &granted);
  if (rc != 0) {
    RecordFailure(TRQ_UNIT_FILE, kLineStartup, rc, TRQ_TEXT("_LogSocInit"));
    return rc;
  }
  if (granted != kSocketVersion) {
    RecordFailure(TRQ_UNIT_FILE, kLineVersion, TRQ_ERR_WINSOCK_VERSION, TRQ_TEXT("_LogSocInit"));
    os::SocketCleanup();
    return TRQ_ERR_WINSOCK_VERSION;
  }
  os::Socket socket = os::kInvalidSocket;
  rc = os::OpenStreamSocket(&socket);
  if (rc != 0) {
    RecordFailure(TRQ_UNIT_FILE, kLineSocket, rc, TRQ_TEXT("_LogSocInit"));
    os::SocketCleanup();
    return rc;
  }
  rc = ConnectToService(socket);
  if (rc != 0) {
    RecordFailure(TRQ_UNIT_FILE, kLineConnect, rc, TRQ_TEXT("_LogSocInit"));
    os::CloseSocket(socket);
    os::SocketCleanup();
    return rc;
  }
  g_log.connection = socket;
  g_log.library_started = true;
  return 0;
}

// Closes the connection and balances the start-up. Requires send_lock.
void LogSocEndLocked() {
  if (g_log.connection != os::kInvalidSocket) {
    uint32_t rc = os::CloseSocket(g_log.connection);
    g_log.connection = os::kInvalidSocket;
    if (rc != 0) RecordFailure(TRQ_UNIT_FILE, kLineClose, rc, TRQ_TEXT("_LogSocEnd"));
  }
  if (g_log.library_started) {
    g_log.library_started = false;
    uint32_t rc = os::SocketCleanup();
    if (rc != 0) RecordFailure(TRQ_UNIT_FILE, kLineCleanup, rc, TRQ_TEXT("_LogSocEnd"));
  }
}

// A send failure that means the connection itself is gone (the service
// closed it or was restarted), so that a new connection may succeed.
bool ConnectionGone(uint32_t error) {
  switch (error) {
    case os::kWsaNetReset:
    case os::kWsaConnAborted:
    case os::kWsaConnReset:
    case os::kWsaNotConnected:
    case os::kWsaShutdown:
      return true;
    default:
      return false;
  }
}

// Replaces a lost connection by a new one. The writers record no failure of
// the transport, so nothing is recorded here. Requires send_lock.
uint32_t ReconnectLocked() {
  if (g_log.connection != os::kInvalidSocket) {
    os::CloseSocket(g_log.connection);
    g_log.connection = os::kInvalidSocket;
  }
  os::Socket socket = os::kInvalidSocket;
  uint32_t rc = os::OpenStreamSocket(&socket);
  if (rc != 0) return rc;
  rc = ConnectToService(socket);
  if (rc != 0) {
    os::CloseSocket(socket);
    return rc;
  }
  g_log.connection = socket;
  return 0;
}

// Sends the record whole. A short or interrupted send goes on with the rest:
// a record sent in part would make the service misread every later record
// on the connection. When the connection is gone while logging is
// initialised, one new connection is made and the whole record is sent again
// on it; if that fails too, the record is dropped. Requires send_lock.
uint32_t SendRecordLocked(const uint8_t* record) {
  bool reconnected = false;
  if (g_log.initialised.load(std::memory_order_acquire) &&
      (g_log.connection == os::kInvalidSocket || os::SocketPeerGone(g_log.connection))) {
    // The service went away since the last record (a send now would be taken
    // by the socket layer and lost), or an earlier reconnect failed.
    reconnected = true;
    if (uint32_t rc = ReconnectLocked(); rc != 0) return rc;
  }
  size_t sent = 0;
  while (sent < record::kSize) {
    uint32_t error = 0;
    long n = os::SendSocket(g_log.connection, record + sent, record::kSize - sent, &error);
    if (n > 0) {
      size_t left = record::kSize - sent;
      sent += static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
      continue;
    }
    // Nothing taken of a non-empty send: the connection is of no further use.
    if (n == 0) error = os::kWsaConnReset;
    if (error == os::kWsaInterrupted) continue;
    bool initialised = g_log.initialised.load(std::memory_order_acquire);
    if (!reconnected && ConnectionGone(error) && initialised) {
      reconnected = true;
      if (ReconnectLocked() == 0) {
        sent = 0;
        continue;
      }
    } else if (sent > 0 && initialised) {
      // Part of the record is on the connection: every later record on it
      // would be misread. Give it up; the next record opens a new one.
      os::CloseSocket(g_log.connection);
      g_log.connection = os::kInvalidSocket;
    }
    return error;
  }
  return 0;
}

uint32_t GetInitLogInfo(Char* initName, unsigned short* moduleNo, unsigned int failureLine) {
  if (!g_log.initialised.load(std::memory_order_acquire)) {
    RecordFailure(TRQ_UNIT_FILE, failureLine, TRQ_ERR_NOT_INITIALIZED, TRQ_TEXT("TRQGetInitLogInfo"));
    return TRQ_ERR_NOT_INITIALIZED;
  }
  if (initName != nullptr) {
    for (size_t i = 0; i < kInitNameCapacity; ++i) initName[i] = g_log.init_name[i].load(std::memory_order_relaxed);
  }
  if (moduleNo != nullptr) *moduleNo = g_log.module_no.load(std::memory_order_relaxed);
  return 0;
}

// Keeps at most 15 characters of the init name (a longer name is cut, never
// in the middle of a surrogate pair) and zeros the rest of the field.
void StoreInitName(const Char* initName) {
  size_t n = TextLengthBounded(initName, kInitNameCapacity - 1);
  if (n == kInitNameCapacity - 1 && initName[n - 1] >= 0xD800 && initName[n - 1] <= 0xDBFF) --n;
  for (size_t i = 0; i < kInitNameCapacity; ++i) {
    g_log.init_name[i].store(i < n ? initName[i] : Char(0), std::memory_order_relaxed);
  }
}

// The time-stamp style from LogDateFmt below TESVOR\COMMON; 0 when the key
// or the value cannot be read (the registry records its own failure).
uint32_t ConfiguredTimeStampStyle() {
  HKEY key = nullptr;
  if (TRQOpenRegistry(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), nullptr, nullptr, 0, &key) != 0) {
    return 0;
  }
  unsigned int value = 0;
  uint32_t style = TRQGetRegistryU32(key, TRQ_TEXT("LogDateFmt"), 0, &value) == 0 ? value : 0;
  TRQCloseRegistry(key);
  return style;
}

}  // namespace

size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text) {
  // Each UTF-16 unit gives at least one byte, so no more than fieldSize
  // units can matter; one more keeps a surrogate pair at the edge whole.
  return PutAnsiField(field, fieldSize, text, TextLengthBounded(text, fieldSize));
}

size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text, size_t length) {
  if (length > fieldSize) length = fieldSize;  // see above: the rest cannot matter
  size_t n = length == 0 ? 0 : os::WideToAnsi(text, length, reinterpret_cast<char*>(field), fieldSize - 1);
  memset(field + n, 0, fieldSize - n);
  return n;
}

uint32_t LogSocSend(const Char* logName, uint8_t* record) {
  if (g_log.peer_port.load(std::memory_order_relaxed) == 0) return 0;
  Char initName[kInitNameCapacity] = {};
  TRQGetInitLogInfo2(initName, nullptr);
  PutAnsiField(record + record::kInitNameOffset, record::kInitNameSize, initName);
  // A null log name travels as the empty name, which the service refuses.
  PutAnsiField(record + record::kLogNameOffset, record::kLogNameSize, logName);
  record::PutU16(record + record::kLengthOffset, static_cast<uint16_t>(record::kSize));
  record::PutU16(record + record::kReserved2Offset, 0);
  record::PutU32(record + record::kReserved4Offset, 0);
  record::PutU16(record + record::kTrailerOffset, 0);
  std::lock_guard<std::mutex> hold(g_log.send_lock);
  return SendRecordLocked(record);
}

}  // namespace trq

extern "C" {

TRQ_API unsigned int TRQInitLog(const TRQ_WCHAR* initName, unsigned short moduleNo) {
  using namespace trq;
  // A null init name is refused as a bad argument, recording nothing, and
  // leaves the context as it was.
  if (initName == nullptr) return TRQ_ERR_INVALID_ARG;
  bool expected = false;
  if (!g_log.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    RecordFailure(TRQ_UNIT_FILE, kLineAlreadyInitialized, TRQ_ERR_ALREADY_INITIALIZED, TRQ_TEXT("TRQInitLog"));
    return TRQ_ERR_ALREADY_INITIALIZED;
  }
  uint32_t rc;
  {
    std::lock_guard<std::mutex> hold(g_log.send_lock);
    rc = LogSocInitLocked();
  }
  if (rc != 0) {
    g_log.claimed.store(false, std::memory_order_release);
    return rc;
  }
  StoreInitName(initName);
  g_log.module_no.store(moduleNo, std::memory_order_relaxed);
  SetDefaultModuleNumber(moduleNo);
  SetTimeStampStyle(ConfiguredTimeStampStyle());
  g_log.initialised.store(true, std::memory_order_release);
  return 0;
}

TRQ_API unsigned int TRQInitLogC(const TRQ_WCHAR* initName, unsigned short moduleNo) {
  return TRQInitLog(initName, moduleNo);
}

TRQ_API unsigned int TRQEndLog(void) {
  using namespace trq;
  {
    // The flag is cleared before the socket is closed, so that a writer
    // waiting for the socket does not take the closed connection for a lost
    // one and reconnect.
    std::lock_guard<std::mutex> hold(g_log.send_lock);
    g_log.initialised.store(false, std::memory_order_release);
    LogSocEndLocked();
  }
  g_log.claimed.store(false, std::memory_order_release);
  return 0;
}

TRQ_API unsigned int TRQEndLogC(void) { return TRQEndLog(); }

TRQ_API unsigned int TRQGetInitLogInfo(TRQ_WCHAR* initName, unsigned short* moduleNo) {
  return trq::GetInitLogInfo(initName, moduleNo, trq::kLineNotInitialized);
}

TRQ_API unsigned int TRQGetInitLogInfo2(TRQ_WCHAR* initName, unsigned short* moduleNo) {
  return trq::GetInitLogInfo(initName, moduleNo, trq::kLineNotInitialized2);
}

}  // extern "C"

