/* An application that logs: it initialises logging and writes one line of
 * every kind (EVENT, BDATA, DEBUG, HISTORY, ERROR) to a log, through the log
 * service.
 *
 *   trq_log_sample LOG [TAG]
 *
 * TAG (default "run") goes into each line's text, so that the lines of
 * several runs can be told apart. Exit status 0 when every line was handed
 * to the service, 1 for a bad command line, 2 when logging cannot start. */
#include <stdio.h>
#include <string.h>

#include "TRQCommon.h"
#include "common/no_service_explanation.h"

#define SAMPLE_MODULE 0x0042u
#define TEXT_CAPACITY 128

/* UTF-16 text of a narrow ASCII string, cut to fit. */
static void widen(const char* narrow, TRQ_WCHAR* wide, size_t capacity) {
  size_t i = 0;
  for (; i + 1 < capacity && narrow[i] != 0; ++i) wide[i] = (TRQ_WCHAR)(unsigned char)narrow[i];
  wide[i] = 0;
}

/* "<what> <tag>" as UTF-16 text. */
static void line_text(const char* what, const char* tag, TRQ_WCHAR* wide) {
  char narrow[TEXT_CAPACITY];
  snprintf(narrow, sizeof narrow, "%s %s", what, tag);
  widen(narrow, wide, TEXT_CAPACITY);
}

int main(int argc, char** argv) {
  TRQ_WCHAR log[64], tag[32], text[TEXT_CAPACITY];
  unsigned char reading[] = {0x02, 0x10, 0x7F, 0xFF};
  const char* tag_text;
  unsigned int code;

  if (argc < 2 || argc > 3 || strlen(argv[1]) >= 32 || (argc == 3 && strlen(argv[2]) >= 32)) {
    fprintf(stderr, "usage: trq_log_sample LOG [TAG]\n");
    return 1;
  }
  widen(argv[1], log, 64);
  tag_text = argc == 3 ? argv[2] : "run";
  widen(tag_text, tag, 32);

  code = TRQInitLog(TRQ_TEXT("SAMPLE"), SAMPLE_MODULE);
  if (code != 0) {
    /* The library reports a missing services entry as it reports a refused
     * connection: which of the two it was is looked up here. */
    char why[512];
    trq_tools_explain_log_service_failure(why, sizeof why);
    fprintf(stderr, "trq_log_sample: logging cannot start (error 0x%08x): %s\n", code, why);
    return 2;
  }

  line_text("pump started", tag_text, text);
  TRQPutEventLog(log, text, 0x0100u, TRQ_TEXT("pump 1, 1450 rpm"));

  line_text("pressure reading", tag_text, text);
  TRQPutDataLog(log, text, 0x0200u, reading, (unsigned int)sizeof reading);

  /* Written when the configured DebugLevel of SAMPLE is 5 or below. */
  line_text("valve timing", tag_text, text);
  TRQPutDebugLog(log, text, 5, 0x0300u, TRQ_TEXT("open 120 ms, close 80 ms"));

  TRQPutHistoryLog(log, 5, TRQ_TEXT("operator"), TRQ_TEXT("setpoint"), TRQ_TEXT("1450"), TRQ_TEXT("1500"), tag, NULL,
                   NULL, NULL, NULL, NULL);

  /* An ERROR line carries the thread's last failure. */
  TRQSetError(SAMPLE_MODULE, TRQ_ERR_NOT_FOUND, TRQ_TEXT("LoadPumpTable"));
  line_text("pump table missing", tag_text, text);
  TRQPutErrorLog(log, text);

  TRQEndLog();
  printf("trq_log_sample: wrote EVENT, BDATA, DEBUG, HISTORY and ERROR lines to log %s\n", argv[1]);
  return 0;
}
