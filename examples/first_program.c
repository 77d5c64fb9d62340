/*
 * Logs one event between TRQInitLog and TRQEndLog, or prints the thread's error record when
 * logging cannot start.
 */
#include <TRQCommon.h>
#include <stdio.h>
#include <string.h>

/* Library text (UTF-16) to standard error; characters outside ASCII as '?'. */
static void print_text(const TRQ_WCHAR* text) {
  /* A surrogate pair prints as two '?'. */
  for (; *text != 0; ++text) fputc(*text < 0x80 ? (int)*text : '?', stderr);
}

int main(void) {
  if (TRQInitLog(TRQ_TEXT("PUMPAPP"), 0x0042) != 0) {
    _TRQErrorInfo failure;
    /* TRQGetError leaves this untouched when nothing was recorded; zeroed names then print as
       empty. */
    memset(&failure, 0, sizeof failure);
    TRQGetError(&failure);
    fprintf(stderr, "logging cannot start: error 0x%08X in ", failure.errorCode);
    print_text(failure.funcName);
    fprintf(stderr, " (line %u of ", failure.line);
    print_text(failure.fileName);
    fputs("); is trqlogd running, and does the services file give KTESvorlog/tcp?\n", stderr);
    return 1;
  }
  /* The macro passes this source file and line along. */
  TRQPutEventLog(TRQ_TEXT("ALM"), TRQ_TEXT("pump started"), 0x10, TRQ_TEXT("line 3"));
  TRQEndLog();
  return 0;
}
