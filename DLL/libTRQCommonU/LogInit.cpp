// Time strings, the log context and the transport to the log service.

// ============================================================================
// Time strings
// ============================================================================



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
#include "pending_stubs.h"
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
  size_t length = TextLengthBounded(text, fieldSize);
  size_t n = os::WideToAnsi(text, length, reinterpret_cast<char*>(field), fieldSize - 1);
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

