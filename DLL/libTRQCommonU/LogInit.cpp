// The log context and the transport to the log service.
//
// One log context per process, one lock. The context's state (the
// initialised flag, the init name, the module number, the connection and the
// peer's port) lives under `lock` and changes only as a whole: TRQInitLog
// connects and publishes the name, the module number and the flag in one
// hold of the lock, and TRQEndLog clears the flag and closes the connection in
// another. A send takes the lock for the whole record: it reads the state,
// fills the header from it and sends on the connection, so no record goes
// out with part of one state and part of another, none is sent on a
// connection that is not yet (or no longer) initialised, and a send that the
// socket layer takes in parts is never interleaved with another thread's
// record. The time-stamp style and the default module number of error records
// are set in the same hold as the rest, though their readers take no lock.

#include <string.h>

#include <chrono>
#include <mutex>

#include "error_record.h"
#include "failure.h"
#include "log_context.h"
#include "log_record.h"
#include "log_service_contract.h"
#include "os/os.h"
#include "os/utf8.h"
#include "time_stamp.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kLogInit;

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
constexpr size_t kInitNameCapacity = 16;

using Clock = std::chrono::steady_clock;
// How long a connection may go unexamined while records are sent on it
// without pause; see PeerGoneLocked.
constexpr Clock::duration kDefaultPeerCheckInterval = std::chrono::milliseconds(1);

struct LogContext {
  std::mutex lock;
  // Guarded by lock.
  bool initialised = false;  // set by a successful TRQInitLog, cleared by TRQEndLog
  Char init_name[kInitNameCapacity] = {};
  uint16_t module_no = 0;
  os::Socket connection = os::kInvalidSocket;
  bool library_started = false;  // a start-up that TRQEndLog must balance
  // The peer's port in network byte order, as the last connection attempt
  // that created its socket stored it; 0 before any.
  uint16_t peer_port = 0;
  // When the connection is next looked at for a service that closed it.
  Clock::time_point next_peer_check{};
  Clock::duration peer_check_interval = kDefaultPeerCheckInterval;
};

LogContext g_log;

// The port of the log service, looked up anew (log_service_contract.h).
uint16_t ServicePort() { return log_service::PortOfEntry(log_service::LookupEntry()); }

// Connects `socket` to the log service on the loopback address, looking the
// port up anew. Requires lock.
uint32_t ConnectToService(os::Socket socket) {
  g_log.peer_port = ServicePort();
  return os::ConnectSocket(socket, os::LoopbackAddress(), g_log.peer_port);
}

// Opens the connection. Requires lock.
uint32_t LogSocInitLocked() {
  uint16_t granted = 0;
  uint32_t rc = os::SocketStartup(kSocketVersion, &granted);
  if (rc != 0) {
    Fail(kUnit, kLineStartup, rc, TRQ_TEXT("_LogSocInit"));
    return rc;
  }
  if (granted != kSocketVersion) {
    Fail(kUnit, kLineVersion, TRQ_ERR_WINSOCK_VERSION, TRQ_TEXT("_LogSocInit"));
    os::SocketCleanup();
    return TRQ_ERR_WINSOCK_VERSION;
  }
  os::Socket socket = os::kInvalidSocket;
  rc = os::OpenStreamSocket(&socket);
  if (rc != 0) {
    Fail(kUnit, kLineSocket, rc, TRQ_TEXT("_LogSocInit"));
    os::SocketCleanup();
    return rc;
  }
  rc = ConnectToService(socket);
  if (rc != 0) {
    Fail(kUnit, kLineConnect, rc, TRQ_TEXT("_LogSocInit"));
    os::CloseSocket(socket);
    os::SocketCleanup();
    return rc;
  }
  g_log.connection = socket;
  g_log.library_started = true;
  return 0;
}

// Closes the connection and balances the start-up. Requires lock.
void LogSocEndLocked() {
  if (g_log.connection != os::kInvalidSocket) {
    uint32_t rc = os::CloseSocket(g_log.connection);
    g_log.connection = os::kInvalidSocket;
    if (rc != 0) Fail(kUnit, kLineClose, rc, TRQ_TEXT("_LogSocEnd"));
  }
  if (g_log.library_started) {
    g_log.library_started = false;
    uint32_t rc = os::SocketCleanup();
    if (rc != 0) Fail(kUnit, kLineCleanup, rc, TRQ_TEXT("_LogSocEnd"));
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
    case os::kWsaShutdown: return true;
    default: return false;
  }
}

// Replaces a lost connection by a new one. The writers record no failure of
// the transport, so nothing is recorded here. Requires lock.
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

// True when the service has closed the connection, looked at no more than
// once per interval. The look is a system call that costs about half a bare
// send; the clock costs a few nanoseconds. A record after a pause of an
// interval or more (the first one after a restart among them) is always
// preceded by a look. A writer that sends without pause looks once per
// interval: a service that stops on purpose ends its side of every
// connection and reads on until the writer leaves, so what is sent in the
// meantime still reaches it. Only a service that dies abruptly within an
// interval of the last look takes one more record with it (the send into the
// dead connection succeeds; the one after it fails and reconnects), a record
// that could not have been stored anyway. Requires lock.
bool PeerGoneLocked() {
  const Clock::time_point now = Clock::now();
  if (now < g_log.next_peer_check) return false;
  g_log.next_peer_check = now + g_log.peer_check_interval;
  return os::SocketPeerGone(g_log.connection);
}

// Sends the record whole. A short or interrupted send goes on with the rest:
// a record sent in part would make the service misread every later record
// on the connection. When the connection is gone, one new connection is made
// and the whole record is sent again on it; if that fails too, the record is
// dropped. Requires lock and an initialised context.
uint32_t SendRecordLocked(const uint8_t* record) {
  bool reconnected = false;
  if (g_log.connection == os::kInvalidSocket || PeerGoneLocked()) {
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
    if (!reconnected && ConnectionGone(error)) {
      reconnected = true;
      if (ReconnectLocked() == 0) {
        sent = 0;
        continue;
      }
    } else if (sent > 0) {
      // Part of the record is on the connection: every later record on it
      // would be misread. Give it up; the next record opens a new one.
      os::CloseSocket(g_log.connection);
      g_log.connection = os::kInvalidSocket;
    }
    return error;
  }
  return 0;
}

// Keeps at most 15 characters of the init name (a longer name is cut, never
// in the middle of a surrogate pair) and zeros the rest of the field.
// Requires lock.
void StoreInitName(const Char* initName) {
  size_t n = TextLengthBounded(initName, kInitNameCapacity - 1);
  if (n == kInitNameCapacity - 1 && initName[n - 1] >= 0xD800 && initName[n - 1] <= 0xDBFF) --n;
  for (size_t i = 0; i < kInitNameCapacity; ++i) g_log.init_name[i] = i < n ? initName[i] : Char(0);
}

uint32_t GetInitLogInfo(Char* initName, unsigned short* moduleNo, unsigned int failureLine) {
  {
    std::lock_guard<std::mutex> hold(g_log.lock);
    if (g_log.initialised) {
      if (initName != nullptr) memcpy(initName, g_log.init_name, sizeof g_log.init_name);
      if (moduleNo != nullptr) *moduleNo = g_log.module_no;
      return 0;
    }
  }
  return Fail(kUnit, failureLine, TRQ_ERR_NOT_INITIALIZED, TRQ_TEXT("TRQGetInitLogInfo"));
}

// The time-stamp style from LogDateFmt below TESVOR\COMMON; 0 when the key
// or the value cannot be read (the registry records its own failure).
uint32_t ConfiguredTimeStampStyle() {
  unsigned int value = 0;
  return TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), nullptr,
                                 TRQ_TEXT("LogDateFmt"), 0, &value) == 0
             ? value
             : 0;
}

uint32_t InitLog(const Char* initName, unsigned short moduleNo) {
  // A null init name is refused as a bad argument, recording nothing, and
  // leaves the context as it was.
  if (initName == nullptr) return TRQ_ERR_INVALID_ARG;
  auto alreadyInitialized = [] {
    return Fail(kUnit, kLineAlreadyInitialized, TRQ_ERR_ALREADY_INITIALIZED, TRQ_TEXT("TRQInitLog"));
  };
  {
    std::lock_guard<std::mutex> hold(g_log.lock);
    if (g_log.initialised) return alreadyInitialized();
  }
  // The registry is read before the lock is taken, since sends wait for it;
  // the style it gives takes effect only when the context does.
  const uint32_t style = ConfiguredTimeStampStyle();
  std::lock_guard<std::mutex> hold(g_log.lock);
  if (g_log.initialised) return alreadyInitialized();  // another thread came first
  if (uint32_t rc = LogSocInitLocked(); rc != 0) return rc;
  StoreInitName(initName);
  g_log.module_no = moduleNo;
  SetDefaultModuleNumber(moduleNo);
  SetTimeStampStyle(style);
  g_log.initialised = true;
  return 0;
}

uint32_t EndLog() {
  std::lock_guard<std::mutex> hold(g_log.lock);
  // The flag is cleared with the connection, so that no send can take the
  // closed connection for a lost one and reconnect.
  g_log.initialised = false;
  LogSocEndLocked();
  return 0;
}

// The encoding in which the formatter writes the code page's bytes itself.
// Only code pages that keep ASCII as it is are named; any other takes the
// system's converter for every text.
bool FieldEncodingOf(uint32_t codePage, FieldEncoding* encoding) {
  switch (codePage) {
    case 65001: *encoding = FieldEncoding::kUtf8; return true;
    case 1252: *encoding = FieldEncoding::kWindows1252; return true;
    case 874:    // Thai
    case 932:    // Japanese (Shift JIS)
    case 936:    // Simplified Chinese (GBK)
    case 949:    // Korean
    case 950:    // Traditional Chinese (Big5)
    case 1250:   // Central European
    case 1251:   // Cyrillic
    case 1253:   // Greek
    case 1254:   // Turkish
    case 1255:   // Hebrew
    case 1256:   // Arabic
    case 1257:   // Baltic
    case 1258:   // Vietnamese
    case 20127:  // US-ASCII
    case 20932:  // EUC-JP
    case 28591:  // ISO 8859-1
    case 51932:  // EUC-JP
      *encoding = FieldEncoding::kAsciiOnly;
      return true;
    default: return false;
  }
}

}  // namespace

bool FormatIntoAnsiField(uint8_t* field, size_t fieldSize, size_t unitCapacity, const Char* format,
                         std::initializer_list<FormatArg> args) {
  FieldEncoding encoding;
  if (!FieldEncodingOf(os::AnsiCodePage(), &encoding)) return false;
  return FormatArgsToField(field, fieldSize, unitCapacity, encoding, format, args.begin(), args.size());
}

size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text) {
  // Each UTF-16 unit gives at least one byte, so no more than fieldSize
  // units can matter; one more keeps a surrogate pair at the edge whole.
  const size_t length = TextLengthBounded(text, fieldSize);
  FieldEncoding encoding;
  if (length < fieldSize && FieldEncodingOf(os::AnsiCodePage(), &encoding)) {
    // A name that is ASCII and fits is its own bytes in every code page here.
    // (Otherwise the conversion below writes the field over again.)
    const size_t n = utf8::CopyAsciiPrefix(text, length, reinterpret_cast<char*>(field));
    if (n == length) {
      memset(field + n, 0, fieldSize - n);
      return n;
    }
  }
  return PutAnsiField(field, fieldSize, text, length);
}

size_t PutAnsiField(uint8_t* field, size_t fieldSize, const Char* text, size_t length) {
  if (length > fieldSize) length = fieldSize;  // see above: the rest cannot matter
  size_t n = length == 0 ? 0 : os::WideToAnsi(text, length, reinterpret_cast<char*>(field), fieldSize - 1);
  memset(field + n, 0, fieldSize - n);
  return n;
}

void SetPeerCheckInterval(std::chrono::nanoseconds interval) {
  std::lock_guard<std::mutex> hold(g_log.lock);
  g_log.peer_check_interval = std::chrono::duration_cast<Clock::duration>(interval);
  g_log.next_peer_check = Clock::time_point{};
}

uint32_t LogSocSend(const Char* logName, uint8_t* record) {
  std::lock_guard<std::mutex> hold(g_log.lock);
  if (g_log.peer_port == 0) return 0;
  if (!g_log.initialised) {
    // As TRQGetInitLogInfo2 records it; the record goes nowhere.
    Fail(kUnit, kLineNotInitialized2, TRQ_ERR_NOT_INITIALIZED, TRQ_TEXT("TRQGetInitLogInfo"));
    return TRQ_ERR_NOT_INITIALIZED;
  }
  PutAnsiField(record + record::kInitNameOffset, record::kInitNameSize, g_log.init_name);
  // A null log name travels as the empty name, which the service refuses.
  PutAnsiField(record + record::kLogNameOffset, record::kLogNameSize, logName);
  record::PutU16(record + record::kLengthOffset, static_cast<uint16_t>(record::kSize));
  record::PutU16(record + record::kReserved2Offset, 0);
  record::PutU32(record + record::kReserved4Offset, 0);
  record::PutU16(record + record::kTrailerOffset, 0);
  return SendRecordLocked(record);
}

}  // namespace trq

extern "C" {

TRQ_API unsigned int TRQInitLog(const TRQ_WCHAR* initName, unsigned short moduleNo) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQInitLog"), [&] { return trq::InitLog(initName, moduleNo); });
}

TRQ_API unsigned int TRQInitLogC(const TRQ_WCHAR* initName, unsigned short moduleNo) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQInitLogC"), [&] { return TRQInitLog(initName, moduleNo); });
}

TRQ_API unsigned int TRQEndLog(void) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQEndLog"), [] { return trq::EndLog(); });
}

TRQ_API unsigned int TRQEndLogC(void) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQEndLogC"), [] { return TRQEndLog(); });
}

TRQ_API unsigned int TRQGetInitLogInfo(TRQ_WCHAR* initName, unsigned short* moduleNo) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetInitLogInfo"),
                    [&] { return trq::GetInitLogInfo(initName, moduleNo, trq::kLineNotInitialized); });
}

TRQ_API unsigned int TRQGetInitLogInfo2(TRQ_WCHAR* initName, unsigned short* moduleNo) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetInitLogInfo2"),
                    [&] { return trq::GetInitLogInfo(initName, moduleNo, trq::kLineNotInitialized2); });
}

}  // extern "C"
