// Test helpers for checks that need a process of their own, with a time bound
// so that a hang fails instead of stopping the suite: a forked child that runs
// a function, and a fresh process that runs one disabled test of the running
// test program, started with chosen signal dispositions (as the program's own
// parent may leave them).
//
//   TEST(FreshProcess, DISABLED_Checks) { ... }
//   EXPECT_EQ(0, kelu_test::RunFreshTest("Checks", {SIGPIPE}, {SIGXFSZ}));
#ifndef KELU_TESTS_COMMON_FRESH_H_
#define KELU_TESTS_COMMON_FRESH_H_

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sanitizer.h"

namespace kelu_test {

// What the helpers answer when the process did not end within its bound (it
// was then killed, with its group when it has one of its own).
const int kTimedOut = -1;

// Waits for the child pid for up to seconds (stretched under a sanitizer);
// returns its exit status, 128 + the signal that ended it, or kTimedOut after
// killing kill_target (the pid, or minus its group).
inline int WaitBounded(pid_t pid, pid_t kill_target, double seconds) {
  if (pid < 0) return kTimedOut;
  int status = 0;
  const int rounds = static_cast<int>(seconds * kSlowdown * 100);
  for (int i = 0; i <= rounds; ++i) {
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc == -1) return kTimedOut;
    usleep(10000);
  }
  kill(kill_target, SIGKILL);
  waitpid(pid, &status, 0);
  return kTimedOut;
}

// Runs body in a forked child of this process, which ends with what body
// returns; see WaitBounded for the result.
inline int RunInForkedChild(const std::function<int()>& body, double seconds = 20) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return WaitBounded(pid, pid, seconds);
}

// Runs FreshProcess.DISABLED_<name> of this program, in a process group of
// its own, with the signals in defaulted at their default action and those in
// ignored ignored; 0 when it passed, else see WaitBounded.
inline int RunFreshTest(const char* name, const std::vector<int>& defaulted,
                        const std::vector<int>& ignored, double seconds = 20) {
  const std::string filter = std::string("--gtest_filter=FreshProcess.DISABLED_") + name;
  const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests", filter.c_str(),
                        nullptr};
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (int sig : defaulted) signal(sig, SIG_DFL);
    for (int sig : ignored) signal(sig, SIG_IGN);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also here, so the group exists whoever runs first
  return WaitBounded(pid, -pid, seconds);
}

// The signals the library's start-up handlers set to ignored.
const std::vector<int> kLibraryIgnored = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// The bit of sig in a SigIgn mask of /proc/<pid>/status.
inline unsigned long long SignalBit(int sig) { return 1ull << (sig - 1); }

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_FRESH_H_
