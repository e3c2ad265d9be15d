// The library's SIGCHLD handler beside the program's own use of the signal:
// the program's blocking calls go on while library children end, the
// disposition the program had before the library's first child is kept for
// the children outside the exit table, and a program that blocks the signal
// and reads it through a signalfd keeps its notices.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "misc/sysutil.h"
#include "process/child_util.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"

namespace {

using Kelu::CProcess;
using Kelu::GetExitTbl;
using Kelu::GetProcessPosixCalls;
using Kelu::stringEx;
using kelu_test::PollUntil;
using kelu_test::ProcessState;
using kelu_test::ScopedSeam;
using kelu_test::ThreadState;

// Starts "/bin/sh -c script" through the library.
CProcess LibraryShell(const char* script) {
  CProcess child;
  child.Create(stringEx("/bin/sh -c '") + stringEx(script) + stringEx("'"), stringEx(), {}, -1,
               false, false);
  return child;
}

// The library child's recorded status once it has ended; -1 when it did not
// end within HangBound(20) seconds, -2 when its status is lost.
int StatusOf(CProcess& child) {
  if (!child.Wait(static_cast<uint32_t>(1000 * kelu_test::HangBound(20)))) return -1;
  try {
    return child.GetExitCode();
  } catch (const Kelu::procExp&) {
    return -2;
  }
}

// While the calling thread sits in a blocking call, a helper thread that
// keeps SIGCHLD blocked (so the signal comes to the caller) starts library
// children that end at once; then it runs release, which ends the call.
class ChildrenEndingBeside {
 public:
  ChildrenEndingBeside(int children, std::function<void()> release)
      : caller_(static_cast<pid_t>(syscall(SYS_gettid))) {
    helper_ = std::thread([this, children, release] {
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &chld, nullptr);
      PollUntil([this] { return ThreadState(caller_) == 'S'; }, 10000);
      for (int i = 0; i < children; ++i) {
        CProcess child = LibraryShell("exit 0");
        if (StatusOf(child) != 0) ++failures_;
      }
      release();
    });
  }
  ~ChildrenEndingBeside() { helper_.join(); }
  int Failures() const { return failures_.load(); }

 private:
  const pid_t caller_;
  std::atomic<int> failures_{0};
  std::thread helper_;
};

TEST(FreshProcess, DISABLED_TheProgramsBlockingCallsGoOnWhileLibraryChildrenEnd) {
  GetExitTbl();  // The library's handler is in place; SIGCHLD comes to this thread.
  struct sigaction installed;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &installed));
  EXPECT_NE(0, installed.sa_flags & SA_RESTART);

  {  // read from a pipe
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    char c = 0;
    ssize_t got;
    {
      ChildrenEndingBeside children(10, [&] { (void)!write(fds[1], "x", 1); });
      got = read(fds[0], &c, 1);
    }
    EXPECT_EQ(1, got) << "read: " << strerror(errno);
    close(fds[0]);
    close(fds[1]);
  }
  {  // waitpid for a child of the program's own
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    fflush(nullptr);
    const pid_t own = fork();
    if (own == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);
      _exit(4);
    }
    close(gate[0]);
    int status = 0;
    pid_t got;
    {
      ChildrenEndingBeside children(10, [&] { close(gate[1]); });
      got = waitpid(own, &status, 0);
    }
    EXPECT_EQ(own, got) << "waitpid: " << strerror(errno);
    EXPECT_TRUE(got != own || (WIFEXITED(status) && WEXITSTATUS(status) == 4)) << status;
    if (got != own) waitpid(own, &status, 0);
  }
  {  // a popen stream read to its end
    FILE* stream = popen("i=0; while [ $i -lt 20 ]; do echo $i; sleep 0.05; i=$((i+1)); done", "r");
    ASSERT_NE(nullptr, stream);
    int lines = 0;
    {
      std::atomic<bool> done(false);
      std::thread more([&done] {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        while (!done.load()) {
          CProcess child = LibraryShell("exit 0");
          StatusOf(child);
        }
      });
      char line[64];
      while (fgets(line, sizeof(line), stream) != nullptr) ++lines;
      done.store(true);
      more.join();
    }
    EXPECT_FALSE(ferror(stream)) << strerror(errno);
    EXPECT_EQ(20, lines);
    const int status = pclose(stream);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(ChildSignal, TheProgramsBlockingCallsAreNotInterruptedByLibraryChildren) {
  EXPECT_EQ(0, kelu_test::RunInFreshProcess("TheProgramsBlockingCallsGoOnWhileLibraryChildrenEnd"));
}

// A thread that only waits, with SIGCHLD unblocked, so that the handler may
// run there while the main thread starts and waits for children.
class IdleThread {
 public:
  IdleThread()
      : thread_([this] {
          while (!stop_.load()) usleep(1000);
        }) {}
  ~IdleThread() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The child creation's fork and clone, returning only once the child has
// ended (or was reaped meanwhile).
using ForkFn = decltype(&::fork);
using CloneFn = decltype(&::clone);

pid_t AwaitEnd(pid_t pid) {
  if (pid > 0) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
  }
  return pid;
}

pid_t ForkAndAwaitEnd() {
  const pid_t pid = ::fork();
  return pid == 0 ? 0 : AwaitEnd(pid);
}

int CloneAndAwaitEnd(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  return AwaitEnd(::clone(fn, stack, flags, arg));
}

// Run with SIGCHLD ignored from the start.
TEST(FreshProcess, DISABLED_AnIgnoredChildSignalKeepsReapingTheProgramsChildren) {
  struct sigaction before;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &before));
  ASSERT_EQ(SIG_IGN, before.sa_handler);

  CProcess first = LibraryShell("exit 3");  // Builds the table.
  EXPECT_EQ(3, StatusOf(first));

  // The program's own children leave no zombie, as the system would have seen to.
  std::vector<pid_t> own;
  fflush(nullptr);
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    own.push_back(pid);
  }
  // A library child ending beside them keeps its status.
  CProcess second = LibraryShell("exit 4");
  for (pid_t pid : own) {
    EXPECT_TRUE(PollUntil([pid] { return ProcessState(pid) == 0; }, 10000))
        << "child " << pid << " left as a zombie";
  }
  EXPECT_EQ(4, StatusOf(second));

  // Library children that end at once, a shell command of the library, and
  // children of the program's own, while another thread takes the signal.
  IdleThread idle;
  for (int round = 0; round < 20; ++round) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    CProcess quick = LibraryShell("exit 5");
    const int command = Kelu::ExecSysCmd(stringEx("exit 6"));
    EXPECT_TRUE(WIFEXITED(command) && WEXITSTATUS(command) == 6) << "round " << round;
    EXPECT_EQ(5, StatusOf(quick)) << "round " << round;
    EXPECT_TRUE(PollUntil([pid] { return ProcessState(pid) == 0; }, 10000)) << "round " << round;
  }

  // A library child that has ended before the library registers it is not
  // taken for one of the program's.
  ScopedSeam<ForkFn> slowFork(GetProcessPosixCalls().fork, ForkAndAwaitEnd);
  ScopedSeam<CloneFn> slowClone(GetProcessPosixCalls().clone, CloneAndAwaitEnd);
  for (int round = 0; round < 5; ++round) {
    CProcess ended = LibraryShell("exit 7");
    EXPECT_EQ(7, StatusOf(ended)) << "round " << round;
  }
}

TEST(ChildSignal, AnIgnoredChildSignalStillReapsTheProgramsOwnChildren) {
  EXPECT_EQ(0, kelu_test::RunInFreshProcessWithSignals(
                   "AnIgnoredChildSignalKeepsReapingTheProgramsChildren", {}, {SIGCHLD}));
}

// The program's handler, set before the library's first child: it counts
// its calls, notes whether SIGUSR1 (in its mask) was blocked, and reaps the
// program's own child.
std::atomic<int> g_calls(0);
std::atomic<int> g_callsMasked(0);
std::atomic<int> g_infoSeen(0);
std::atomic<pid_t> g_own(0);
std::atomic<int> g_ownStatus(-1);

void ProgramHandler(int signo) {
  if (signo != SIGCHLD) return;
  ++g_calls;
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (sigismember(&mask, SIGUSR1) == 1) ++g_callsMasked;
  int status = 0;
  const pid_t own = g_own.load();
  if (own > 0 && waitpid(own, &status, WNOHANG) == own) g_ownStatus.store(status);
}

void ProgramAction(int signo, siginfo_t* info, void*) {
  if (info != nullptr && info->si_signo == SIGCHLD) ++g_infoSeen;
  ProgramHandler(signo);
}

std::atomic<int> g_laterCalls(0);
void LaterHandler(int) { ++g_laterCalls; }

void CheckEarlierHandler(int flags) {
  struct sigaction program;
  memset(&program, 0, sizeof(program));
  sigemptyset(&program.sa_mask);
  sigaddset(&program.sa_mask, SIGUSR1);
  program.sa_flags = flags;
  if ((flags & SA_SIGINFO) != 0) {
    program.sa_sigaction = ProgramAction;
  } else {
    program.sa_handler = ProgramHandler;
  }
  ASSERT_EQ(0, sigaction(SIGCHLD, &program, nullptr));

  CProcess first = LibraryShell("exit 3");  // Builds the table.
  EXPECT_EQ(3, StatusOf(first));
  struct sigaction installed;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &installed));
  EXPECT_NE(0, installed.sa_flags & SA_RESTART);
  EXPECT_NE(0, installed.sa_flags & SA_SIGINFO);
  EXPECT_TRUE(PollUntil([] { return g_calls.load() >= 1; })) << "not called for a library child";

  // The handler knows the child before its signal can come.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  fflush(nullptr);
  const pid_t own = fork();
  if (own == 0) _exit(5);
  g_own.store(own);
  pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
  if ((flags & SA_RESETHAND) == 0) {
    EXPECT_TRUE(PollUntil([] { return g_ownStatus.load() != -1; }, 10000))
        << "the program's handler did not reap its child";
    const int status = g_ownStatus.load();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(g_calls.load(), g_callsMasked.load()) << "the handler's mask was not in force";
    if ((flags & SA_SIGINFO) != 0) {
      EXPECT_EQ(g_calls.load(), g_infoSeen.load());
    }
  } else {
    // Once called, the handler is gone: the program's child stays for a wait.
    EXPECT_TRUE(PollUntil([own] { return ProcessState(own) == 'Z'; }, 10000));
    CProcess again = LibraryShell("exit 0");
    EXPECT_EQ(0, StatusOf(again));
    EXPECT_EQ(1, g_calls.load());
    int status = 0;
    EXPECT_EQ(own, waitpid(own, &status, 0));
  }

  // A disposition the program sets later stands: the library leaves it.
  ASSERT_NE(SIG_ERR, signal(SIGCHLD, LaterHandler));
  CProcess later = LibraryShell("exit 6");
  EXPECT_EQ(6, StatusOf(later));
  EXPECT_TRUE(PollUntil([] { return g_laterCalls.load() >= 1; }));
  struct sigaction now;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &now));
  EXPECT_EQ(&LaterHandler, now.sa_handler);
}

TEST(FreshProcess, DISABLED_AnEarlierHandlerIsStillCalled) { CheckEarlierHandler(0); }
TEST(FreshProcess, DISABLED_AnEarlierSigInfoHandlerIsStillCalled) {
  CheckEarlierHandler(SA_SIGINFO);
}
TEST(FreshProcess, DISABLED_AnEarlierOneShotHandlerIsCalledOnce) {
  CheckEarlierHandler(SA_RESETHAND);
}

TEST(ChildSignal, AHandlerTheProgramSetBeforeTheLibrarysFirstChildIsStillCalled) {
  for (const char* name : {"AnEarlierHandlerIsStillCalled", "AnEarlierSigInfoHandlerIsStillCalled",
                           "AnEarlierOneShotHandlerIsCalledOnce"}) {
    EXPECT_EQ(0, kelu_test::RunInFreshProcess(name)) << name;
  }
}

// SIGCHLD blocked in the calling thread and read through a signalfd, as a
// program that handles its children in an event loop does. Made before any
// other thread starts, so that every thread of the process blocks it.
class ChildSignalFd {
 public:
  ChildSignalFd() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    fd_ = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~ChildSignalFd() {
    if (fd_ >= 0) close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  // Waits up to ms for a notice and reads it; false when none came.
  bool Await(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, ms)) == -1 && errno == EINTR) {
    }
    struct signalfd_siginfo info;
    return ready == 1 && read(fd_, &info, sizeof(info)) == sizeof(info) &&
           info.ssi_signo == SIGCHLD;
  }

 private:
  int fd_;
};

bool ChildSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGCHLD) == 1;
}

// Children of the program's own end beside library children; each is reaped
// on a notice read from the signalfd, and the library children keep their
// statuses (their waits reap them by process id).
void ExpectANoticeForEachOwnChild(ChildSignalFd& notices) {
  for (int round = 0; round < 3; ++round) {
    CProcess library = LibraryShell("exit 3");
    fflush(nullptr);
    const pid_t own = fork();
    if (own == 0) _exit(5);
    ASSERT_GT(own, 0);
    int status = 0;
    bool reaped = false;
    while (!reaped && notices.Await(8000)) reaped = waitpid(own, &status, WNOHANG) == own;
    EXPECT_TRUE(reaped) << "round " << round << ": no notice of the program's own child";
    if (!reaped) {
      EXPECT_EQ(own, waitpid(own, &status, 0));
      return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(3, StatusOf(library)) << "round " << round;
  }
}

// The library's first child, which builds the exit table, is made on the main
// thread.
TEST(FreshProcess, DISABLED_ASignalFdKeepsItsNoticesBesideChildrenOfTheMainThread) {
  ChildSignalFd notices;
  ASSERT_TRUE(notices.Valid()) << strerror(errno);
  CProcess first = LibraryShell("exit 0");
  EXPECT_EQ(0, StatusOf(first));
  EXPECT_TRUE(ChildSignalBlocked()) << "the library unblocked SIGCHLD";
  ExpectANoticeForEachOwnChild(notices);
  EXPECT_TRUE(ChildSignalBlocked());

  // A library child nobody waits for leaves no zombie once another starts,
  // although no SIGCHLD handler can run. It ends only once its handle has
  // gone, at the end of a gate it inherits: a child that ended before its
  // registration would be reaped by the registration itself.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  ASSERT_EQ(0, fcntl(gate[1], F_SETFD, FD_CLOEXEC));
  pid_t dropped;
  {
    CProcess child = LibraryShell(("read x <&" + std::to_string(gate[0])).c_str());
    dropped = child.GetPID();
  }
  close(gate[0]);
  close(gate[1]);
  ASSERT_TRUE(PollUntil([dropped] { return ProcessState(dropped) == 'Z'; }, 10000));
  CProcess next = LibraryShell("exit 0");
  EXPECT_TRUE(PollUntil([dropped] { return ProcessState(dropped) == 0; }, 10000))
      << "the library's child " << dropped << " left as a zombie";
  EXPECT_EQ(0, StatusOf(next));
}

// The library's first child is made on a thread that lives on while the
// program reads its notices.
TEST(FreshProcess, DISABLED_ASignalFdKeepsItsNoticesBesideChildrenOfAnotherThread) {
  ChildSignalFd notices;
  ASSERT_TRUE(notices.Valid()) << strerror(errno);
  std::atomic<int> stage(0);  // 1: the child is made, 2: the thread may end
  std::atomic<bool> blockedThere(false);
  std::thread maker([&] {
    CProcess first = LibraryShell("exit 0");
    StatusOf(first);
    blockedThere.store(ChildSignalBlocked());
    stage.store(1);
    while (stage.load() != 2) usleep(1000);
    blockedThere.store(blockedThere.load() && ChildSignalBlocked());
  });
  EXPECT_TRUE(PollUntil([&] { return stage.load() == 1; }, 20000));
  ExpectANoticeForEachOwnChild(notices);
  stage.store(2);
  maker.join();
  EXPECT_TRUE(blockedThere.load()) << "the library unblocked SIGCHLD on the thread";
}

TEST(ChildSignal, AProgramReadingSigchldThroughASignalFdGetsANoticeForEachOfItsChildren) {
  for (const char* name : {"ASignalFdKeepsItsNoticesBesideChildrenOfTheMainThread",
                           "ASignalFdKeepsItsNoticesBesideChildrenOfAnotherThread"}) {
    EXPECT_EQ(0, kelu_test::RunInFreshProcess(name)) << name;
  }
}

}  // namespace
