// Running a piece of a test in child processes (off Windows): the registry
// store's tests use fresh processes so that no cache of the test's own
// process answers, and several at once to share one store.
#ifndef TRQ_TEST_SUPPORT_CHILD_PROCESS_H_
#define TRQ_TEST_SUPPORT_CHILD_PROCESS_H_

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace trq_test {

// The exit status of a child that ended: its _exit value, or 128 + the
// signal that ended it.
inline int ChildStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs fn(i) for i = 0 .. count - 1, each in a child process of its own, all
// at once; each child exits with fn's result (0..255). The children's exit
// statuses in order; -1 for one that could not be started or waited for.
template <typename Fn>
std::vector<int> InChildren(int count, Fn fn) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(i));
    children.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    statuses.push_back(pid > 0 && waitpid(pid, &status, 0) == pid ? ChildStatus(status) : -1);
  }
  return statuses;
}

// Runs fn() in one child process; its exit status as InChildren gives it.
template <typename Fn>
int InChild(Fn fn) {
  return InChildren(1, [&](int) { return fn(); })[0];
}

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_CHILD_PROCESS_H_
