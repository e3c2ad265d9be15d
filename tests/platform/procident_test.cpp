#include "platform/procident.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fakeproc.h"
#include "common/seam.h"
#include "platform/posix_platform.h"
#include "platform/procfs.h"

namespace {

using Kelu::GetPlatformPosixCalls;
using Kelu::GetProcFsConfig;
using Kelu::PidFd;
using Kelu::PidNamespace;
using Kelu::PidNamespaceFailure;
using Kelu::ProcessFate;
using kelu_test::FakeProc;
using kelu_test::ScopedSeam;

// Points the library at a /proc that is not there for its lifetime.
class NoProc {
 public:
  NoProc() : root_(GetProcFsConfig().root) { GetProcFsConfig().root = "/no-proc-of-this-test"; }
  ~NoProc() { GetProcFsConfig().root = root_; }

 private:
  const char* root_;
};

int g_err = 0;
int RefusedPidFdOpen(pid_t, unsigned int) {
  errno = g_err;
  return -1;
}
int RefusedIoctl(int, unsigned long) {
  errno = g_err;
  return -1;
}

TEST(ProcIdent, TheDescriptorsTellThePidNamespaceProcShows) {
  struct stat shown;
  ASSERT_EQ(0, stat("/proc/self/ns/pid", &shown));
  PidNamespace byProc = {};
  PidNamespaceFailure failure = {};
  ASSERT_TRUE(Kelu::ThisPidNamespace(&byProc, &failure));
  EXPECT_EQ(static_cast<uint64_t>(shown.st_dev), byProc.device);
  EXPECT_EQ(static_cast<uint64_t>(shown.st_ino), byProc.inode);
  NoProc noProc;
  PidNamespace byDescriptor = {};
  ASSERT_TRUE(Kelu::ThisPidNamespace(&byDescriptor, &failure))
      << failure.call << " " << failure.callErr;
  EXPECT_TRUE(Kelu::SamePidNamespace(byProc, byDescriptor));
  EXPECT_FALSE(Kelu::ProcShowsThisProcess());
}

// Without /proc, an older kernel or a container profile that lacks the
// descriptors or their request leaves nothing that tells: the failure says
// what each way answered.
TEST(ProcIdent, WhereNeitherWayTellsThePidNamespaceTheFailureSaysWhatEachAnswered) {
  struct Case {
    bool pidfdRefused;  // else the request
    int err;
    const char* call;
  };
  const Case kCases[] = {
      {true, ENOSYS, "pidfd_open"},
      {true, EPERM, "pidfd_open"},
      {true, EMFILE, "pidfd_open"},
      {false, ENOTTY, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
      {false, EINVAL, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
      {false, EPERM, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
  };
  NoProc noProc;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    g_err = c.err;
    auto& calls = GetPlatformPosixCalls();
    ScopedSeam<int (*)(pid_t, unsigned int)> pidfd(
        calls.pidfd_open, c.pidfdRefused ? RefusedPidFdOpen : calls.pidfd_open);
    ScopedSeam<int (*)(int, unsigned long)> ioctl(calls.ioctl,
                                                  c.pidfdRefused ? calls.ioctl : RefusedIoctl);
    PidNamespace ns = {};
    PidNamespaceFailure failure = {};
    EXPECT_FALSE(Kelu::ThisPidNamespace(&ns, &failure));
    EXPECT_EQ(ENOENT, failure.procErr);
    EXPECT_STREQ(c.call, failure.call);
    EXPECT_EQ(c.err, failure.callErr);
  }
}

// A child that ends with 0 once a byte is written to *go, with 1 where *go
// is closed first; -1 where none could be made.
pid_t ForkToldChild(int* go) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    char c;
    _exit(read(ends[0], &c, 1) == 1 ? 0 : 1);
  }
  close(ends[0]);
  if (child < 0) close(ends[1]);
  *go = ends[1];
  return child;
}

// A descriptor tells a process that lives from one that ended, reaped or
// not; one whose number went to another file tells nothing.
TEST(ProcIdent, ADescriptorTellsWhetherItsProcessEnded) {
  int go;
  const pid_t child = ForkToldChild(&go);
  ASSERT_LT(0, child);
  PidFd pidfd;
  ASSERT_TRUE(Kelu::OpenPidFd(child, &pidfd)) << errno;
  EXPECT_EQ(ProcessFate::kLives, Kelu::FateByPidFd(pidfd));
  char state = 0;
  uint64_t started = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(child, &state, &started));
  EXPECT_NE(0u, started);
  ASSERT_EQ(1, write(go, "g", 1));
  close(go);
  // Ended, and not reaped yet: a zombie.
  siginfo_t info = {};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(ProcessFate::kEnded, Kelu::FateByPidFd(pidfd));
  uint64_t sameStart = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(child, &state, &sameStart));
  EXPECT_EQ('Z', state);
  EXPECT_EQ(started, sameStart);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(ProcessFate::kEnded, Kelu::FateByPidFd(pidfd));
  EXPECT_FALSE(Kelu::ReadProcStart(child, &state, &sameStart));
  // The number given to another file.
  const int other = open("/dev/null", O_RDONLY);
  ASSERT_LE(0, other);
  ASSERT_EQ(pidfd.fd, dup2(other, pidfd.fd));
  close(other);
  EXPECT_EQ(ProcessFate::kUnknown, Kelu::FateByPidFd(pidfd));
  Kelu::ClosePidFd(&pidfd);
}

// How far a process has come in ending, read from its threads: one that
// runs on (asleep, stopped, or the main thread of a process whose other
// thread lives) makes it live; it is ending once every thread is a zombie or
// on its way out (marked exiting, or killed); ended once every one is a
// zombie.
TEST(ProcIdent, AProcessIsEndingOnlyWhileEveryThreadOfItIsOnItsWayOut) {
  using Kelu::ProcessEnd;
  const unsigned long kExiting = 0x4;
  const unsigned long long kKilled = 1ull << (SIGKILL - 1);
  struct Thread {
    char state;
    unsigned long flags;
    unsigned long long pending;
  };
  struct Case {
    const char* what;
    std::vector<Thread> threads;
    ProcessEnd end;
  };
  const Case kCases[] = {
      {"a thread running", {{'R', 0x400000, 0}}, ProcessEnd::kLives},
      {"a thread asleep with another signal pending",
       {{'S', 0, 1ull << (SIGTERM - 1)}},
       ProcessEnd::kLives},
      {"a thread marked exiting", {{'D', kExiting, 0}}, ProcessEnd::kEnding},
      {"a thread killed", {{'S', 0, kKilled}}, ProcessEnd::kEnding},
      {"a zombie", {{'Z', kExiting, 0}}, ProcessEnd::kEnded},
      {"a zombie beside a thread that runs", {{'Z', kExiting, 0}, {'S', 0, 0}}, ProcessEnd::kLives},
      {"a zombie beside a thread killed",
       {{'Z', kExiting, 0}, {'R', 0, kKilled}},
       ProcessEnd::kEnding},
      {"a thread exiting beside one that runs",
       {{'R', kExiting, 0}, {'S', 0, 0}},
       ProcessEnd::kLives},
  };
  for (const Case& c : kCases) {
    FakeProc proc(4242);
    int tid = 4242;
    for (const Thread& t : c.threads) proc.Thread(tid++, t.state, t.flags, t.pending);
    EXPECT_EQ(c.end, Kelu::EndOfProcess(4242)) << c.what;
  }
  {
    FakeProc proc(4242);
    proc.Thread(4242, 'R', 0, 0);
    EXPECT_EQ(ProcessEnd::kGone, Kelu::EndOfProcess(4243));
    proc.NoTasks();
    EXPECT_EQ(ProcessEnd::kGone, Kelu::EndOfProcess(4242));
  }
  {
    FakeProc proc(4242);
    // A thread whose stat file is cut short.
    proc.Thread(4242, 'R', 0, 0);
    FILE* f = fopen((proc.Root() + "/4242/task/4242/stat").c_str(), "w");
    fputs("4242 (cut", f);
    fclose(f);
    EXPECT_EQ(ProcessEnd::kUnknown, Kelu::EndOfProcess(4242));
  }
  {
    // A /proc that does not show this process by its id: another namespace's.
    FakeProc proc(4242);
    proc.Thread(4242, 'Z', 0, 0);
    unlink((proc.Root() + "/self").c_str());
    EXPECT_EQ(ProcessEnd::kUnknown, Kelu::EndOfProcess(4242));
  }
  NoProc noProc;
  EXPECT_EQ(ProcessEnd::kUnknown, Kelu::EndOfProcess(getpid()));
}

// The real processes: this one, with its threads, lives; a stopped child
// lives; one that ended is ended, then gone once reaped.
TEST(ProcIdent, RealProcessesAreToldLivingEndedAndGone) {
  using Kelu::ProcessEnd;
  EXPECT_EQ(ProcessEnd::kLives, Kelu::EndOfProcess(getpid()));
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_LT(0, child);
  EXPECT_EQ(ProcessEnd::kLives, Kelu::EndOfProcess(child));
  kill(child, SIGSTOP);
  siginfo_t info = {};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOWAIT));
  EXPECT_EQ(ProcessEnd::kLives, Kelu::EndOfProcess(child));
  EXPECT_EQ(0, Kelu::AwaitEndingProcess(child, nullptr));  // at once
  kill(child, SIGKILL);
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(ProcessEnd::kEnded, Kelu::EndOfProcess(child));
  EXPECT_EQ(0, Kelu::AwaitEndingProcess(child, nullptr));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(ProcessEnd::kGone, Kelu::EndOfProcess(child));
  EXPECT_EQ(0, Kelu::AwaitEndingProcess(child, nullptr));
}

int g_pidfdErr = 0;
int NoPidFd(pid_t, unsigned int) {
  errno = g_pidfdErr;
  return -1;
}

// A process that /proc shows ending is waited for until it has ended (its
// descriptor readable), or until the deadline; where the system gives no
// descriptor (an older kernel, a sandbox), /proc is looked at again until it
// shows the process ended or gone.
TEST(ProcIdent, AnEndingProcessIsWaitedForUntilItHasEnded) {
  for (const int refused : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(refused);
    g_pidfdErr = refused;
    int go;
    const pid_t child = ForkToldChild(&go);
    ASSERT_LT(0, child);
    {
      FakeProc proc(child);
      proc.Thread(child, 'D', 0x4, 0);
      std::unique_ptr<ScopedSeam<int (*)(pid_t, unsigned int)>> seam;
      if (refused != 0) {
        seam.reset(new ScopedSeam<int (*)(pid_t, unsigned int)>(GetPlatformPosixCalls().pidfd_open,
                                                                NoPidFd));
      }
      struct timespec soon;
      clock_gettime(CLOCK_REALTIME, &soon);
      soon.tv_nsec += 50 * 1000000;
      if (soon.tv_nsec >= 1000000000) {
        soon.tv_nsec -= 1000000000;
        ++soon.tv_sec;
      }
      EXPECT_EQ(ETIMEDOUT, Kelu::AwaitEndingProcess(child, &soon));
      std::thread ender([&] {
        usleep(20000);
        if (refused != 0) proc.Thread(child, 'Z', 0x4, 0);
        EXPECT_EQ(1, write(go, "g", 1));
      });
      EXPECT_EQ(0, Kelu::AwaitEndingProcess(child, nullptr));
      ender.join();
    }
    close(go);
    siginfo_t info = {};
    if (refused == 0) {
      // Waited for the end itself.
      ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT));
      EXPECT_EQ(child, info.si_pid);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
  }
}

TEST(ProcIdent, TheCallingProcessIsReadThroughSelf) {
  EXPECT_TRUE(Kelu::ProcShowsThisProcess());
  char state = 0;
  uint64_t bySelf = 0;
  uint64_t byId = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(0, &state, &bySelf));
  ASSERT_TRUE(Kelu::ReadProcStart(getpid(), &state, &byId));
  EXPECT_EQ(bySelf, byId);
  EXPECT_NE(0u, bySelf);
}

}  // namespace
