// The log writers: one line of a named log per call.
//
// Each writer formats its line straight into text 1 of a record on its own
// stack where the code page allows it (ASCII text in any code page the
// library knows, code pages 65001 and 1252), else into a wide buffer that is
// then converted, and hands the record to the transport. Nothing is
// allocated or shared between calls apart from the log context; what is kept
// between them is each thread's last time conversion (keyed by the second
// and the zone) and the code page. The debug level is read from the registry
// on every call.
#include <string.h>

#include "TRQCommon.h"
#include "error_record.h"
#include "failure.h"
#include "log_context.h"
#include "log_record.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kLogWrite;

constexpr size_t kPieceCapacity = 64;                      // time stamp, executable path, base name
constexpr size_t kLineCapacity = 1024;                     // a line keeps at most 1023 characters
constexpr size_t kDumpMaxBytes = (kLineCapacity - 1) / 3;  // 341 bytes of "%02x "
constexpr unsigned int kDefaultDebugLevel = 4;

// A piece of a line with its length, so that the formatter copies it in
// runs rather than looking for its end unit by unit.
struct Piece {
  Char text[kPieceCapacity];
  size_t length;

  CountedText counted() const { return {text, length}; }
};

// What every located line begins with: where and when it was written.
struct Location {
  Piece time_stamp;
  Piece executable;
  Piece base_name;
  unsigned int process_id;

  explicit Location(const Char* sourceFile) {
    time_stamp.length = CurrentTimeStampText(time_stamp.text, kPieceCapacity);
    ExecutablePath(executable.text, kPieceCapacity);
    executable.length = TextLength(executable.text);
    // A null source file gives the empty base name.
    SourceBaseName(sourceFile, base_name.text, kPieceCapacity);
    base_name.length = TextLength(base_name.text);
    process_id = os::ProcessId();
  }
};

bool IsHighSurrogate(Char c) { return c >= 0xD800 && c <= 0xDBFF; }

// Drops the first half of a surrogate pair that a cut left at the end of a
// text of `length` characters, so that a cut never splits a character.
void DropSplitPair(Char* text, size_t length) {
  if (length > 0 && IsHighSurrogate(text[length - 1])) text[length - 1] = 0;
}

// A formatted line: its text and its length.
struct Line {
  Char text[kLineCapacity];
  size_t length;
};

// Formats into a line; a line that does not fit keeps its first 1023
// characters (and loses its final line feed).
template <typename... Args>
void FormatLine(Line& line, const Char* format, const Args&... args) {
  const int length = Format(line.text, kLineCapacity, format, args...);
  if (length >= 0) {
    line.length = static_cast<size_t>(length);
    return;
  }
  DropSplitPair(line.text, TextLength(line.text));
  line.length = TextLength(line.text);
}

// Formats a line into a text field of a record: straight into its bytes
// where the code page allows, else wide first and then converted. Either way
// the field holds the same bytes, zero-filled behind the text.
template <typename... Args>
void PutLineField(uint8_t* field, const Char* format, const Args&... args) {
  if (FormatIntoAnsiField(field, record::kTextSize, kLineCapacity, format, {FormatArg(args)...})) return;
  Line line;
  FormatLine(line, format, args...);
  PutAnsiField(field, record::kTextSize, line.text, line.length);
}

// A record on the writer's stack. Every byte of it is written by the writer
// (text 1, the request code, text 2) or by the transport, so none of the
// stack leaks.
struct OutgoingRecord {
  uint8_t bytes[record::kSize];
  uint8_t* text1() { return bytes + record::kText1Offset; }
  uint8_t* text2() { return bytes + record::kText2Offset; }
};

// Sends a record whose text 1 (and, for a replace, text 2) is filled; an
// empty text 2 is filled here.
void SendRequest(const Char* logName, record::Request request, OutgoingRecord& out, bool hasText2 = false) {
  record::PutU16(out.bytes + record::kRequestOffset, request);
  if (!hasText2) memset(out.text2(), 0, record::kTextSize);
  // A failed or short send is not the writer's failure: the line is dropped.
  LogSocSend(logName, out.bytes);
}

// Formats a line and sends it as a put-line record.
template <typename... Args>
void PutLine(const Char* logName, const Char* format, const Args&... args) {
  OutgoingRecord out;
  PutLineField(out.text1(), format, args...);
  SendRequest(logName, record::kPutLine, out);
}

// The EVENT detail as a quoted field, and its length: enclosed in double quotes, each double
// quote inside doubled. The field is cut to the line capacity: a line holds a
// time stamp before it, so nothing past that could reach the line anyway,
// and no allocation (and no allocation failure) is needed.
size_t QuoteField(const Char* detail, Char (&out)[kLineCapacity]) {
  size_t n = 0;
  const size_t limit = kLineCapacity - 1;
  out[n++] = u'"';
  for (const Char* p = detail; p != nullptr && *p != 0 && n < limit; ++p) {
    out[n++] = *p;
    if (*p == u'"' && n < limit) out[n++] = u'"';
  }
  if (n < limit) out[n++] = u'"';
  out[n] = 0;
  return n;
}

// The BDATA dump, and its length: two lower-case hex digits and a space per byte, for at
// most 341 bytes; "NULL pointed" for a null pointer.
size_t HexDump(const void* data, unsigned int size, Char (&out)[kLineCapacity]) {
  if (data == nullptr) return CopyTerminated(out, TRQ_TEXT("NULL pointed"), kLineCapacity);
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t count = size < kDumpMaxBytes ? size : kDumpMaxBytes;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    out[n++] = static_cast<Char>(kDigits[bytes[i] >> 4]);
    out[n++] = static_cast<Char>(kDigits[bytes[i] & 0x0F]);
    out[n++] = u' ';
  }
  out[n] = 0;
  return n;
}

// True when a DEBUG or HISTORY line of `level` passes the application's
// debug level (DebugLevel below TESVOR\COMMON\<init name>LOG, default 4),
// read anew on every call. A missing key or value leaves the registry's own
// failure in the thread's record and judges against the default.
bool LevelPasses(const Char* initName, unsigned int level) {
  Char key[32];
  Format(key, sizeof key / sizeof key[0], TRQ_TEXT("%sLOG"), initName);
  unsigned int debugLevel = kDefaultDebugLevel;
  TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), key, TRQ_TEXT("DebugLevel"),
                          kDefaultDebugLevel, &debugLevel);
  return level >= debugLevel;
}

// The init name of an initialised context, for the filtered writers; false
// (with TRQ_ERR_NOT_INITIALIZED recorded) when logging is not initialised.
bool InitName(Char (&initName)[16]) { return TRQGetInitLogInfo2(initName, nullptr) == 0; }

}  // namespace
}  // namespace trq

extern "C" {

TRQ_API void _TRQPutErrorLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                             unsigned int line) {
  trq::Guard(trq::kUnit, TRQ_TEXT("_TRQPutErrorLog"), [&] {
    using namespace trq;
    const _TRQErrorInfo* failure = ThreadRecord();
    if (TRQGetInitLogInfo(nullptr, nullptr) != 0) return;
    Location where(sourceFile);
    if (failure != nullptr) {
      PutLine(logName, TRQ_TEXT("%s,ERROR,0x%08x,%s,%s:%d:%s:%d,0x%04X:%s:%d:\"%s\"\n"), where.time_stamp.counted(),
              failure->errorCode, text, where.executable.counted(), where.process_id, where.base_name.counted(), line,
              failure->moduleNo, failure->fileName, failure->line, failure->funcName);
    } else {
      PutLine(logName, TRQ_TEXT("%s,ERROR,0x???,%s,%s:%d:%s:%d,\n"), where.time_stamp.counted(), text,
              where.executable.counted(), where.process_id, where.base_name.counted(), line);
    }
  });
}

TRQ_API void _TRQPutErrorLogC(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                              unsigned int line) {
  trq::Guard(trq::kUnit, TRQ_TEXT("_TRQPutErrorLogC"), [&] { _TRQPutErrorLog(logName, text, sourceFile, line); });
}

TRQ_API unsigned int _TRQPutEventLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int code, const TRQ_WCHAR* detail) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("_TRQPutEventLog"), [&]() -> unsigned int {
    using namespace trq;
    Location where(sourceFile);
    Char quoted[kLineCapacity];
    const size_t quotedLength = QuoteField(detail, quoted);
    PutLine(logName, TRQ_TEXT("%s,EVENT,0x%08x,%s,%s:%d:%s:%d,%s\n"), where.time_stamp.counted(), code, text,
            where.executable.counted(), where.process_id, where.base_name.counted(), line,
            CountedText{quoted, quotedLength});
    return 0;
  });
}

TRQ_API unsigned int _TRQPutDataLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                    unsigned int line, unsigned int code, void* data, unsigned int dataSize) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("_TRQPutDataLog"), [&]() -> unsigned int {
    using namespace trq;
    Location where(sourceFile);
    Char dump[kLineCapacity];
    const size_t dumpLength = HexDump(data, dataSize, dump);
    PutLine(logName, TRQ_TEXT("%s,BDATA,0x%08x,%s,%s:%d:%s:%d,%s\n"), where.time_stamp.counted(), code, text,
            where.executable.counted(), where.process_id, where.base_name.counted(), line,
            CountedText{dump, dumpLength});
    return 0;
  });
}

TRQ_API unsigned int _TRQPutDebugLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int level, unsigned int code,
                                     const TRQ_WCHAR* detail) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("_TRQPutDebugLog"), [&]() -> unsigned int {
    using namespace trq;
    Char initName[16];
    if (!InitName(initName)) return TRQ_ERR_NOT_INITIALIZED;
    if (!LevelPasses(initName, level)) return 0;
    Location where(sourceFile);
    PutLine(logName, TRQ_TEXT("%s,DEBUG,0x%08x,%s,%s:%d:%s:%d,\"%s\"\n"), where.time_stamp.counted(), code, text,
            where.executable.counted(), where.process_id, where.base_name.counted(), line, detail);
    return 0;
  });
}

TRQ_API unsigned int TRQPutHistoryLog(const TRQ_WCHAR* logName, unsigned int level, const TRQ_WCHAR* field1,
                                      const TRQ_WCHAR* field2, const TRQ_WCHAR* field3, const TRQ_WCHAR* field4,
                                      const TRQ_WCHAR* field5, const TRQ_WCHAR* field6, const TRQ_WCHAR* field7,
                                      const TRQ_WCHAR* field8, const TRQ_WCHAR* field9, const TRQ_WCHAR* field10) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQPutHistoryLog"), [&]() -> unsigned int {
    using namespace trq;
    Char initName[16];
    if (!InitName(initName)) return TRQ_ERR_NOT_INITIALIZED;
    if (!LevelPasses(initName, level)) return 0;
    Piece timeStamp;
    timeStamp.length = CurrentTimeStampText(timeStamp.text, kPieceCapacity);
    PutLine(logName, TRQ_TEXT("%s,HISTORY,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n"), timeStamp.counted(), field1, field2,
            field3, field4, field5, field6, field7, field8, field9, field10);
    return 0;
  });
}

TRQ_API unsigned int TRQDeleteLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQDeleteLog"), [&]() -> unsigned int {
    using namespace trq;
    if (text == nullptr) return TRQ_ERR_INVALID_ARG;
    OutgoingRecord out;
    PutLineField(out.text1(), TRQ_TEXT("%s\n"), text);
    SendRequest(logName, record::kDelete, out);
    return 0;
  });
}

TRQ_API unsigned int TRQReplaceLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* oldText, const TRQ_WCHAR* newText) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQReplaceLog"), [&]() -> unsigned int {
    using namespace trq;
    if (oldText == nullptr || newText == nullptr) return TRQ_ERR_INVALID_ARG;
    OutgoingRecord out;
    PutLineField(out.text1(), TRQ_TEXT("%s\n"), oldText);
    PutLineField(out.text2(), TRQ_TEXT("%s\n"), newText);
    SendRequest(logName, record::kReplace, out, /*hasText2=*/true);
    return 0;
  });
}

TRQ_API void _TRQDispDebugDlg(unsigned int type, const TRQ_WCHAR* sourceFile, unsigned int line, unsigned int level,
                              unsigned int code, const TRQ_WCHAR* detail) {
  trq::Guard(trq::kUnit, TRQ_TEXT("_TRQDispDebugDlg"), [&] {
    using namespace trq;
    Char initName[16];
    if (!InitName(initName)) return;
    if (!LevelPasses(initName, level)) return;
    Location where(sourceFile);
    Line buffer;
    FormatLine(buffer, TRQ_TEXT("%s,DEBUG,0x%08x,%s:%s:%d,\"%s\"\n"), where.time_stamp.counted(), code,
               where.executable.counted(), where.base_name.counted(), line, detail);
    // The answer of the box is not used.
    os::ShowMessageBox(buffer.text, where.executable.text, type);
  });
}

}  // extern "C"
