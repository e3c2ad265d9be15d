// Helpers of the store's tests that run a body in a forked child: a body that
// hangs (a deadlock) or ends the process (exhausted memory) then fails the
// test instead of stopping the suite.
#ifndef KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_
#define KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_

#include <stddef.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/fresh.h"

namespace reg_test {

// RunChild's answer when the child was still running after the time given
// (it was then killed).
constexpr int kChildTimedOut = kelu_test::kTimedOut;

// Runs fn() in a forked child, which exits with fn's result (99 when fn
// throws), and waits for it at most kelu_test::HangBound(seconds);
// see kelu_test::WaitBounded for the answers.
// Requires: the calling process runs no other thread.
template <class Fn>
int RunChild(double seconds, Fn fn) {
  fflush(nullptr);
  return kelu_test::RunInForkedChild(
      [&fn] {
        try {
          return fn();
        } catch (...) {
          return 99;
        }
      },
      seconds);
}

// Limits this process's address space to what it holds now and room bytes
// more (for a forked child: the sanitizers reserve more than any such limit
// leaves); with softOnly the hard limit stays, so that the limit can be
// lifted again. False when that cannot be read or set.
inline bool LeaveAddressSpace(size_t room, bool softOnly = false) {
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  const bool read = fscanf(statm, "%ld", &pages) == 1;
  fclose(statm);
  if (!read) return false;
  struct rlimit cap;
  cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  if (softOnly) {
    struct rlimit now;
    if (getrlimit(RLIMIT_AS, &now) != 0) return false;
    cap.rlim_max = now.rlim_max;
  } else {
    cap.rlim_max = cap.rlim_cur;
  }
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace reg_test

#endif  // KELU_TESTS_REGISTRY_REG_CHILD_UTIL_H_
