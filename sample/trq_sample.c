/* A tiny application of the library: it records a failure of its own and
 * prints the thread's error record back. */
#include <stdio.h>

#include "TRQCommon.h"

#define SAMPLE_MODULE 0x0042u

/* Prints UTF-16 text that is plain ASCII. */
static void print_text(const TRQ_WCHAR* text, size_t capacity) {
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) putchar(text[i] < 0x80 ? (int)text[i] : '?');
}

int main(void) {
  _TRQErrorInfo info = {0};

  TRQSetError(SAMPLE_MODULE, TRQ_ERR_NOT_FOUND, TRQ_TEXT("LoadPumpTable"));
  TRQGetError(&info);

  printf("module   0x%04x\n", (unsigned)info.moduleNo);
  printf("code     0x%08x\n", info.errorCode);
  printf("file     ");
  print_text(info.fileName, 32);
  printf("\nline     %u\n", info.line);
  printf("function ");
  print_text(info.funcName, 128);
  printf("\n");
  return info.errorCode == TRQ_ERR_NOT_FOUND ? 0 : 1;
}
