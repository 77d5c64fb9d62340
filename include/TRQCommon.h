/*
 * TRQCommon.h - the interface of libTRQCommonU2017, the common services of the
 * product line: error records, registry configuration, directories, time
 * stamps, log writing and log reading.
 *
 * Conventions
 *  - Wide text is UTF-16: TRQ_WCHAR is wchar_t on Windows and char16_t
 *    elsewhere; TRQ_TEXT("abc") makes a literal of it.
 *  - Buffers belong to the caller. Every output buffer comes with its capacity
 *    in characters, except the registry string reads, whose size counts bytes
 *    (terminator included). The library never returns memory to free.
 *  - Operations return an unsigned 32-bit error code, 0 on success. Details of
 *    a failure go to the calling thread's error record (_TRQErrorInfo), read
 *    with TRQGetError. A successful call never clears that record, so read it
 *    only after a non-zero result. No exception leaves the interface: an
 *    allocation that fails inside a call ends it with TRQ_ERR_NO_MEMORY, any
 *    other exception with TRQ_ERR_INVALID_ARG, recorded at line 9000 of the
 *    called function's unit under that function's name.
 *  - Threads: each thread has its own error record. The log context is one per
 *    process. A reader cursor is used by one thread at a time.
 */
#ifndef TRQCOMMON_H_
#define TRQCOMMON_H_

#include <time.h>

#if defined(_WIN32)
#  include <windows.h>
#else
/* TRQ_TEXT makes u"..." literals off Windows, which need C11 or C++11. */
#  if defined(__cplusplus)
#    if __cplusplus < 201103L
#      error "TRQCommon.h needs C++11 or later (TRQ_TEXT makes u\"...\" literals)"
#    endif
#  elif !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#    error "TRQCommon.h needs C11 or later (TRQ_TEXT makes u\"...\" literals)"
#  endif
#  include <stdint.h>
#  if !defined(__cplusplus)
#    include <uchar.h>
#  endif
#endif

/* ---- Export and text macros ------------------------------------------- */

#if defined(TRQ_STATIC)
#  define TRQ_API
#elif defined(_WIN32)
#  if defined(TRQ_BUILDING_LIBRARY)
#    define TRQ_API __declspec(dllexport)
#  else
#    define TRQ_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TRQ_API __attribute__((visibility("default")))
#else
#  define TRQ_API
#endif

#if defined(_WIN32)
typedef wchar_t TRQ_WCHAR;
#  define TRQ_TEXT_(s) L##s
#else
typedef char16_t TRQ_WCHAR;
#  define TRQ_TEXT_(s) u##s
#endif
#define TRQ_TEXT(s) TRQ_TEXT_(s)

/* ---- Windows' handle and constants, off Windows ------------------------ */

#if !defined(_WIN32)
typedef struct TRQRegistryKey_* HKEY;
#  define HKEY_CLASSES_ROOT  ((HKEY)(uintptr_t)0x80000000u)
#  define HKEY_CURRENT_USER  ((HKEY)(uintptr_t)0x80000001u)
#  define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#  define HKEY_USERS         ((HKEY)(uintptr_t)0x80000003u)

#  define MB_OK                0x00000000u
#  define MB_OKCANCEL          0x00000001u
#  define MB_ABORTRETRYIGNORE  0x00000002u
#  define MB_YESNOCANCEL       0x00000003u
#  define MB_YESNO             0x00000004u
#  define MB_RETRYCANCEL       0x00000005u
#  define MB_CANCELTRYCONTINUE 0x00000006u
#  define MB_TYPEMASK          0x0000000Fu
#  define MB_ICONHAND          0x00000010u
#  define MB_ICONQUESTION      0x00000020u
#  define MB_ICONEXCLAMATION   0x00000030u
#  define MB_ICONASTERISK      0x00000040u
#  define MB_ICONERROR         MB_ICONHAND
#  define MB_ICONSTOP          MB_ICONHAND
#  define MB_ICONWARNING       MB_ICONEXCLAMATION
#  define MB_ICONINFORMATION   MB_ICONASTERISK
#  define MB_ICONMASK          0x000000F0u
#  define MB_DEFBUTTON1        0x00000000u
#  define MB_DEFBUTTON2        0x00000100u
#  define MB_DEFBUTTON3        0x00000200u
#  define MB_DEFBUTTON4        0x00000300u
#  define MB_DEFMASK           0x00000F00u
#  define MB_APPLMODAL         0x00000000u
#  define MB_SYSTEMMODAL       0x00001000u
#  define MB_TASKMODAL         0x00002000u
#  define MB_SETFOREGROUND     0x00010000u
#  define MB_TOPMOST           0x00040000u

#  define IDOK       1
#  define IDCANCEL   2
#  define IDABORT    3
#  define IDRETRY    4
#  define IDIGNORE   5
#  define IDYES      6
#  define IDNO       7
#  define IDTRYAGAIN 10
#  define IDCONTINUE 11
#endif

/* ---- Error codes and numbers ------------------------------------------- */

#define TRQ_ERR_SUCCESS             0x00000000u
#define TRQ_ERR_NO_MEMORY           0x27000101u /* memory ran out (a reader's line index cannot grow, ...) */
#define TRQ_ERR_LOG_FILE            0x27000107u /* log file cannot be opened/mapped, or cursor not open */
#define TRQ_ERR_INVALID_ARG         0x2700010Au /* required pointer null, length 0, or mode unsupported */
#define TRQ_ERR_BUFFER_SHORT        0x2700010Cu /* the result did not fit the caller's buffer */
#define TRQ_ERR_REG_READ            0x2700010Du /* key cannot be opened, value unreadable or of wrong type */
#define TRQ_ERR_REG_WRITE           0x2700010Eu /* a registry value cannot be written */
#define TRQ_ERR_NOT_FOUND           0x27000116u /* nothing found, or a text cannot be parsed */
#define TRQ_ERR_NOT_INITIALIZED     0x27000117u /* logging is not initialised */
#define TRQ_ERR_END_OF_LOG          0x27000119u /* the cursor would pass the last record */
#define TRQ_ERR_BEGIN_OF_LOG        0x2700011Bu /* the cursor would pass the first record */
#define TRQ_ERR_ALREADY_INITIALIZED 0x2700011Cu /* TRQInitLog while logging is initialised */
#define TRQ_ERR_WINSOCK_VERSION     0x2700011Eu /* the socket library did not grant version 1.1 */

/* Module number under which the library records its own failures. */
#define TRQ_MODULE_COMMON 0x0010u

/* Seek modes of TRQSeekLog. */
#define TRQ_SEEK_FIRST       1u /* the first record of the log */
#define TRQ_SEEK_TIME_BEFORE 2u /* the last record at or before a time */
#define TRQ_SEEK_LAST        3u /* the last record of the log */
#define TRQ_SEEK_TIME_AFTER  4u /* the first record at or after a time */
#define TRQ_SEEK_RELATIVE    5u /* a count of records ahead (> 0) or back (< 0) */

/* ---- Records shared with callers --------------------------------------- */

/* The per-thread error record: 332 bytes, little-endian, natural alignment. */
typedef struct _TRQErrorInfo {
  unsigned short moduleNo; /* module number of the failing module */
  unsigned short reserved; /* alignment, always 0 */
  unsigned int errorCode;  /* error code of the failure */
  TRQ_WCHAR fileName[32];  /* source base name: at most 15 characters; the last 16 stay 0 */
  TRQ_WCHAR funcName[128]; /* operation name: at most 127 characters, zero-filled */
  unsigned int line;       /* source line of the failure point */
} _TRQErrorInfo;

/* The reader cursor. 680 bytes with 32-bit pointers; with 64-bit pointers the
 * three pointer fields lie at 672, 680 and 688 (696 bytes). The library owns
 * what the pointers point to. */
typedef struct TRQLogPointer {
  TRQ_WCHAR curFile[32]; /* name of the file last mapped */
  TRQ_WCHAR logName[32]; /* the log name given at open */
  TRQ_WCHAR logDir[260]; /* the log's directory, ending in a separator */
  int isOpen;            /* 1 while open */
  int curLine;           /* 0 before the first record, 1..lineCount on one, lineCount + 1 after the last */
  int fileTime;          /* file time of the current file */
  int fileGen;           /* generation of the current file; -1 when no first file was found */
  int lineCount;         /* records in the current file */
  char** lineIndex;      /* start of each record in the view, or null */
  char* view;            /* copy-on-write view of the current file, or null */
  void* fileList;        /* the log's ordered file list, or null */
} TRQLogPointer;

#if defined(__cplusplus)
#  define TRQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#  define TRQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#include <stddef.h>
TRQ_STATIC_ASSERT(sizeof(TRQ_WCHAR) == 2, "wide text is UTF-16");
TRQ_STATIC_ASSERT(sizeof(_TRQErrorInfo) == 332, "_TRQErrorInfo is 332 bytes");
TRQ_STATIC_ASSERT(offsetof(_TRQErrorInfo, errorCode) == 4, "errorCode at 4");
TRQ_STATIC_ASSERT(offsetof(_TRQErrorInfo, fileName) == 8, "fileName at 8");
TRQ_STATIC_ASSERT(offsetof(_TRQErrorInfo, funcName) == 72, "funcName at 72");
TRQ_STATIC_ASSERT(offsetof(_TRQErrorInfo, line) == 328, "line at 328");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, logName) == 64, "logName at 64");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, logDir) == 128, "logDir at 128");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, isOpen) == 648, "isOpen at 648");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, curLine) == 652, "curLine at 652");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, fileTime) == 656, "fileTime at 656");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, fileGen) == 660, "fileGen at 660");
TRQ_STATIC_ASSERT(offsetof(TRQLogPointer, lineCount) == 664, "lineCount at 664");
TRQ_STATIC_ASSERT(sizeof(void*) == 4
                      ? (offsetof(TRQLogPointer, lineIndex) == 668 && offsetof(TRQLogPointer, view) == 672 &&
                         offsetof(TRQLogPointer, fileList) == 676 && sizeof(TRQLogPointer) == 680)
                      : (offsetof(TRQLogPointer, lineIndex) == 672 && offsetof(TRQLogPointer, view) == 680 &&
                         offsetof(TRQLogPointer, fileList) == 688 && sizeof(TRQLogPointer) == 696),
                  "TRQLogPointer layout");

#if defined(__cplusplus)
extern "C" {
#endif

/* ---- Error record and dialog ------------------------------------------- */

/* Records a failure in the calling thread's error record (created at the
 * thread's first failure, freed when the thread ends). Module number 0 means
 * the module number of the latest successful TRQInitLog. The source path is
 * kept by its base name (at most 15 characters), the operation name by its
 * first 127 characters; a null name leaves funcName all zero. Nothing of an
 * earlier failure survives. Records nothing when the record cannot be made. */
TRQ_API void _TRQSetError(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                          unsigned int errorCode, const TRQ_WCHAR* funcName);
/* The same as _TRQSetError, exported under its plain name. */
TRQ_API void _TRQSetErrorC(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                           unsigned int errorCode, const TRQ_WCHAR* funcName);
/* Copies the calling thread's error record (332 bytes) to info. A thread that
 * has never failed, or a null info, leaves info as it was. Read it only after
 * a call returned non-zero: successful calls do not clear it. */
TRQ_API void TRQGetError(_TRQErrorInfo* info);
/* Shows message (null: empty) in a message box of the given MB_ type, with
 * the executable's path as caption and as much of the thread's last failure
 * as the machine's dialog style (value Style of TESVOR\COMMON\ErrorHandle)
 * asks for: 0 the message alone, 1 also ERROR=0x..., other values also the
 * executable and the failure point. Returns the identifier of the button that
 * closed the box (off Windows: the default button), 0 when it cannot be
 * shown. A failed read of the style is left in the error record. */
TRQ_API unsigned int TRQDispErrorDlg(unsigned int type, const TRQ_WCHAR* message);

/* ---- Registry ----------------------------------------------------------- */

/* Opens (create != 0: creates, with missing parents)
 * Software\KESTRAND\key1\key2\key3\key4 below root; null components are
 * skipped, and below HKEY_USERS the path starts with .Default\ and the handle
 * is read-only. The reserved argument is not read. Close the handle with
 * TRQCloseRegistry. Returns 0, TRQ_ERR_INVALID_ARG (key null) or
 * TRQ_ERR_REG_READ (cannot open or create); a failure is recorded as
 * "TRQOpenRegistry" and leaves *key as it was. */
TRQ_API unsigned int TRQOpenRegistryInternal(HKEY root, const TRQ_WCHAR* reserved, const TRQ_WCHAR* key1,
                                             const TRQ_WCHAR* key2, const TRQ_WCHAR* key3, const TRQ_WCHAR* key4,
                                             int create, HKEY* key);
/* TRQOpenRegistryInternal without the reserved argument. */
TRQ_API unsigned int TRQOpenRegistry(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2, const TRQ_WCHAR* key3,
                                     const TRQ_WCHAR* key4, int create, HKEY* key);
/* Closes a handle that an open returned. Returns 0, or TRQ_ERR_INVALID_ARG
 * (recorded) when the close fails. */
TRQ_API unsigned int TRQCloseRegistry(HKEY key);
/* Reads a REG_SZ value. *byteSize: in, the destination's capacity in bytes;
 * out, the bytes stored or needed, terminator included ((n + 1) * 2 for n
 * characters). A null destination asks for the size only. Returns 0;
 * TRQ_ERR_BUFFER_SHORT with the size needed; TRQ_ERR_REG_READ (missing,
 * another kind) with the default delivered within *byteSize; or
 * TRQ_ERR_INVALID_ARG (valueName or byteSize null). Failures are recorded. */
TRQ_API unsigned int TRQGetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* defaultValue,
                                          TRQ_WCHAR* destination, unsigned int* byteSize);
/* Reads a REG_DWORD value into *value. Returns 0; TRQ_ERR_REG_READ (missing,
 * another kind) with the default stored; or TRQ_ERR_INVALID_ARG (valueName
 * or value null). Failures are recorded. */
TRQ_API unsigned int TRQGetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int defaultValue,
                                       unsigned int* value);
/* Writes a REG_SZ value with its terminator. With create 0 the value must
 * exist already (else TRQ_ERR_REG_READ, nothing written). Returns 0,
 * TRQ_ERR_INVALID_ARG, TRQ_ERR_REG_READ or TRQ_ERR_REG_WRITE (recorded). */
TRQ_API unsigned int TRQSetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* value, int create);
/* Writes a REG_DWORD value; as TRQSetRegistryString. */
TRQ_API unsigned int TRQSetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int value, int create);

/* One-call forms: open Software\KESTRAND\key1\key2\key3 below root, read or
 * write one value, close. Reads deliver the default when the key or the
 * value cannot be read; writes create a missing key (create applies to the
 * value). They return the value operation's code, or the open's; the failure
 * of the step that failed is in the error record (a missing key: line 186,
 * "TRQOpenRegistry"). */
TRQ_API unsigned int TRQGetCommonRegistryString(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                                const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                                const TRQ_WCHAR* defaultValue, TRQ_WCHAR* destination,
                                                unsigned int* byteSize);
TRQ_API unsigned int TRQGetCommonRegistryU32(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                             const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                             unsigned int defaultValue, unsigned int* value);
TRQ_API unsigned int TRQSetCommonRegistryString(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                                const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                                const TRQ_WCHAR* value, int create);
TRQ_API unsigned int TRQSetCommonRegistryU32(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                             const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName, unsigned int value,
                                             int create);
/* The installed product's name: value Product_Name of
 * Software\KESTRAND\QuorinProductInfo below HKEY_LOCAL_MACHINE, "TESVOR"
 * without the key, "VEXO" without the value. Copies at most capacity
 * characters (unterminated when the name fills them). Returns 0, or
 * TRQ_ERR_INVALID_ARG for a null destination or capacity 0; a missing key
 * or value is left in the error record although the result is 0. */
TRQ_API unsigned int TRQGetProductName(TRQ_WCHAR* destination, unsigned int capacity);

/* ---- Directories -------------------------------------------------------- */

/* Appends '\' (unless path ends in '\' or '/') and piece to path; a null
 * piece changes nothing, an empty one only adds the separator. Returns 0,
 * TRQ_ERR_INVALID_ARG (path null, capacity 0) or TRQ_ERR_BUFFER_SHORT with
 * the join cut to capacity - 1 characters (recorded). */
TRQ_API unsigned int TRQCatDir(TRQ_WCHAR* path, const TRQ_WCHAR* piece, unsigned int capacity);
/* The product's top directory: value TOP below productKey\COMMON (null
 * product key: COMMON). The read's byte size is the capacity, so the
 * directory may have at most capacity / 2 - 1 characters. Returns 0 or the
 * registry read's code (recorded), with the empty text on a missing value. */
TRQ_API unsigned int TRQGetVXTopDir(const TRQ_WCHAR* productKey, TRQ_WCHAR* destination, unsigned int capacity);
/* The log's directory: the top directory joined with the log's folder (value
 * Folder below TESVOR\COMMON\logName, default LOG\ and the log name).
 * Returns 0 or the first failure's code (recorded); a missing Folder is no
 * failure but stays in the error record. */
TRQ_API unsigned int TRQGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                  unsigned int capacity);
/* As TRQGetLogDir, for a configured log only: the key
 * productKey\COMMON\logName must exist, else TRQ_ERR_REG_READ (recorded). */
TRQ_API unsigned int TRQLogGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                     unsigned int capacity);

/* ---- Time stamps --------------------------------------------------------- */

/* Writes the time stamp of a time value: "2018/04/05 10:24:44 +09:00"
 * (local time and its offset from UTC), or in the milliseconds style (value
 * LogDateFmt 1 at TRQInitLog) the current local clock with milliseconds and
 * the zone of the value. Needs 27 characters (31 with milliseconds); a
 * smaller capacity gets a cut, terminated text. Only the low 32 bits of the
 * value count. Returns 0 and records nothing. */
TRQ_API unsigned int TRQTimeCalcString(long timeValue, TRQ_WCHAR* destination, unsigned int capacity);
/* Seconds since 1970-01-01 00:00:00 UTC of a UTC calendar time (year, month
 * normalised into years, day, hour, minute, second taken as they are),
 * wrapped to a signed 32-bit number. Returns 0 and records nothing; a null
 * calendar time stores -1. */
TRQ_API unsigned int TRQTimeMkGMTTime(const struct tm* utc, long* timeValue);
/* Parses a time stamp at the start of text: with milliseconds and zone,
 * with zone, or without zone (then local time). Returns 0, or
 * TRQ_ERR_NOT_FOUND with -1 stored when the text is no time stamp, or
 * TRQ_ERR_INVALID_ARG for a null argument; failures are recorded. */
TRQ_API unsigned int TRQTimeParseString(const TRQ_WCHAR* text, long* timeValue);

/* ---- Log writing --------------------------------------------------------- */

/* Initialises logging for the process: connects to the log service on the
 * local machine (services entry KTESvorlog/tcp), keeps the init name (at most
 * 15 characters) and the module number, and reads the time-stamp style
 * (LogDateFmt). Returns 0, TRQ_ERR_ALREADY_INITIALIZED, or the socket
 * library's error number (10061: no service listening); failures are
 * recorded. A missing LogDateFmt is no failure but stays in the error record. */
TRQ_API unsigned int TRQInitLog(const TRQ_WCHAR* initName, unsigned short moduleNo);
/* The same as TRQInitLog, exported under its plain name. */
TRQ_API unsigned int TRQInitLogC(const TRQ_WCHAR* initName, unsigned short moduleNo);
/* Closes the connection to the log service. Returns 0; harmless when logging
 * was never initialised. */
TRQ_API unsigned int TRQEndLog(void);
/* The same as TRQEndLog, exported under its plain name. */
TRQ_API unsigned int TRQEndLogC(void);
/* The init name (room for 16 characters) and module number of the log
 * context; either output may be null. Returns 0, or TRQ_ERR_NOT_INITIALIZED
 * (recorded, outputs untouched) before TRQInitLog and after TRQEndLog. */
TRQ_API unsigned int TRQGetInitLogInfo(TRQ_WCHAR* initName, unsigned short* moduleNo);
/* As TRQGetInitLogInfo; records its failure at another line. */
TRQ_API unsigned int TRQGetInitLogInfo2(TRQ_WCHAR* initName, unsigned short* moduleNo);

/* Writes an ERROR line to log logName (at most 7 bytes) with the thread's last
 * failure (its code, module, unit, line and operation). Sends nothing before
 * TRQInitLog and leaves TRQ_ERR_NOT_INITIALIZED in the error record then. */
TRQ_API void _TRQPutErrorLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                             unsigned int line);
/* The same as _TRQPutErrorLog, exported under its plain name. */
TRQ_API void _TRQPutErrorLogC(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                              unsigned int line);
/* Writes an EVENT line: time stamp, code, text, the caller's location and
 * the detail as a quoted CSV field. Returns 0; nothing is sent when logging
 * is not initialised. */
TRQ_API unsigned int _TRQPutEventLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int code, const TRQ_WCHAR* detail);
/* Writes a BDATA line with a hex dump of the first 341 bytes of data ("NULL
 * pointed" for a null pointer). Returns 0. */
TRQ_API unsigned int _TRQPutDataLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                    unsigned int line, unsigned int code, void* data, unsigned int dataSize);
/* Writes a DEBUG line when level >= the DebugLevel of
 * TESVOR\COMMON\<init name>LOG (read on every call; default 4). Returns 0,
 * or TRQ_ERR_NOT_INITIALIZED (recorded) before TRQInitLog. A missing
 * DebugLevel is no failure but stays in the error record. */
TRQ_API unsigned int _TRQPutDebugLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int level, unsigned int code, const TRQ_WCHAR* detail);
/* Writes a HISTORY line of ten fields (null counts as empty), filtered by
 * level like DEBUG lines. Results as _TRQPutDebugLog. */
TRQ_API unsigned int TRQPutHistoryLog(const TRQ_WCHAR* logName, unsigned int level, const TRQ_WCHAR* field1,
                                      const TRQ_WCHAR* field2, const TRQ_WCHAR* field3, const TRQ_WCHAR* field4,
                                      const TRQ_WCHAR* field5, const TRQ_WCHAR* field6, const TRQ_WCHAR* field7,
                                      const TRQ_WCHAR* field8, const TRQ_WCHAR* field9, const TRQ_WCHAR* field10);
/* Asks the log service to delete the lines of the log's newest file that
 * hold text. Returns 0, or TRQ_ERR_INVALID_ARG (not recorded) for a null text. */
TRQ_API unsigned int TRQDeleteLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text);
/* Asks the log service to replace oldText by newText in the lines of the
 * log's newest file. Returns 0, or TRQ_ERR_INVALID_ARG (not recorded) for a
 * null text. */
TRQ_API unsigned int TRQReplaceLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* oldText, const TRQ_WCHAR* newText);
/* Shows a DEBUG line in a message box (not sent) when logging is initialised
 * and level passes the debug level. */
TRQ_API void _TRQDispDebugDlg(unsigned int type, const TRQ_WCHAR* sourceFile, unsigned int line, unsigned int level,
                              unsigned int code, const TRQ_WCHAR* detail);

/* ---- Log reading ---------------------------------------------------------- */

/* Opens a cursor on the log logName of productKey (its directory from
 * TRQGetLogDir) and moves it to the first record. Returns 0, or
 * TRQ_ERR_INVALID_ARG (recorded) for any failure of TRQOpenLog2. A cursor
 * that got as far as its first move is open and must be closed. */
TRQ_API unsigned int TRQOpenLog(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor);
/* As TRQOpenLog, returning the failure itself: TRQGetLogDir's code (cursor
 * untouched), or that of TRQOpenLogDirect2. */
TRQ_API unsigned int TRQOpenLog2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor);
/* Opens a cursor on the log's files in logDirectory and moves it to the first
 * record. Returns 0; TRQ_ERR_INVALID_ARG (cursor null, names too long);
 * TRQ_ERR_NOT_FOUND when the directory has no file of the log or none has a
 * record (the cursor is open then); or a mapping failure. Recorded. */
TRQ_API unsigned int TRQOpenLogDirect2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName,
                                       const TRQ_WCHAR* logDirectory, TRQLogPointer* cursor);
/* Moves the cursor: TRQ_SEEK_FIRST, TRQ_SEEK_LAST, TRQ_SEEK_TIME_BEFORE /
 * TRQ_SEEK_TIME_AFTER (timeValue), TRQ_SEEK_RELATIVE (count records). Returns
 * 0, TRQ_ERR_END_OF_LOG / TRQ_ERR_BEGIN_OF_LOG past either end (the cursor
 * then stands after the last or before the first record, and a move by one
 * goes back onto it), TRQ_ERR_INVALID_ARG, TRQ_ERR_LOG_FILE (not open), or a
 * file's failure. Recorded. */
TRQ_API unsigned int TRQSeekLog(unsigned int mode, long timeValue, long count, TRQLogPointer* cursor);
/* Copies the record under the cursor as wide text, without its line end.
 * *length: in, the capacity in characters; out, the record's length.
 * Returns 0, TRQ_ERR_BUFFER_SHORT when it does not fit with its terminator,
 * TRQ_ERR_END_OF_LOG / TRQ_ERR_BEGIN_OF_LOG when the cursor stands past an
 * end, TRQ_ERR_INVALID_ARG or TRQ_ERR_LOG_FILE. Recorded. */
TRQ_API unsigned int TRQGetLog(const TRQLogPointer* cursor, TRQ_WCHAR* destination, unsigned int* length);
/* Releases what the cursor holds. Returns 0, TRQ_ERR_INVALID_ARG (null) or
 * TRQ_ERR_LOG_FILE (not open). Recorded. */
TRQ_API unsigned int TRQCloseLog(TRQLogPointer* cursor);

#if defined(__cplusplus)
}
#endif

/* ---- Caller macros: the caller's source file and line ------------------ */

#define TRQSetError(moduleNo, errorCode, funcName) \
  _TRQSetError((moduleNo), TRQ_TEXT(__FILE__), __LINE__, (errorCode), (funcName))
#define TRQSetErrorC(moduleNo, errorCode, funcName) \
  _TRQSetErrorC((moduleNo), TRQ_TEXT(__FILE__), __LINE__, (errorCode), (funcName))
#define TRQPutErrorLog(logName, text)  _TRQPutErrorLog((logName), (text), TRQ_TEXT(__FILE__), __LINE__)
#define TRQPutErrorLogC(logName, text) _TRQPutErrorLogC((logName), (text), TRQ_TEXT(__FILE__), __LINE__)
#define TRQPutEventLog(logName, text, code, detail) \
  _TRQPutEventLog((logName), (text), TRQ_TEXT(__FILE__), __LINE__, (code), (detail))
#define TRQPutDataLog(logName, text, code, data, dataSize) \
  _TRQPutDataLog((logName), (text), TRQ_TEXT(__FILE__), __LINE__, (code), (data), (dataSize))
#define TRQPutDebugLog(logName, text, level, code, detail) \
  _TRQPutDebugLog((logName), (text), TRQ_TEXT(__FILE__), __LINE__, (level), (code), (detail))
#define TRQDispDebugDlg(type, level, code, detail) \
  _TRQDispDebugDlg((type), TRQ_TEXT(__FILE__), __LINE__, (level), (code), (detail))

#endif /* TRQCOMMON_H_ */
