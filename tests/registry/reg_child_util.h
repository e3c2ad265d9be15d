// Helpers of the store's tests that run a body in a forked child: a body that
// hangs (a deadlock) or ends the process (exhausted memory) then fails the
// test instead of stopping the suite.
#ifndef KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_
#define KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/sanitizer.h"

namespace reg_test {

// RunChild's answers besides the body's own exit status.
constexpr int kChildTimedOut = -1;  // still running after the time given; killed
constexpr int kChildKilled = -2;    // ended by a signal
constexpr int kChildNoFork = -3;

// Runs fn() in a forked child, which exits with fn's result (99 when fn
// throws), and waits for it at most seconds (stretched under a sanitizer).
// Requires: the calling process runs no other thread.
template <class Fn>
int RunChild(double seconds, Fn fn) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int status = 99;
    try {
      status = fn();
    } catch (...) {
    }
    _exit(status);
  }
  if (child < 0) return kChildNoFork;
  const kelu_test::Stopwatch watch;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return kChildNoFork;
    if (watch.Seconds() > seconds * kelu_test::kSlowdown) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return kChildTimedOut;
    }
    usleep(10 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kChildKilled;
}

}  // namespace reg_test

#endif  // KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_
