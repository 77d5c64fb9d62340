// Starts trqlogd under a low descriptor limit: soft and hard limit both set
// to $TRQ_TEST_NOFILE (when set), so that the service cannot raise it again,
// then the real program with the same arguments.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  if (const char* text = getenv("TRQ_TEST_NOFILE")) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(strtoul(text, nullptr, 10));
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      perror("low_nofile: setrlimit");
      return 126;
    }
  }
  argv[0] = const_cast<char*>(TRQLOGD_REAL_PATH);
  execv(TRQLOGD_REAL_PATH, argv);
  perror("low_nofile: execv");
  return 127;
}
