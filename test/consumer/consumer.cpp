// Records a failure through the installed library and reads it back.
#include <TRQCommon.h>

#include <cstdio>

int main() {
  _TRQErrorInfo info{};
  TRQSetError(0x32u, TRQ_ERR_BUFFER_SHORT, TRQ_TEXT("ConsumerCpp"));
  TRQGetError(&info);
  if (info.errorCode != TRQ_ERR_BUFFER_SHORT || info.moduleNo != 0x32u) {
    std::fprintf(stderr, "consumer_cpp: unexpected record\n");
    return 1;
  }
  std::printf("consumer_cpp: ok\n");
  return 0;
}
