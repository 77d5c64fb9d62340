/* The interface from plain C, through the shared library: the header
 * compiles as C, and every exported function is called through the exports,
 * each checked by its result and what it leaves in the error record (the
 * error dialog off Windows only: under Wine a real message box would wait
 * for someone to press it).
 *
 * Off Windows the test runs on a registry store and a services file of its
 * own (TRQ_REGISTRY, TRQ_SERVICES, set by its CTest entry); under Wine on the
 * prefix's registry, below keys no other test uses. No log service runs:
 * the writers are called before logging starts, and starting it fails. */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#  include <direct.h>
#  define make_dir(path)   _mkdir(path)
#  define remove_dir(path) _rmdir(path)
#else
#  include <stdlib.h>
#  include <sys/stat.h>
#  include <unistd.h>
#  define make_dir(path)   mkdir((path), 0755)
#  define remove_dir(path) rmdir(path)
#endif

#include "TRQCommon.h"

/* Records two failures through the macros, reads each one back into the same local record and
   checks its fields; a failed check is printed and counted here without stopping the run, and main
   turns a nonzero count into exit code 1. */
static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The last comparison demands that both texts end together, so a mere prefix does not match. */
static int equals_ascii(const TRQ_WCHAR* text, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != 0; ++i)
    if (text[i] != (TRQ_WCHAR)(unsigned char)ascii[i]) return 0;
  return text[i] == 0;
}

/* The ASCII text as wide text, in a buffer of the caller's. */
static const TRQ_WCHAR* widen(const char* ascii, TRQ_WCHAR* out, size_t capacity) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < capacity; ++i) out[i] = (TRQ_WCHAR)(unsigned char)ascii[i];
  out[i] = 0;
  return out;
}

/* A record that no call of the library makes: a call that must record
 * nothing leaves it in place. */
static void set_marker(void) { TRQSetErrorC(0x77u, 0x12345678u, TRQ_TEXT("marker")); }

static _TRQErrorInfo last_error(void) {
  _TRQErrorInfo info;
  memset(&info, 0, sizeof info);
  TRQGetError(&info);
  return info;
}

static int marker_in_place(void) {
  _TRQErrorInfo info = last_error();
  return info.moduleNo == 0x77 && info.errorCode == 0x12345678u && equals_ascii(info.funcName, "marker");
}

/* The failure that the latest call recorded: its code, unit and operation. */
static int recorded(unsigned int code, const char* unit, const char* operation) {
  _TRQErrorInfo info = last_error();
  return info.errorCode == code && info.moduleNo == TRQ_MODULE_COMMON && equals_ascii(info.fileName, unit) &&
         equals_ascii(info.funcName, operation);
}

static void error_record(void) {
  _TRQErrorInfo info;
  unsigned int line;
  memset(&info, 0x5A, sizeof info);
  TRQGetError(&info); /* nothing recorded yet: left alone */
  CHECK(info.moduleNo == 0x5A5A);

  line = __LINE__ + 1;
  TRQSetError(0x21u, TRQ_ERR_BUFFER_SHORT, TRQ_TEXT("FromC"));
  TRQGetError(&info);
  CHECK(info.moduleNo == 0x21);
  CHECK(info.errorCode == TRQ_ERR_BUFFER_SHORT);
  CHECK(equals_ascii(info.fileName, "c_api_test"));
  CHECK(equals_ascii(info.funcName, "FromC"));
  CHECK(info.line == line);

  TRQSetErrorC(0x22u, TRQ_ERR_NOT_FOUND, NULL);
  TRQGetError(&info);
  CHECK(info.moduleNo == 0x22);
  CHECK(info.funcName[0] == 0);

  /* The underscore entry points themselves: the source path is kept by its
   * base name, with either separator. */
  _TRQSetError(0x23u, TRQ_TEXT("C:\\src\\unit_a.cpp"), 17u, TRQ_ERR_REG_READ, TRQ_TEXT("OpA"));
  info = last_error();
  CHECK(info.moduleNo == 0x23 && info.errorCode == TRQ_ERR_REG_READ && info.line == 17u);
  CHECK(equals_ascii(info.fileName, "unit_a") && equals_ascii(info.funcName, "OpA"));
  _TRQSetErrorC(0x24u, TRQ_TEXT("src/unit_b.c"), 18u, TRQ_ERR_REG_WRITE, TRQ_TEXT("OpB"));
  info = last_error();
  CHECK(info.moduleNo == 0x24 && info.errorCode == TRQ_ERR_REG_WRITE && info.line == 18u);
  CHECK(equals_ascii(info.fileName, "unit_b") && equals_ascii(info.funcName, "OpB"));
}

/* Values below HKEY_CURRENT_USER\Software\KESTRAND\TRQCApiTest\Values,
 * through a handle. */
static void registry_by_handle(void) {
  HKEY key = NULL;
  HKEY again = NULL;
  TRQ_WCHAR text[64];
  unsigned int size;
  unsigned int value;

  CHECK(TRQOpenRegistry(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Values"), NULL, NULL, 1, &key) == 0);
  CHECK(TRQSetRegistryString(key, TRQ_TEXT("Name"), TRQ_TEXT("hello"), 1) == 0);
  CHECK(TRQSetRegistryU32(key, TRQ_TEXT("Count"), 42u, 1) == 0);
  size = 0;
  CHECK(TRQGetRegistryString(key, TRQ_TEXT("Name"), NULL, NULL, &size) == 0);
  CHECK(size == (5 + 1) * 2);
  size = sizeof text;
  CHECK(TRQGetRegistryString(key, TRQ_TEXT("Name"), TRQ_TEXT("none"), text, &size) == 0);
  CHECK(equals_ascii(text, "hello") && size == (5 + 1) * 2);
  size = 4; /* one character and no room for the rest */
  CHECK(TRQGetRegistryString(key, TRQ_TEXT("Name"), NULL, text, &size) == TRQ_ERR_BUFFER_SHORT);
  CHECK(size == (5 + 1) * 2);
  value = 0;
  CHECK(TRQGetRegistryU32(key, TRQ_TEXT("Count"), 7u, &value) == 0 && value == 42u);
  /* A missing value: the default, and the read's failure recorded. */
  CHECK(TRQGetRegistryU32(key, TRQ_TEXT("NoSuchValue"), 7u, &value) == TRQ_ERR_REG_READ && value == 7u);
  CHECK(recorded(TRQ_ERR_REG_READ, "Registry", "TRQGetRegistryU32"));
  /* Without create a value must exist already. */
  CHECK(TRQSetRegistryString(key, TRQ_TEXT("NoSuchValue"), TRQ_TEXT("x"), 0) == TRQ_ERR_REG_READ);
  CHECK(TRQGetRegistryString(key, TRQ_TEXT("NoSuchValue"), NULL, NULL, &size) == TRQ_ERR_REG_READ);
  CHECK(TRQCloseRegistry(key) == 0);

  /* The long form reads what the short one wrote; its reserved argument is
   * not read. */
  CHECK(TRQOpenRegistryInternal(HKEY_CURRENT_USER, TRQ_TEXT("ignored"), TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Values"),
                                NULL, NULL, 0, &again) == 0);
  value = 0;
  CHECK(TRQGetRegistryU32(again, TRQ_TEXT("Count"), 7u, &value) == 0 && value == 42u);
  CHECK(TRQCloseRegistry(again) == 0);
  CHECK(TRQOpenRegistry(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), NULL, NULL, NULL, 0, NULL) == TRQ_ERR_INVALID_ARG);
  CHECK(recorded(TRQ_ERR_INVALID_ARG, "Registry", "TRQOpenRegistry"));
}

/* The one-call forms below ...\TRQCApiTest\Common, and the product's name. */
static void registry_one_call(void) {
  TRQ_WCHAR text[64];
  unsigned int size;
  unsigned int value;

  CHECK(TRQSetCommonRegistryString(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Common"), NULL,
                                   TRQ_TEXT("Text"), TRQ_TEXT("abc"), 1) == 0);
  CHECK(TRQSetCommonRegistryU32(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Common"), NULL,
                                TRQ_TEXT("Number"), 0xDEADBEEFu, 1) == 0);
  size = sizeof text;
  CHECK(TRQGetCommonRegistryString(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Common"), NULL,
                                   TRQ_TEXT("Text"), TRQ_TEXT("default"), text, &size) == 0);
  CHECK(equals_ascii(text, "abc") && size == (3 + 1) * 2);
  value = 0;
  CHECK(TRQGetCommonRegistryU32(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("Common"), NULL,
                                TRQ_TEXT("Number"), 1u, &value) == 0);
  CHECK(value == 0xDEADBEEFu);
  /* A missing key: the default, and the open's failure at its fixed line. */
  size = sizeof text;
  CHECK(TRQGetCommonRegistryString(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("NoSuchKey"), NULL,
                                   TRQ_TEXT("Text"), TRQ_TEXT("default"), text, &size) == TRQ_ERR_REG_READ);
  CHECK(equals_ascii(text, "default"));
  CHECK(recorded(TRQ_ERR_REG_READ, "Registry", "TRQOpenRegistry") && last_error().line == 186u);
  value = 0;
  CHECK(TRQGetCommonRegistryU32(HKEY_CURRENT_USER, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("NoSuchKey"), NULL,
                                TRQ_TEXT("Number"), 5u, &value) == TRQ_ERR_REG_READ);
  CHECK(value == 5u);

  /* The product's name: the installed one or a default, never empty. */
  memset(text, 0, sizeof text);
  CHECK(TRQGetProductName(text, 63u) == 0 && text[0] != 0);
  CHECK(TRQGetProductName(NULL, 63u) == TRQ_ERR_INVALID_ARG);
  CHECK(recorded(TRQ_ERR_INVALID_ARG, "Registry", "TRQGetProductName"));
}

/* The log CAPI of product key TRQCApiTest, in c_api_top/LOG/CAPI below the
 * working directory. */
static void directories(void) {
  TRQ_WCHAR path[64];
  HKEY key = NULL;

  widen("C:\\top", path, 64);
  CHECK(TRQCatDir(path, TRQ_TEXT("LOG"), 64u) == 0 && equals_ascii(path, "C:\\top\\LOG"));
  CHECK(TRQCatDir(path, TRQ_TEXT("CAPI"), 12u) == TRQ_ERR_BUFFER_SHORT);
  CHECK(equals_ascii(path, "C:\\top\\LOG\\"));
  CHECK(recorded(TRQ_ERR_BUFFER_SHORT, "GetDir", "TRQCatDir"));
  CHECK(TRQCatDir(NULL, TRQ_TEXT("x"), 4u) == TRQ_ERR_INVALID_ARG);

  CHECK(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("COMMON"), NULL,
                                   TRQ_TEXT("TOP"), TRQ_TEXT("c_api_top"), 1) == 0);
  CHECK(TRQGetVXTopDir(TRQ_TEXT("TRQCApiTest"), path, sizeof path) == 0 && equals_ascii(path, "c_api_top"));
  CHECK(TRQGetLogDir(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("CAPI"), path, 64u) == 0);
  CHECK(equals_ascii(path, "c_api_top\\LOG\\CAPI"));
  /* Only a configured log has a directory for the reader's form. */
  CHECK(TRQLogGetLogDir(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("NOKEY"), path, 64u) == TRQ_ERR_REG_READ);
  CHECK(recorded(TRQ_ERR_REG_READ, "GetDir", "TRQLogGetLogDir"));
  CHECK(TRQOpenRegistry(HKEY_LOCAL_MACHINE, TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("COMMON"), NULL, TRQ_TEXT("CAPI"), 1,
                        &key) == 0);
  CHECK(TRQCloseRegistry(key) == 0);
  CHECK(TRQLogGetLogDir(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("CAPI"), path, 64u) == 0);
  CHECK(equals_ascii(path, "c_api_top\\LOG\\CAPI"));

  make_dir("c_api_top");
  make_dir("c_api_top/LOG");
  make_dir("c_api_top/LOG/CAPI");
}

/* 2018/04/05 01:24:44 UTC. */
#define STAMP_TIME 1522891484L

static void time_stamps(void) {
  struct tm utc;
  long value = 0;
  TRQ_WCHAR text[40];

  memset(&utc, 0, sizeof utc);
  utc.tm_year = 118;
  utc.tm_mon = 3;
  utc.tm_mday = 5;
  utc.tm_hour = 1;
  utc.tm_min = 24;
  utc.tm_sec = 44;
  CHECK(TRQTimeMkGMTTime(&utc, &value) == 0 && value == STAMP_TIME);
  CHECK(TRQTimeMkGMTTime(NULL, &value) == 0 && value == -1);
  CHECK(TRQTimeParseString(TRQ_TEXT("2018/04/05 10:24:44 +09:00"), &value) == 0 && value == STAMP_TIME);
  /* The local stamp of a value parses back to the value. */
  CHECK(TRQTimeCalcString(STAMP_TIME, text, 40u) == 0);
  value = 0;
  CHECK(TRQTimeParseString(text, &value) == 0 && value == STAMP_TIME);
  CHECK(TRQTimeParseString(TRQ_TEXT("no time stamp"), &value) == TRQ_ERR_NOT_FOUND && value == -1);
  CHECK(recorded(TRQ_ERR_NOT_FOUND, "LogInit", "TRQTimeParseString"));
}

/* The writers before logging starts. */
static void writers_before_start(void) {
  TRQ_WCHAR name[16];
  unsigned short module = 0;
  char data[4] = {1, 2, 3, 4};

  CHECK(TRQGetInitLogInfo(name, &module) == TRQ_ERR_NOT_INITIALIZED);
  CHECK(recorded(TRQ_ERR_NOT_INITIALIZED, "LogInit", "TRQGetInitLogInfo") && last_error().line == 240u);
  CHECK(TRQGetInitLogInfo2(name, &module) == TRQ_ERR_NOT_INITIALIZED);
  CHECK(recorded(TRQ_ERR_NOT_INITIALIZED, "LogInit", "TRQGetInitLogInfo") && last_error().line == 271u);

  set_marker();
  _TRQPutErrorLog(TRQ_TEXT("CAPI"), TRQ_TEXT("error"), TRQ_TEXT("c_api_test.c"), 1u);
  CHECK(last_error().errorCode == TRQ_ERR_NOT_INITIALIZED);
  set_marker();
  _TRQPutErrorLogC(TRQ_TEXT("CAPI"), TRQ_TEXT("error"), TRQ_TEXT("c_api_test.c"), 2u);
  CHECK(last_error().errorCode == TRQ_ERR_NOT_INITIALIZED);
  /* Events and data are dropped quietly before the start. */
  set_marker();
  CHECK(_TRQPutEventLog(TRQ_TEXT("CAPI"), TRQ_TEXT("event"), TRQ_TEXT("c_api_test.c"), 3u, 1u, TRQ_TEXT("d")) == 0);
  CHECK(_TRQPutDataLog(TRQ_TEXT("CAPI"), TRQ_TEXT("data"), TRQ_TEXT("c_api_test.c"), 4u, 2u, data, 4u) == 0);
  CHECK(marker_in_place());
  CHECK(_TRQPutDebugLog(TRQ_TEXT("CAPI"), TRQ_TEXT("debug"), TRQ_TEXT("c_api_test.c"), 5u, 9u, 3u, NULL) ==
        TRQ_ERR_NOT_INITIALIZED);
  CHECK(last_error().errorCode == TRQ_ERR_NOT_INITIALIZED);
  set_marker();
  CHECK(TRQPutHistoryLog(TRQ_TEXT("CAPI"), 9u, TRQ_TEXT("f1"), NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                         TRQ_TEXT("f10")) == TRQ_ERR_NOT_INITIALIZED);
  CHECK(last_error().errorCode == TRQ_ERR_NOT_INITIALIZED);
  /* A null text is refused without a record. */
  set_marker();
  CHECK(TRQDeleteLog(TRQ_TEXT("CAPI"), NULL) == TRQ_ERR_INVALID_ARG);
  CHECK(TRQReplaceLog(TRQ_TEXT("CAPI"), NULL, TRQ_TEXT("new")) == TRQ_ERR_INVALID_ARG);
  CHECK(marker_in_place());
  /* No box before the start: the lookup of the init name failed. */
  _TRQDispDebugDlg(MB_OK, TRQ_TEXT("c_api_test.c"), 6u, 9u, 4u, TRQ_TEXT("detail"));
  CHECK(recorded(TRQ_ERR_NOT_INITIALIZED, "LogInit", "TRQGetInitLogInfo"));
}

/* No log service listens: the start fails with the socket library's number,
 * recorded, and leaves logging off. */
static void start_without_service(void) {
  TRQ_WCHAR name[16];
  unsigned short module = 0;
  unsigned int code;

  code = TRQInitLog(TRQ_TEXT("CAPI"), 0x33u);
  CHECK(code != 0 && code != TRQ_ERR_ALREADY_INITIALIZED);
  CHECK(recorded(code, "LogInit", "_LogSocInit"));
#if !defined(_WIN32)
  CHECK(code == 10061u); /* the services file's port, where nothing listens */
#endif
  code = TRQInitLogC(TRQ_TEXT("CAPI"), 0x33u);
  CHECK(code != 0 && code != TRQ_ERR_ALREADY_INITIALIZED);
  CHECK(recorded(code, "LogInit", "_LogSocInit"));
  CHECK(TRQGetInitLogInfo(name, &module) == TRQ_ERR_NOT_INITIALIZED);
  set_marker();
  CHECK(TRQEndLog() == 0);
  CHECK(TRQEndLogC() == 0);
  CHECK(marker_in_place());
}

/* Writes the log file CAPI1-20180405.log with two records. */
static int write_log_file(const char* directory) {
  char path[128];
  FILE* file;
  snprintf(path, sizeof path, "%s/CAPI1-20180405.log", directory);
  file = fopen(path, "wb");
  if (file == NULL) return 0;
  fputs("2018/04/05 01:24:44 +00:00,EVENT,first\r\n", file);
  fputs("2018/04/05 01:24:45 +00:00,EVENT,second\r\n", file);
  return fclose(file) == 0;
}

/* The cursor on the log's directory: every move and its ends. */
static void read_in_directory(void) {
  TRQLogPointer cursor;
  TRQ_WCHAR line[128];
  unsigned int length;

  memset(&cursor, 0, sizeof cursor);
  CHECK(TRQOpenLogDirect2(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("CAPI"), TRQ_TEXT("c_api_top/LOG/CAPI/"), &cursor) == 0);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == 0 && equals_ascii(line, "2018/04/05 01:24:44 +00:00,EVENT,first"));
  CHECK(length == 38u);
  length = 10u;
  CHECK(TRQGetLog(&cursor, line, &length) == TRQ_ERR_BUFFER_SHORT);
  CHECK(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == 0);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == 0 && equals_ascii(line, "2018/04/05 01:24:45 +00:00,EVENT,second"));
  CHECK(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == TRQ_ERR_END_OF_LOG);
  CHECK(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, STAMP_TIME, 0, &cursor) == 0);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == 0 && equals_ascii(line, "2018/04/05 01:24:44 +00:00,EVENT,first"));
  CHECK(TRQSeekLog(99u, 0, 0, &cursor) == TRQ_ERR_INVALID_ARG);
  CHECK(TRQCloseLog(&cursor) == 0);
  CHECK(TRQCloseLog(&cursor) == TRQ_ERR_LOG_FILE);
  CHECK(TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, &cursor) == TRQ_ERR_LOG_FILE);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == TRQ_ERR_LOG_FILE);
}

/* The cursor by product and log name: the directory from the registry. */
static void read_by_product(void) {
  TRQLogPointer cursor;
  TRQ_WCHAR line[128];
  unsigned int length;

  memset(&cursor, 0, sizeof cursor);
  CHECK(TRQOpenLog(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("CAPI"), &cursor) == 0);
  CHECK(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, &cursor) == 0);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == 0 && equals_ascii(line, "2018/04/05 01:24:45 +00:00,EVENT,second"));
  CHECK(TRQCloseLog(&cursor) == 0);
  memset(&cursor, 0, sizeof cursor);
  CHECK(TRQOpenLog2(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("CAPI"), &cursor) == 0);
  CHECK(TRQSeekLog(TRQ_SEEK_TIME_AFTER, STAMP_TIME + 1, 0, &cursor) == 0);
  length = 128u;
  CHECK(TRQGetLog(&cursor, line, &length) == 0 && equals_ascii(line, "2018/04/05 01:24:45 +00:00,EVENT,second"));
  CHECK(TRQCloseLog(&cursor) == 0);
  /* A log without files: TRQOpenLog2 tells why, TRQOpenLog says only that
   * it failed. */
  memset(&cursor, 0, sizeof cursor);
  CHECK(TRQOpenLog2(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("NOFILE"), &cursor) == TRQ_ERR_NOT_FOUND);
  CHECK(recorded(TRQ_ERR_NOT_FOUND, "LogRead", "SearchFirstFile"));
  if (cursor.isOpen) CHECK(TRQCloseLog(&cursor) == 0);
  memset(&cursor, 0, sizeof cursor);
  CHECK(TRQOpenLog(TRQ_TEXT("TRQCApiTest"), TRQ_TEXT("NOFILE"), &cursor) == TRQ_ERR_INVALID_ARG);
  if (cursor.isOpen) CHECK(TRQCloseLog(&cursor) == 0);
  CHECK(TRQCloseLog(NULL) == TRQ_ERR_INVALID_ARG);
}

/* The message box off Windows writes to standard error and answers with
 * the default button. */
static void error_dialog(void) {
#if !defined(_WIN32)
  CHECK(TRQDispErrorDlg(MB_YESNO | MB_DEFBUTTON2, TRQ_TEXT("from the plain-C test")) == IDNO);
  CHECK(TRQDispErrorDlg(MB_OK, NULL) == IDOK);
#endif
}

int main(void) {
#if !defined(_WIN32)
  if (getenv("TRQ_REGISTRY") == NULL || getenv("TRQ_SERVICES") == NULL) {
    fprintf(stderr,
            "c_api: TRQ_REGISTRY and TRQ_SERVICES must name the test's own store and services file"
            " (its CTest entry sets them)\n");
    return 2;
  }
#endif
  error_record();
  registry_by_handle();
  registry_one_call();
  time_stamps();
  writers_before_start();
  start_without_service();
  directories();
  if (write_log_file("c_api_top/LOG/CAPI")) {
    read_in_directory();
    read_by_product();
  } else {
    fprintf(stderr, "cannot write c_api_top/LOG/CAPI/CAPI1-20180405.log\n");
    ++failures;
  }
  error_dialog();
  remove("c_api_top/LOG/CAPI/CAPI1-20180405.log");
  remove_dir("c_api_top/LOG/CAPI");
  remove_dir("c_api_top/LOG");
  remove_dir("c_api_top");
  if (failures == 0) printf("c_api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
