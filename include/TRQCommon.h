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
 *    only after a non-zero result. No exception leaves the interface.
 *  - Threads: each thread has its own error record. The log context is one per
 *    process. A reader cursor is used by one thread at a time.
 */
#ifndef TRQCOMMON_H_
#define TRQCOMMON_H_

#include <time.h>

#if defined(_WIN32)
#  include <windows.h>
#else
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

#  define MB_OK               0x00000000u
#  define MB_OKCANCEL         0x00000001u
#  define MB_ABORTRETRYIGNORE 0x00000002u
#  define MB_YESNOCANCEL      0x00000003u
#  define MB_YESNO            0x00000004u
#  define MB_RETRYCANCEL      0x00000005u
#  define MB_CANCELTRYCONTINUE 0x00000006u
#  define MB_TYPEMASK         0x0000000Fu
#  define MB_ICONHAND         0x00000010u
#  define MB_ICONQUESTION     0x00000020u
#  define MB_ICONEXCLAMATION  0x00000030u
#  define MB_ICONASTERISK     0x00000040u
#  define MB_ICONERROR        MB_ICONHAND
#  define MB_ICONSTOP         MB_ICONHAND
#  define MB_ICONWARNING      MB_ICONEXCLAMATION
#  define MB_ICONINFORMATION  MB_ICONASTERISK
#  define MB_ICONMASK         0x000000F0u
#  define MB_DEFBUTTON1       0x00000000u
#  define MB_DEFBUTTON2       0x00000100u
#  define MB_DEFBUTTON3       0x00000200u
#  define MB_DEFBUTTON4       0x00000300u
#  define MB_DEFMASK          0x00000F00u
#  define MB_APPLMODAL        0x00000000u
#  define MB_SYSTEMMODAL      0x00001000u
#  define MB_TASKMODAL        0x00002000u
#  define MB_SETFOREGROUND    0x00010000u
#  define MB_TOPMOST          0x00040000u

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
#define TRQ_ERR_NO_MEMORY           0x27000101u /* a reader's line index cannot grow */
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
  unsigned short moduleNo;  /* module number of the failing module */
  unsigned short reserved;  /* alignment, always 0 */
  unsigned int errorCode;   /* error code of the failure */
  TRQ_WCHAR fileName[32];   /* source base name: at most 15 characters; the last 16 stay 0 */
  TRQ_WCHAR funcName[128];  /* operation name: at most 127 characters, zero-filled */
  unsigned int line;        /* source line of the failure point */
} _TRQErrorInfo;

/* The reader cursor. 680 bytes with 32-bit pointers; with 64-bit pointers the
 * three pointer fields lie at 672, 680 and 688 (696 bytes). The library owns
 * what the pointers point to. */
typedef struct TRQLogPointer {
  TRQ_WCHAR curFile[32];  /* name of the file last mapped */
  TRQ_WCHAR logName[32];  /* the log name given at open */
  TRQ_WCHAR logDir[260];  /* the log's directory, ending in a separator */
  int isOpen;             /* 1 while open */
  int curLine;            /* 0 before the first record, 1..lineCount on one, lineCount + 1 after the last */
  int fileTime;           /* file time of the current file */
  int fileGen;            /* generation of the current file; -1 when no first file was found */
  int lineCount;          /* records in the current file */
  char** lineIndex;       /* start of each record in the view, or null */
  char* view;             /* copy-on-write view of the current file, or null */
  void* fileList;         /* the log's ordered file list, or null */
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
TRQ_STATIC_ASSERT(sizeof(void*) == 4 ? (offsetof(TRQLogPointer, lineIndex) == 668 &&
                                        offsetof(TRQLogPointer, view) == 672 &&
                                        offsetof(TRQLogPointer, fileList) == 676 &&
                                        sizeof(TRQLogPointer) == 680)
                                     : (offsetof(TRQLogPointer, lineIndex) == 672 &&
                                        offsetof(TRQLogPointer, view) == 680 &&
                                        offsetof(TRQLogPointer, fileList) == 688 &&
                                        sizeof(TRQLogPointer) == 696),
                  "TRQLogPointer layout");

#if defined(__cplusplus)
extern "C" {
#endif

/* ---- Error record and dialog ------------------------------------------- */

/* Records a failure in the calling thread's error record. Module number 0
 * means the module number of the latest successful TRQInitLog. The source
 * path is recorded by its base name (15 characters at most), the name by its
 * first 127 characters; a null name leaves funcName all zero. */
TRQ_API void _TRQSetError(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                          unsigned int errorCode, const TRQ_WCHAR* funcName);
/* The same as _TRQSetError, under a plain name. */
TRQ_API void _TRQSetErrorC(unsigned short moduleNo, const TRQ_WCHAR* sourceFile, unsigned int line,
                           unsigned int errorCode, const TRQ_WCHAR* funcName);
/* Copies the calling thread's error record (332 bytes) to info. A thread that
 * has never failed, or a null info, leaves info as it was. */
TRQ_API void TRQGetError(_TRQErrorInfo* info);
/* Shows message in a message box of the given type, with as much of the
 * thread's last failure as the configured dialog style asks for. Returns the
 * identifier of the button that closed the box, 0 when it cannot be shown. */
TRQ_API unsigned int TRQDispErrorDlg(unsigned int type, const TRQ_WCHAR* message);

/* ---- Registry ----------------------------------------------------------- */

/* Opens (create != 0: creates) Software\KESTRAND\key1\key2\key3\key4 below
 * root; null components are skipped. Close the handle with TRQCloseRegistry.
 * TRQ_ERR_INVALID_ARG when key is null, TRQ_ERR_REG_READ when the key cannot
 * be opened or created. The reserved argument is not read. */
TRQ_API unsigned int TRQOpenRegistryInternal(HKEY root, const TRQ_WCHAR* reserved, const TRQ_WCHAR* key1,
                                             const TRQ_WCHAR* key2, const TRQ_WCHAR* key3,
                                             const TRQ_WCHAR* key4, int create, HKEY* key);
/* TRQOpenRegistryInternal without the reserved argument. */
TRQ_API unsigned int TRQOpenRegistry(HKEY root, const TRQ_WCHAR* key1, const TRQ_WCHAR* key2,
                                     const TRQ_WCHAR* key3, const TRQ_WCHAR* key4, int create, HKEY* key);
/* Closes a handle that an open returned. TRQ_ERR_INVALID_ARG when it fails. */
TRQ_API unsigned int TRQCloseRegistry(HKEY key);
/* Reads a string value. *byteSize: in, the destination's capacity in bytes;
 * out, the bytes stored or needed (terminator included). TRQ_ERR_BUFFER_SHORT
 * with the size needed; TRQ_ERR_REG_READ with the default delivered. A null
 * destination asks for the size only. */
TRQ_API unsigned int TRQGetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* defaultValue,
                                          TRQ_WCHAR* destination, unsigned int* byteSize);
/* Reads a 32-bit number; TRQ_ERR_REG_READ with the default delivered. */
TRQ_API unsigned int TRQGetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int defaultValue,
                                       unsigned int* value);
/* Writes a string value; with create 0 the value must exist
 * (TRQ_ERR_REG_READ). TRQ_ERR_REG_WRITE when the write fails. */
TRQ_API unsigned int TRQSetRegistryString(HKEY key, const TRQ_WCHAR* valueName, const TRQ_WCHAR* value, int create);
/* Writes a 32-bit number; as TRQSetRegistryString. */
TRQ_API unsigned int TRQSetRegistryU32(HKEY key, const TRQ_WCHAR* valueName, unsigned int value, int create);

/* One-call forms: open Software\KESTRAND\key1\key2\key3 below root, read or
 * write the value, close. Reads deliver the default when the key or value
 * cannot be read; writes create a missing key. Results as above. */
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
                                             const TRQ_WCHAR* key3, const TRQ_WCHAR* valueName,
                                             unsigned int value, int create);
/* The installed product's name ("TESVOR" without its key, "VEXO" without its
 * value), copied with at most capacity characters. Returns 0 unless the
 * destination is null or the capacity 0. */
TRQ_API unsigned int TRQGetProductName(TRQ_WCHAR* destination, unsigned int capacity);

/* ---- Directories -------------------------------------------------------- */

/* Appends '\' (unless path ends in a separator) and piece to path; a null
 * piece changes nothing. TRQ_ERR_BUFFER_SHORT leaves the join cut to fit. */
TRQ_API unsigned int TRQCatDir(TRQ_WCHAR* path, const TRQ_WCHAR* piece, unsigned int capacity);
/* The product's top directory (value TOP below productKey\COMMON). */
TRQ_API unsigned int TRQGetVXTopDir(const TRQ_WCHAR* productKey, TRQ_WCHAR* destination, unsigned int capacity);
/* The log's directory: top directory joined with its folder (value Folder,
 * default LOG\ and the log name). */
TRQ_API unsigned int TRQGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                  unsigned int capacity);
/* As TRQGetLogDir, for a log whose key exists below productKey\COMMON only. */
TRQ_API unsigned int TRQLogGetLogDir(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQ_WCHAR* destination,
                                     unsigned int capacity);

/* ---- Time stamps --------------------------------------------------------- */

/* Writes the time stamp of a time value ("2018/04/05 10:24:44 +09:00", or
 * with milliseconds of the current clock in the milliseconds style). Needs
 * 27 characters (31 with milliseconds); a smaller capacity gets a cut,
 * terminated text. Returns 0. */
TRQ_API unsigned int TRQTimeCalcString(long timeValue, TRQ_WCHAR* destination, unsigned int capacity);
/* Seconds since 1970-01-01 00:00:00 UTC of a UTC calendar time, wrapped to 32
 * bits. Returns 0. */
TRQ_API unsigned int TRQTimeMkGMTTime(const struct tm* utc, long* timeValue);
/* Parses a time stamp (with or without milliseconds and zone).
 * TRQ_ERR_NOT_FOUND and -1 when the text is no time stamp. */
TRQ_API unsigned int TRQTimeParseString(const TRQ_WCHAR* text, long* timeValue);

/* ---- Log writing --------------------------------------------------------- */

/* Connects to the log service and initialises logging for the process.
 * TRQ_ERR_ALREADY_INITIALIZED, or the socket library's error number. */
TRQ_API unsigned int TRQInitLog(const TRQ_WCHAR* initName, unsigned short moduleNo);
TRQ_API unsigned int TRQInitLogC(const TRQ_WCHAR* initName, unsigned short moduleNo);
/* Closes the connection to the log service. Returns 0. */
TRQ_API unsigned int TRQEndLog(void);
TRQ_API unsigned int TRQEndLogC(void);
/* The init name (room for 16 characters) and module number of the log
 * context; either may be null. TRQ_ERR_NOT_INITIALIZED before TRQInitLog. */
TRQ_API unsigned int TRQGetInitLogInfo(TRQ_WCHAR* initName, unsigned short* moduleNo);
TRQ_API unsigned int TRQGetInitLogInfo2(TRQ_WCHAR* initName, unsigned short* moduleNo);

/* Writes an ERROR line with the thread's last failure. */
TRQ_API void _TRQPutErrorLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                             unsigned int line);
TRQ_API void _TRQPutErrorLogC(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                              unsigned int line);
/* Writes an EVENT line with a code and a quoted detail. Returns 0. */
TRQ_API unsigned int _TRQPutEventLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int code, const TRQ_WCHAR* detail);
/* Writes a BDATA line with a hex dump of at most 341 bytes. Returns 0. */
TRQ_API unsigned int _TRQPutDataLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                    unsigned int line, unsigned int code, void* data, unsigned int dataSize);
/* Writes a DEBUG line when level >= the configured DebugLevel (default 4).
 * TRQ_ERR_NOT_INITIALIZED before TRQInitLog. */
TRQ_API unsigned int _TRQPutDebugLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text, const TRQ_WCHAR* sourceFile,
                                     unsigned int line, unsigned int level, unsigned int code,
                                     const TRQ_WCHAR* detail);
/* Writes a HISTORY line of ten fields (null counts as empty), filtered by
 * level like DEBUG lines. */
TRQ_API unsigned int TRQPutHistoryLog(const TRQ_WCHAR* logName, unsigned int level, const TRQ_WCHAR* field1,
                                      const TRQ_WCHAR* field2, const TRQ_WCHAR* field3, const TRQ_WCHAR* field4,
                                      const TRQ_WCHAR* field5, const TRQ_WCHAR* field6, const TRQ_WCHAR* field7,
                                      const TRQ_WCHAR* field8, const TRQ_WCHAR* field9, const TRQ_WCHAR* field10);
/* Asks the log service to delete the lines that hold text. */
TRQ_API unsigned int TRQDeleteLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* text);
/* Asks the log service to replace oldText by newText. */
TRQ_API unsigned int TRQReplaceLog(const TRQ_WCHAR* logName, const TRQ_WCHAR* oldText, const TRQ_WCHAR* newText);
/* Shows a DEBUG line in a message box when level passes the debug level. */
TRQ_API void _TRQDispDebugDlg(unsigned int type, const TRQ_WCHAR* sourceFile, unsigned int line, unsigned int level,
                              unsigned int code, const TRQ_WCHAR* detail);

/* ---- Log reading ---------------------------------------------------------- */

/* Opens a cursor on a log and moves it to its first record.
 * TRQOpenLog returns TRQ_ERR_INVALID_ARG for any failure of TRQOpenLog2. */
TRQ_API unsigned int TRQOpenLog(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor);
TRQ_API unsigned int TRQOpenLog2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor);
/* Opens a cursor on the log's files in a given directory. */
TRQ_API unsigned int TRQOpenLogDirect2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName,
                                       const TRQ_WCHAR* logDirectory, TRQLogPointer* cursor);
/* Moves the cursor (TRQ_SEEK_*); time for the time modes, count for
 * TRQ_SEEK_RELATIVE. TRQ_ERR_END_OF_LOG / TRQ_ERR_BEGIN_OF_LOG at the ends. */
TRQ_API unsigned int TRQSeekLog(unsigned int mode, long timeValue, long count, TRQLogPointer* cursor);
/* Copies the record under the cursor as wide text. *length: in, capacity in
 * characters; out, the record's length. TRQ_ERR_BUFFER_SHORT when it does
 * not fit with its terminator. */
TRQ_API unsigned int TRQGetLog(const TRQLogPointer* cursor, TRQ_WCHAR* destination, unsigned int* length);
/* Releases what the cursor holds. */
TRQ_API unsigned int TRQCloseLog(TRQLogPointer* cursor);

#if defined(__cplusplus)
}
#endif

/* ---- Caller macros: the caller's source file and line ------------------ */

#define TRQSetError(moduleNo, errorCode, funcName) \
  _TRQSetError((moduleNo), TRQ_TEXT(__FILE__), __LINE__, (errorCode), (funcName))
#define TRQSetErrorC(moduleNo, errorCode, funcName) \
  _TRQSetErrorC((moduleNo), TRQ_TEXT(__FILE__), __LINE__, (errorCode), (funcName))
#define TRQPutErrorLog(logName, text) _TRQPutErrorLog((logName), (text), TRQ_TEXT(__FILE__), __LINE__)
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
