// Shell commands run by ExecSysCmd: their statuses, the signals their shell
// starts with, and the caller's interrupt signals while it waits.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "misc/posix_misc.h"
#include "misc/sysutil.h"
#include "platform/errhnd.h"

namespace {

using Kelu::ExecSysCmd;
using Kelu::stringEx;
using kelu_test::kLibraryIgnored;
using kelu_test::SignalBit;

stringEx S(const std::string& text) { return stringEx(text.c_str()); }

// The SigIgn mask of a command's own process, as ExecSysCmd starts it.
unsigned long long CommandsIgnoredSignals() {
  char path[] = "/tmp/kelu_syscmdXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ~0ull;
  close(fd);
  const int status = ExecSysCmd(
      S(std::string("exec sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status >") + path));
  char text[64] = {0};
  FILE* file = fopen(path, "r");
  const size_t n = file != nullptr ? fread(text, 1, sizeof(text) - 1, file) : 0;
  if (file != nullptr) fclose(file);
  unlink(path);
  EXPECT_EQ(0, status);
  EXPECT_LT(0u, n);
  return strtoull(text, nullptr, 16);
}

sighandler_t Disposition(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return action.sa_handler;
}

// Run in a process that starts with SIGXFSZ and SIGQUIT ignored and the other
// library signals and SIGINT at their default.
TEST(FreshProcess, DISABLED_TheCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault) {
  const unsigned long long ignored = CommandsIgnoredSignals();
  for (int sig : kLibraryIgnored) {
    EXPECT_EQ(sig == SIGXFSZ ? SignalBit(sig) : 0u, ignored & SignalBit(sig)) << "signal " << sig;
  }
  EXPECT_EQ(0u, ignored & SignalBit(SIGINT));
  EXPECT_EQ(SignalBit(SIGQUIT), ignored & SignalBit(SIGQUIT));

  // A pipeline's writer ends when its reader has gone (a hang fails through
  // the bound of the process that runs this).
  const int status = ExecSysCmd(S("while :; do echo x; done 2>/dev/null | head -1 >/dev/null"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SysCmd, TheCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault) {
  std::vector<int> defaulted = {SIGINT};
  for (int sig : kLibraryIgnored) {
    if (sig != SIGXFSZ) defaulted.push_back(sig);
  }
  EXPECT_EQ(0, kelu_test::RunFreshTest("TheCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault",
                                       defaulted, {SIGXFSZ, SIGQUIT}));
}

TEST(SysCmd, TheStatusIsTheShellsWaitStatus) {
  const struct {
    const char* command;
    int exited;  // -1: ended by signal
    int code;
  } kCases[] = {
      {"", 1, 0},
      {"kelu-no-such-command 2>/dev/null", 1, 127},
      {"-kelu-leading-dash 2>/dev/null", 1, 127},  // a command, not an option of the shell
      {"kill -TERM $$", 0, SIGTERM},
  };
  for (const auto& c : kCases) {
    const int status = ExecSysCmd(S(c.command));
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << c.command << ": " << status;
      EXPECT_EQ(c.code, WEXITSTATUS(status)) << c.command;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.command << ": " << status;
      EXPECT_EQ(c.code, WTERMSIG(status)) << c.command;
    }
  }
}

// Where a filter of system calls refuses the wait that leaves the shell to be
// reaped (waitid), the shell is still waited for and its status comes back.
TEST(SysCmd, TheStatusComesBackWhereTheSystemRefusesTheWaitThatLeavesTheShell) {
  for (const int refusal : {EPERM, ENOSYS}) {
    EXPECT_EQ(0, kelu_test::RunRefusing({{SYS_waitid, refusal}}, [] {
      const int status = ExecSysCmd(S("sleep 0.1; exit 3"));
      return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 1;
    })) << refusal;
  }
}

int spawnFailure = 0;
int FailingSpawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                 char* const[], char* const[]) {
  return spawnFailure;
}

// A shell that cannot run gives the status of a shell that ended with 127; a
// child that cannot be made gives -1. errno says why, and the interrupt
// signals are back as they were.
TEST(SysCmd, AShellThatCannotRunAndAChildThatCannotBeMade) {
  kelu_test::ScopedSeam<decltype(Kelu::MiscPosixCalls::posix_spawn)> seam(
      Kelu::GetMiscPosixCalls().posix_spawn, FailingSpawn);
  spawnFailure = ENOENT;
  errno = 0;
  const int status = ExecSysCmd(S("exit 0"));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(127, WEXITSTATUS(status));

  spawnFailure = EAGAIN;
  errno = 0;
  EXPECT_EQ(-1, ExecSysCmd(S("exit 0")));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(SIG_DFL, Disposition(SIGINT));
  EXPECT_EQ(SIG_DFL, Disposition(SIGQUIT));
}

std::atomic<int> caught(0);
void Count(int) { ++caught; }

// While commands run, interrupts sent to the caller are ignored, also when
// several threads run commands at once; a handled signal does not cut the
// wait short; the caller's handlers are back afterwards.
TEST(SysCmd, TheCallerIgnoresInterruptsWhileItWaits) {
  const int code = kelu_test::RunInForkedChild([] {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = Count;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: the wait sees EINTR
    signal(SIGQUIT, SIG_DFL);

    int status =
        ExecSysCmd(S("kill -INT $PPID; kill -QUIT $PPID; kill -USR1 $PPID; sleep 0.2; "
                     "exit 5"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 5) return 10;
    if (caught != 1) return 11;  // SIGUSR1 only

    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&wrong] {
        for (int i = 0; i < 10; ++i) {
          if (ExecSysCmd(S("kill -INT $PPID; kill -QUIT $PPID")) != 0) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong != 0) return 12;
    if (caught != 1) return 13;
    if (Disposition(SIGINT) != Count || Disposition(SIGQUIT) != SIG_DFL) return 14;
    return 0;
  });
  EXPECT_EQ(0, code);
}

// A process forked while another thread waits for a command has no command
// of its own running: its interrupt signals are as the program set them, and
// its own commands put them back when they end.
TEST(SysCmd, AForkedChildHasItsOwnInterruptSignals) {
  const int code = kelu_test::RunInForkedChild([] {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // The waiter's command runs until the flag file is gone.
    char flag[] = "/tmp/kelu_syscmdXXXXXX";
    const int fd = mkstemp(flag);
    if (fd < 0) return 24;
    close(fd);
    const std::string command = std::string("while [ -e ") + flag + " ]; do sleep 0.01; done";
    std::thread waiter([&command] { ExecSysCmd(S(command)); });
    if (!kelu_test::PollFor(2, [] { return Disposition(SIGINT) == SIG_IGN; })) return 20;
    const int inner = kelu_test::RunInForkedChild([] {
      if (Disposition(SIGINT) != SIG_DFL || Disposition(SIGQUIT) != SIG_DFL) return 21;
      if (ExecSysCmd(S("exit 0")) != 0) return 22;
      if (Disposition(SIGINT) != SIG_DFL || Disposition(SIGQUIT) != SIG_DFL) return 23;
      return 0;
    });
    unlink(flag);
    waiter.join();
    return inner;
  });
  EXPECT_EQ(0, code);
}

}  // namespace
