/* Records a failure through the installed library and reads it back. */
#include <stdio.h>

#include <TRQCommon.h>

int main(void) {
  _TRQErrorInfo info = {0};
  TRQSetError(0x31u, TRQ_ERR_NOT_FOUND, TRQ_TEXT("ConsumerC"));
  TRQGetError(&info);
  if (info.errorCode != TRQ_ERR_NOT_FOUND || info.moduleNo != 0x31u) {
    fprintf(stderr, "consumer_c: unexpected record\n");
    return 1;
  }
  printf("consumer_c: ok\n");
  return 0;
}
