/* The interface from plain C, through the shared library: the header
 * compiles as C, and the error record travels through the exports. */
#include <stdio.h>
#include <string.h>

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

int main(void) {
  _TRQErrorInfo info;
  unsigned int line;
  /* The fill shows an untouched record: the two bytes of moduleNo then read 0x5A5A. */
  memset(&info, 0x5A, sizeof info);
  TRQGetError(&info); /* nothing recorded yet: left alone */
  CHECK(info.moduleNo == 0x5A5A);

  /* The macro call must stay on the very next line. */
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

  if (failures == 0) printf("c_api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
