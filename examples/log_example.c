/* The library from C: initialise logging, write one line of every kind,
 * read the lines back with the reader cursor, and show a failure with the
 * error dialog.
 *
 *   log_example_c [LOG [PRODUCT]]     (default log EXAMPLE, product TESVOR)
 *
 * The log service must be running and the product's TOP configured. Exit
 * status 0 when the five lines were read back. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#  include <windows.h>
#  define pause_100ms() Sleep(100)
#else
#  include <unistd.h>
#  define pause_100ms() usleep(100000)
#endif

#include "TRQCommon.h"

#define EXAMPLE_MODULE 0x0051u
#define TAG            "from C"

static void widen(const char* narrow, TRQ_WCHAR* wide, size_t capacity) {
  size_t i = 0;
  for (; i + 1 < capacity && narrow[i] != 0; ++i) wide[i] = (TRQ_WCHAR)(unsigned char)narrow[i];
  wide[i] = 0;
}

/* Prints UTF-16 text; characters outside ASCII as '?'. */
static void print_text(const TRQ_WCHAR* text) {
  for (; *text != 0; ++text) putchar(*text < 0x80 ? (int)*text : '?');
  putchar('\n');
}

static int contains(const TRQ_WCHAR* text, const char* needle) {
  size_t n = strlen(needle), i, k;
  for (i = 0; text[i] != 0; ++i) {
    for (k = 0; k < n && text[i + k] == (TRQ_WCHAR)(unsigned char)needle[k]; ++k) {
    }
    if (k == n) return 1;
  }
  return 0;
}

/* Prints the lines of this run (those at or after `since` that carry the
 * tag) and returns how many there are; -1 when the log cannot be opened. */
static int read_back(const TRQ_WCHAR* product, const TRQ_WCHAR* log, long since) {
  TRQLogPointer cursor;
  TRQ_WCHAR line[1100];
  unsigned int length;
  int found = 0;
  memset(&cursor, 0, sizeof cursor);
  if (TRQOpenLog(product, log, &cursor) != 0) {
    if (cursor.isOpen == 1) TRQCloseLog(&cursor);
    return -1;
  }
  if (TRQSeekLog(TRQ_SEEK_TIME_AFTER, since, 0, &cursor) == 0) {
    do {
      length = sizeof line / sizeof line[0];
      if (TRQGetLog(&cursor, line, &length) != 0) break;
      if (contains(line, TAG)) {
        print_text(line);
        ++found;
      }
    } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == 0);
  }
  TRQCloseLog(&cursor);
  return found;
}

int main(int argc, char** argv) {
  TRQ_WCHAR log[32], product[32];
  unsigned char sample[] = {0x01, 0x02, 0xFE};
  unsigned int code, button;
  long since = (long)time(NULL);
  int attempt, found = -1;

  widen(argc > 1 ? argv[1] : "EXAMPLE", log, 32);
  widen(argc > 2 ? argv[2] : "TESVOR", product, 32);

  code = TRQInitLog(TRQ_TEXT("EXAMPLEC"), EXAMPLE_MODULE);
  if (code != 0) {
    TRQDispErrorDlg(MB_OK | MB_ICONERROR, TRQ_TEXT("Logging cannot start: is trqlogd running?"));
    return 2;
  }
  TRQPutEventLog(log, TRQ_TEXT("event " TAG), 0x10u, TRQ_TEXT("started"));
  TRQPutDataLog(log, TRQ_TEXT("data " TAG), 0x20u, sample, (unsigned int)sizeof sample);
  TRQPutDebugLog(log, TRQ_TEXT("debug " TAG), 9, 0x30u, TRQ_TEXT("level 9 passes the default level 4"));
  TRQPutHistoryLog(log, 9, TRQ_TEXT("history"), TRQ_TEXT(TAG), NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  TRQSetError(EXAMPLE_MODULE, TRQ_ERR_NOT_FOUND, TRQ_TEXT("FindRecipe"));
  TRQPutErrorLog(log, TRQ_TEXT("error " TAG));
  TRQEndLog();

  /* The service writes what it received within a moment. */
  for (attempt = 0; attempt < 50; ++attempt) {
    found = read_back(product, log, since);
    if (found >= 5) break;
    pause_100ms();
  }
  printf("read back %d lines\n", found);

  /* A log that is not there: the dialog shows the failure (off Windows on
   * standard error) and returns the button that closed it. */
  {
    TRQLogPointer cursor;
    memset(&cursor, 0, sizeof cursor);
    if (TRQOpenLog(product, TRQ_TEXT("NOSUCHLOG"), &cursor) != 0) {
      if (cursor.isOpen == 1) TRQCloseLog(&cursor);
      button = TRQDispErrorDlg(MB_OK | MB_ICONWARNING, TRQ_TEXT("The log NOSUCHLOG cannot be opened."));
      printf("dialog closed with button %u\n", button);
    }
  }
  return found == 5 ? 0 : 1;
}
