// Threads cancelled (TThread::Kill and pthread_cancel) while they wait for a
// child: the library's SIGCHLD handler may run on the waiting thread, inside
// the wait's poll, where the C library acts on a cancellation at once. The
// request must act after the handler has returned, in the wait: the thread
// ends cancelled, the process goes on, and the handler has done its work (the
// child's status is kept). Each test runs in a process of its own whose
// SIGCHLD handler, set before the library's, lingers on the waiting thread,
// so that the request comes while the library's handler runs.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "process/child_util.h"
#include "process/process.h"
#include "thread/thread.h"

namespace {

using Kelu::CProcess;
using Kelu::stringEx;
using kelu_test::PollUntil;

// The race detector's wrapper of poll runs no cleanups as a cancelled thread
// unwinds out of it: every object the thread let go of then reads as raced.
const char kTsanUnwindReason[] =
    "the race detector loses a thread's synchronisation once it unwinds out of a call it wraps";

CProcess StartChild(const char* commandLine) {
  CProcess child;
  child.Create(stringEx(commandLine), stringEx(), {}, -1, false, false);
  return child;
}

long NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// Whether the C library's cancellation signal (the first real-time signal)
// waits for the calling thread: asked for, and held by the handler's mask.
bool CancelSignalPending() {
  unsigned long pending = 0;
  syscall(SYS_rt_sigpending, &pending, sizeof pending);
  return ((pending >> (__SIGRTMIN - 1)) & 1) != 0;
}

// The thread the program's handler lingers on (0: none), how often it
// lingered there, and how long it stays at most. It stays until the
// thread's cancellation has been asked for and waits (then the request acts
// once the handler has returned), or the bound has passed; a request that
// acts inside the handler ends the process.
std::atomic<pid_t> g_lingerOn(0);
std::atomic<int> g_lingered(0);
std::atomic<long> g_lingerNs(0);

void ProgramHandler(int) {
  const pid_t on = g_lingerOn.load();
  if (on == 0 || (on != -1 && on != kelu_test::ThreadId())) return;
  g_lingered.fetch_add(1);
  const long until = NowNs() + g_lingerNs.load();
  while (!CancelSignalPending() && NowNs() < until) {
  }
}

// Sets ProgramHandler for SIGCHLD before the library's first child, so that
// the library's handler calls it.
void SetProgramHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = ProgramHandler;
  ASSERT_EQ(0, sigaction(SIGCHLD, &action, nullptr));
}

// Whether thread tid sleeps in the wait for its child.
bool InWait(pid_t tid) {
  return kelu_test::SleepsInCall(tid, SYS_poll) || kelu_test::SleepsInCall(tid, SYS_ppoll);
}

// The thread that waits is the only one SIGCHLD comes to: the test's thread
// (and so every thread it starts) blocks it, and the waiter unblocks it.
void BlockChildSignal(int how) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(how, &chld, nullptr);
}

// Waits for child on a TThread.
class CChildWaiter : public Kelu::TThread {
 public:
  explicit CChildWaiter(const CProcess& child) : child_(child) {}
  std::atomic<pid_t> tid{0};
  std::atomic<bool> waited{false};

 protected:
  int32_t Run() override {
    BlockChildSignal(SIG_UNBLOCK);
    tid = kelu_test::ThreadId();
    child_.Wait();
    waited = true;
    return 0;
  }

 private:
  CProcess child_;
};

struct RawWaiter {
  CProcess child;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> waited{false};
};

void* WaitRaw(void* arg) {
  BlockChildSignal(SIG_UNBLOCK);
  RawWaiter& w = *static_cast<RawWaiter*>(arg);
  w.tid = kelu_test::ThreadId();
  w.child.Wait();
  w.waited = true;
  return nullptr;
}

// One round: a child that sleeps, a thread that waits for it; once the
// thread sleeps in the wait, a SIGCHLD is sent to that thread, and while the
// handler runs there its cancellation is asked for (by Kill or
// pthread_cancel). The thread must end cancelled, and the child, killed
// afterwards, be waited for. (A child's own end would not do: the wait may
// leave its poll as the child's descriptor turns readable, before the
// system sends SIGCHLD, and the handler then runs after the wait.)
void CancelInsideTheHandler(bool byKill, int round) {
  SCOPED_TRACE(std::string(byKill ? "Kill" : "pthread_cancel") + ", round " +
               std::to_string(round));
  CProcess child = StartChild("/bin/sleep 30");
  const int lingeredBefore = g_lingered.load();
  std::unique_ptr<CChildWaiter> thread;
  RawWaiter raw;
  raw.child = child;
  pthread_t rawThread;
  if (byKill) {
    thread.reset(new CChildWaiter(child));
    thread->Start();
  } else {
    ASSERT_EQ(0, pthread_create(&rawThread, nullptr, WaitRaw, &raw));
  }
  std::atomic<pid_t>& tid = byKill ? thread->tid : raw.tid;
  ASSERT_TRUE(PollUntil([&] { return tid.load() != 0 && InWait(tid.load()); }, 20000));
  g_lingerOn = tid.load();
  ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), tid.load(), SIGCHLD));
  ASSERT_TRUE(PollUntil([&] { return g_lingered.load() != lingeredBefore; }, 20000))
      << "the handler did not run on the waiting thread";
  if (byKill) {
    thread->Kill(7);
    EXPECT_EQ(5, thread->GetState());
    EXPECT_FALSE(thread->waited.load());
  } else {
    ASSERT_EQ(0, pthread_cancel(rawThread));
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(rawThread, &result));
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_FALSE(raw.waited.load());
  }
  g_lingerOn = 0;
  ASSERT_EQ(0, kill(child.GetPID(), SIGKILL));
  EXPECT_TRUE(child.Wait(static_cast<uint32_t>(1000 * kelu_test::HangBound(20))));
  EXPECT_EQ(SIGKILL, child.GetExitCode());
}

TEST(FreshProcess, DISABLED_ACancellationThatComesWhileTheChildHandlerRunsActsInTheWait) {
  SetProgramHandler();
  g_lingerNs = static_cast<long>(kelu_test::HangBound(5) * 1e9);
  BlockChildSignal(SIG_BLOCK);
  for (int round = 0; round < 10; ++round) {
    CancelInsideTheHandler(false, round);
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 10; ++round) {
    CancelInsideTheHandler(true, round);
    if (HasFatalFailure()) return;
  }
}

TEST(ChildWaitCancelled, ACancellationThatComesWhileTheChildHandlerRunsActsInTheWait) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  EXPECT_EQ(0, kelu_test::RunInFreshProcess(
                   "ACancellationThatComesWhileTheChildHandlerRunsActsInTheWait"));
}

// Six threads start children that end at once and wait for each; the main
// thread ends one every few milliseconds (Kill, or pthread_cancel) and starts
// another, hundreds of times, while the program's handler lingers a little
// on every thread. Every thread ends cancelled, the process goes on, and no
// child is left unreaped.
class CChildLooper : public Kelu::TThread {
 protected:
  int32_t Run() override {
    for (;;) StartChild("/bin/true").Wait();
  }
};

void* LoopRaw(void*) {
  for (;;) StartChild("/bin/true").Wait();
  return nullptr;
}

TEST(FreshProcess, DISABLED_ThreadsEndedWhileTheyWaitForChildrenEndAlone) {
  SetProgramHandler();
  g_lingerNs = 200000;  // 0.2 ms
  g_lingerOn = -1;      // every thread
  // A sanitizer's forks cost many times more: fewer there.
  const int kThreads = kelu_test::kSanitized ? 3 : 6;
  const int kEnds = kelu_test::kSanitized ? 30 : 200;
  unsigned seed = 1;
  {
    std::vector<std::unique_ptr<CChildLooper>> threads(kThreads);
    for (auto& t : threads) {
      t.reset(new CChildLooper);
      t->Start();
    }
    for (int i = 0; i < kEnds; ++i) {
      usleep(500 + rand_r(&seed) % 2500);
      auto& t = threads[static_cast<size_t>(rand_r(&seed)) % kThreads];
      t->Kill(0);
      ASSERT_EQ(5, t->GetState());
      t.reset(new CChildLooper);
      t->Start();
    }
    for (auto& t : threads) t->Kill(0);
  }
  {
    std::vector<pthread_t> threads(kThreads);
    for (auto& t : threads) ASSERT_EQ(0, pthread_create(&t, nullptr, LoopRaw, nullptr));
    for (int i = 0; i < kEnds; ++i) {
      usleep(500 + rand_r(&seed) % 2500);
      pthread_t& t = threads[static_cast<size_t>(rand_r(&seed)) % kThreads];
      ASSERT_EQ(0, pthread_cancel(t));
      void* result = nullptr;
      ASSERT_EQ(0, pthread_join(t, &result));
      ASSERT_EQ(PTHREAD_CANCELED, result);
      ASSERT_EQ(0, pthread_create(&t, nullptr, LoopRaw, nullptr));
    }
    for (auto& t : threads) {
      pthread_cancel(t);
      pthread_join(t, nullptr);
    }
  }
  g_lingerOn = 0;
  EXPECT_TRUE(PollUntil([] {
    siginfo_t info;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  })) << "a child left unreaped";
}

TEST(ChildWaitCancelled, ThreadsEndedWhileTheyWaitForChildrenEndAlone) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  EXPECT_EQ(0, kelu_test::RunInFreshProcess("ThreadsEndedWhileTheyWaitForChildrenEndAlone"));
}

}  // namespace
