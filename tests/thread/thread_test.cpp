// The thread class: its state machine, its ends (return, failure, ExitThread,
// cancellation) and its creation failures.
#include "thread/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/convfuncs.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "common/text.h"
#include "regex/strregex.h"
#include "sync/event.h"
#include "sync/posix_sync.h"
#include "thread/marked_worker.h"
#include "thread/posix_thread.h"
#include "thread/threadutil.h"

namespace {

using Kelu::CEvent;
using Kelu::CFastLock;
using Kelu::CFastLockGuard;
using Kelu::GetThreadPosixCalls;
using Kelu::TThread;
using Kelu::threadExp;
using kelu_test::ScopedSeam;
using kelu_test::Str;

// A thread whose body, failure handler and hooks the test chooses and counts.
class CProbe : public TThread {
 public:
  explicit CProbe(std::function<int32_t(CProbe&)> body, bool autoDelete = false,
                  size_t stackSize = 0)
      : TThread(autoDelete, stackSize), body_(std::move(body)) {}
  ~CProbe() override {
    if (destroyed != nullptr) destroyed->Raise();
  }

  std::atomic<int> afterRuns{0};
  std::atomic<int> beforeKills{0};
  std::atomic<int> afterKills{0};
  std::atomic<int> runExceptions{0};
  bool handleFailure = true;
  CEvent* destroyed = nullptr;

  using TThread::TestStopRequest;

 protected:
  int32_t Run() override { return body_(*this); }
  bool OnRunException() KL_NOTHROW override {
    ++runExceptions;
    return handleFailure;
  }
  void AfterRun() KL_NOTHROW override { ++afterRuns; }
  void BeforeKill(int32_t) KL_NOTHROW override { ++beforeKills; }
  int32_t AfterKill(int32_t exitCode) KL_NOTHROW override {
    ++afterKills;
    return exitCode + 100;
  }

 private:
  std::function<int32_t(CProbe&)> body_;
};

std::string ThreadFailure(const std::function<void()>& f, int expectedCode) {
  try {
    f();
  } catch (const threadExp& e) {
    EXPECT_EQ(expectedCode, e.code);
    return Str(e.message);
  }
  ADD_FAILURE() << "no threadExp thrown";
  return "";
}

TEST(Thread, CreatedThreadRunsOnlyAfterStartAndCanRunAgain) {
  std::atomic<int> runs(0);
  CProbe thread([&](CProbe&) {
    ++runs;
    return 7;
  });
  EXPECT_EQ(1, thread.GetState());
  EXPECT_FALSE(thread.TimedWait(0));
  EXPECT_FALSE(thread.TimedWait(20));
  EXPECT_EQ(0, runs.load());
  EXPECT_EQ("TThread::Create - the thread was already created",
            ThreadFailure([&] { thread.Create(false, 0); }, 2));

  thread.Start();
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(4, thread.GetState());
  EXPECT_EQ(7, thread.GetExitCode());
  EXPECT_EQ(1, thread.afterRuns.load());
  EXPECT_TRUE(thread.IsTerminated());
  EXPECT_TRUE(thread.TimedWait(0));
  EXPECT_TRUE(thread.TryStop());
  EXPECT_EQ("TThread::Resume - invalid state : 4",
            ThreadFailure([&] { thread.Resume(); }, 3));
  EXPECT_EQ("TThread::SetPriority - invalid state : 4",
            ThreadFailure([&] { thread.SetPriority(3); }, 3));
  EXPECT_EQ("TThread::Suspend - invalid state : 4",
            ThreadFailure([&] { thread.Suspend(); }, 3));
  EXPECT_EQ("TThread::GetId - invalid thread object",
            ThreadFailure([&] { thread.GetId(); }, 4));

  thread.Create(false, 0);  // The record of the ended run is gone.
  EXPECT_EQ(0, thread.GetExitCode());
  thread.Start();
  thread.Wait();
  EXPECT_EQ(2, runs.load());
}

TEST(Thread, TryStopAsksTheBodyToEnd) {
  CProbe thread([](CProbe& self) {
    while (!self.TestStopRequest()) Kelu::Sleep(1);
    return 3;
  });
  thread.Start();
  thread.Start();  // Running: nothing.
  EXPECT_FALSE(thread.TryStop());
  EXPECT_EQ(3, thread.GetState());
  EXPECT_FALSE(thread.TryStop());
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(3, thread.GetExitCode());
  EXPECT_TRUE(thread.TryStop());
}

TEST(Thread, TryStopBeforeStartStartsTheBodyAskedToStop) {
  std::atomic<int> firstAnswer(-1);
  CProbe thread([&](CProbe& self) {
    firstAnswer = self.TestStopRequest();
    return 0;
  });
  EXPECT_FALSE(thread.TryStop());
  thread.Wait();
  EXPECT_EQ(1, firstAnswer.load());
}

// A body's pause inside TestStopRequest, seen as the semaphore wait that its
// thread makes there.
std::atomic<pthread_t> g_pausingThread;
std::atomic<bool> g_inStopTest(false);
std::atomic<int> g_pauses(0);
int MarkedSemWait(sem_t* sem) {
  if (g_inStopTest.load() && pthread_equal(pthread_self(), g_pausingThread.load())) ++g_pauses;
  return sem_wait(sem);
}

// Waits (a bounded while) until done answers true.
bool Eventually(const std::function<bool()>& done) {
  for (int waited = 0; waited < 30000; ++waited) {
    if (done()) return true;
    Kelu::Sleep(1);
  }
  return done();
}

TEST(Thread, SuspendedBodyPausesAtItsNextTestUntilResumed) {
  ScopedSeam<int (*)(sem_t*)> marked(Kelu::GetSyncPosixCalls().sem_wait, MarkedSemWait);
  g_pauses = 0;
  CEvent go;
  std::atomic<int> passes(0);
  CProbe thread([&](CProbe& self) {
    g_pausingThread = pthread_self();
    for (;;) {
      go.Wait();
      go.Reset();
      g_inStopTest = true;
      const bool stop = self.TestStopRequest();
      g_inStopTest = false;
      if (stop) return 0;
      ++passes;
    }
  });
  thread.Start();
  thread.Suspend();
  EXPECT_EQ(1, thread.GetState());
  thread.Suspend();  // Already suspended: nothing.
  go.Raise();
  // However slow the machine, the body is held in TestStopRequest.
  ASSERT_TRUE(Eventually([&] { return g_pauses.load() == 1; }));
  EXPECT_EQ(0, passes.load());
  thread.Resume();
  EXPECT_EQ(2, thread.GetState());
  ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));

  // A Resume before the body tests leaves a unit behind; the next Suspend
  // takes it away again.
  thread.Suspend();
  thread.Resume();
  thread.Suspend();
  go.Raise();
  // TryStop must find the body paused: a body that tests only after the
  // request answers true at once.
  ASSERT_TRUE(Eventually([&] { return g_pauses.load() == 2; }));
  EXPECT_EQ(1, passes.load());
  EXPECT_FALSE(thread.TryStop());  // Resumes first: the paused test answers false...
  ASSERT_TRUE(Eventually([&] { return passes.load() == 2; }));
  go.Raise();  // ...and the next one true.
  thread.Wait();
  EXPECT_EQ(2, passes.load());
}

TEST(Thread, EveryWaiterWakesAtTheEndAndTheLastReleasesTheRun) {
  CEvent release;
  CProbe thread([&](CProbe&) {
    release.Wait();
    return 1;
  });
  thread.Start();
  std::atomic<int> woken(0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { woken += thread.Wait(); });
  waiters.emplace_back([&] { woken += thread.TimedWait(60000); });
  Kelu::Sleep(20);
  release.Raise();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(3, woken.load());
  EXPECT_THROW(thread.GetId(), threadExp);  // Released by the last waiter.
  thread.Create(false, 0);
}

TEST(Thread, KillOnANeverStartedThreadCallsBothHooksAndWakesWaiters) {
  std::atomic<int> runs(0);
  CProbe thread([&](CProbe&) { return ++runs; });
  bool woken = false;
  std::thread waiter([&] { woken = thread.Wait(); });
  Kelu::Sleep(20);
  thread.Kill(5);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(5, thread.GetState());
  EXPECT_EQ(105, thread.GetExitCode());
  EXPECT_EQ(1, thread.beforeKills.load());
  EXPECT_EQ(1, thread.afterKills.load());
  thread.Kill(6);  // Killed already: no hook.
  EXPECT_EQ(1, thread.beforeKills.load());
  EXPECT_EQ(0, runs.load());
  EXPECT_EQ(0, thread.afterRuns.load());
}

TEST(Thread, KilledBodyUnwindsThroughItsGuardsAndTheObjectRunsAgain) {
  CFastLock shared;
  CEvent never;
  std::atomic<bool> waiting(false);
  std::atomic<bool> pastWait(false);
  CProbe thread([&](CProbe&) {
    CFastLockGuard guard(shared);
    waiting = true;
    never.Wait(shared);
    pastWait = true;
    return 0;
  });
  thread.Start();
  while (!waiting.load()) Kelu::Sleep(1);
  thread.Kill(1);
  EXPECT_EQ(5, thread.GetState());
  EXPECT_FALSE(pastWait.load());
  EXPECT_EQ(0, thread.afterRuns.load());
  EXPECT_EQ(-1, shared.GetCount());  // The guard let go while unwinding.
  waiting = false;
  thread.Create(false, 0);
  thread.Start();
  while (!waiting.load()) Kelu::Sleep(1);
  never.Raise();
  thread.Wait();
  EXPECT_TRUE(pastWait.load());
}

// How a run is ended from outside its object: by a cancellation of its
// thread (made by another thread, while the body waits or before it began),
// or by the body's own pthread_exit.
enum class EndedBy { kCancelWhileWaiting, kCancelBeforeStart, kPthreadExit };

struct OutsideEnd {
  const char* name;
  EndedBy by;
};

// How long a run may take to end once its thread is cancelled.
const uint32_t kEndBound = static_cast<uint32_t>(kelu_test::HangBound(3) * 1000);

const OutsideEnd kOutsideEnds[] = {
    {"cancelled while its body waits", EndedBy::kCancelWhileWaiting},
    {"cancelled at its start", EndedBy::kCancelBeforeStart},
    {"pthread_exit from its body", EndedBy::kPthreadExit},
};

// The race detector's wrapper of the semaphore wait at a thread's start runs
// no cleanup as a cancelled thread unwinds out of it: the thread's end, its
// locks and wake-ups included, then goes unseen and reads as raced. (Its
// wrapper of a condition wait, where the bodies wait, has one.)
bool RaceDetectorCannotFollow(const OutsideEnd& c) {
  return kelu_test::kTsan && c.by == EndedBy::kCancelBeforeStart;
}

// A body that marks its begin, then waits (a cancellation point) or ends its
// thread with pthread_exit; its guard counts the unwinding.
std::function<int32_t(CProbe&)> EndedBody(EndedBy by, std::atomic<bool>& begun,
                                         std::atomic<int>& unwound) {
  return [by, &begun, &unwound](CProbe&) -> int32_t {
    struct Guard {
      std::atomic<int>& unwound;
      ~Guard() { ++unwound; }
    } guard{unwound};
    begun = true;
    if (by == EndedBy::kPthreadExit) pthread_exit(nullptr);
    CEvent never;
    never.Wait();
    return 7;
  };
}

TEST(Thread, RunEndedFromOutsideItsObjectEndsAsKilled) {
  for (const OutsideEnd& c : kOutsideEnds) {
    if (RaceDetectorCannotFollow(c)) continue;
    SCOPED_TRACE(c.name);
    std::atomic<bool> begun(false);
    std::atomic<int> unwound(0);
    CProbe* thread = new CProbe(EndedBody(c.by, begun, unwound));
    const pthread_t handle = thread->GetId();
    // One waiter sleeps in Wait before the end, another comes after it.
    bool woken = false;
    std::thread waiter([&] { woken = thread->Wait(); });
    if (c.by != EndedBy::kCancelBeforeStart) {
      thread->Start();
      ASSERT_TRUE(Eventually([&] { return begun.load(); }));
    }
    if (c.by != EndedBy::kPthreadExit) {
      ASSERT_EQ(0, pthread_cancel(handle));
    }
    if (!thread->TimedWait(kEndBound)) {
      ADD_FAILURE() << "the run never ended for its object";
      waiter.detach();  // Still in Wait: the object is left to it.
      continue;
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(thread->Wait());
    EXPECT_TRUE(thread->IsTerminated());
    EXPECT_EQ(5, thread->GetState());
    EXPECT_EQ(-1, thread->GetExitCode());
    EXPECT_EQ(c.by == EndedBy::kCancelBeforeStart ? 0 : 1, unwound.load());
    // No hook: the body neither returned nor failed, and no Kill was made.
    EXPECT_EQ(0, thread->afterRuns.load());
    EXPECT_EQ(0, thread->runExceptions.load());
    EXPECT_EQ(0, thread->beforeKills.load());
    EXPECT_EQ(0, thread->afterKills.load());
    EXPECT_TRUE(thread->TryStop());
    thread->Kill(3);  // Ended already: nothing.
    EXPECT_EQ(-1, thread->GetExitCode());
    EXPECT_EQ("TThread::Resume - invalid state : 5",
              ThreadFailure([&] { thread->Resume(); }, 3));
    // The record was released with the last waiter: the object runs again.
    thread->Create(false, 0);
    EXPECT_EQ(0, thread->GetExitCode());
    thread->Kill(2);
    EXPECT_EQ(102, thread->GetExitCode());
    delete thread;
  }
}

TEST(Thread, AutoDeleteObjectEndedFromOutsideDeletesItself) {
  for (const OutsideEnd& c : kOutsideEnds) {
    if (RaceDetectorCannotFollow(c)) continue;
    SCOPED_TRACE(c.name);
    std::atomic<bool> begun(false);
    std::atomic<int> unwound(0);
    CEvent destroyed;
    CProbe* thread = new CProbe(EndedBody(c.by, begun, unwound), true);
    thread->destroyed = &destroyed;
    const pthread_t handle = thread->GetId();
    if (c.by != EndedBy::kCancelBeforeStart) {
      thread->Start();  // The object is its own from here.
      ASSERT_TRUE(Eventually([&] { return begun.load(); }));
    }
    if (c.by != EndedBy::kPthreadExit) {
      ASSERT_EQ(0, pthread_cancel(handle));
    }
    EXPECT_TRUE(destroyed.TimedWait(kEndBound));
    EXPECT_EQ(c.by == EndedBy::kCancelBeforeStart ? 0 : 1, unwound.load());
  }
}

// The owner deletes (or kills) the object while its cancelled body is still
// unwinding: the end stays the owner's, and the unwinding thread touches
// nothing of the object once the owner has it.
TEST(Thread, ObjectDeletedOrKilledWhileItsCancelledBodyUnwinds) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "Kill" : "delete");
    std::atomic<bool> begun(false);
    std::atomic<bool> unwinding(false);
    CEvent release;
    CProbe* thread = new CProbe([&](CProbe&) -> int32_t {
      struct Guard {
        std::atomic<bool>& unwinding;
        CEvent& release;
        ~Guard() {
          unwinding = true;
          release.Wait();
        }
      } guard{unwinding, release};
      begun = true;
      CEvent never;
      never.Wait();
      return 0;
    });
    thread->Start();
    ASSERT_TRUE(Eventually([&] { return begun.load(); }));
    ASSERT_EQ(0, pthread_cancel(thread->GetId()));
    ASSERT_TRUE(Eventually([&] { return unwinding.load(); }));
    std::atomic<bool> done(false);
    std::thread owner([&] {
      if (kill) thread->Kill(4);
      done = true;
      if (!kill) delete thread;
    });
    Kelu::Sleep(20);
    EXPECT_FALSE(kill && done.load());  // Kill waits for the unwinding.
    release.Raise();
    owner.join();
    if (kill) {
      EXPECT_EQ(5, thread->GetState());
      EXPECT_EQ(104, thread->GetExitCode());
      EXPECT_EQ(1, thread->beforeKills.load());
      delete thread;
    }
  }
}

// Killed and cancelled workers whose unwinding leaves the address
// sanitizer's marks over their stacks (in the sanitizer's rounds): each
// thread's end runs clean, a report of the sanitizer would end the program.
// Built with g++, the same workers run in a program of their own
// (thread.KilledWorkersUnderGxxAddressSanitizer).
TEST(Thread, KilledAndCancelledWorkersEndCleanWhateverTheirStacksHold) {
  EXPECT_EQ(0, kelu_test::KillAndCancelMarkedWorkers(5));
}

// Marks that a waiter sleeps on a condition before it waits: the object is
// destroyed only once its waiter is surely inside Wait.
std::atomic<bool> g_condWaiting(false);
int MarkedCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  g_condWaiting = true;
  return pthread_cond_wait(cond, mutex);
}
int MarkedCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* at) {
  g_condWaiting = true;
  return pthread_cond_timedwait(cond, mutex, at);
}

TEST(Thread, DestroyingAThreadWaitingAtItsStartWakesItsWaiters) {
  using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
  using CondTimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  CProbe* thread = new CProbe([](CProbe&) { return 0; });
  g_condWaiting = false;
  ScopedSeam<CondWait> wait(Kelu::GetSyncPosixCalls().pthread_cond_wait, MarkedCondWait);
  ScopedSeam<CondTimedWait> timed(Kelu::GetSyncPosixCalls().pthread_cond_timedwait,
                                  MarkedCondTimedWait);
  bool woken = false;
  std::thread waiter([&] { woken = thread->Wait(); });
  while (!g_condWaiting) Kelu::Sleep(1);
  delete thread;
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(Thread, FailureOfTheBodyGoesToItsHandlerThenTheHook) {
  CProbe handled([](CProbe&) -> int32_t { throw 1; });
  handled.Start();
  handled.Wait();
  EXPECT_EQ(1, handled.runExceptions.load());
  EXPECT_EQ(0, handled.GetExitCode());
  EXPECT_EQ(4, handled.GetState());
  EXPECT_EQ(1, handled.afterRuns.load());

  static std::atomic<int> hookCalls(0);
  hookCalls = 0;
  Kelu::ThreadExceptionHook previous = Kelu::SetThreadExceptionHook([] { ++hookCalls; });
  CProbe declined([](CProbe&) -> int32_t { throw std::string("failure"); });
  declined.handleFailure = false;
  declined.Start();
  declined.Wait();
  Kelu::SetThreadExceptionHook(previous);
  EXPECT_EQ(1, hookCalls.load());
  EXPECT_EQ(0, declined.GetExitCode());
  EXPECT_EQ(4, declined.GetState());
}

TEST(ThreadDeathTest, DeclinedFailureWithoutAHookEndsTheProcess) {
  EXPECT_EXIT(
      {
        Kelu::SetThreadExceptionHook(nullptr);
        CProbe thread([](CProbe&) -> int32_t { throw 1; });
        thread.handleFailure = false;
        thread.Start();
        thread.Wait();
      },
      ::testing::ExitedWithCode(255), "");
}

// Converts text and matches patterns (narrow and wide), keeping what a
// thread keeps for them; 0 when every answer was right.
int32_t ConvertAndMatch(CProbe&) {
  const bool converted =
      Str(Kelu::WStrToUTF8Str(Kelu::wstringEx(L"\u00E9"))) == "\xC3\xA9" &&
      Str(Kelu::WStrToSysStr(Kelu::wstringEx(L"abc"))) == "abc";
  const bool matched =
      Kelu::stringEx("ab12").regex_match(Kelu::stringEx("[0-9]+"), 0, 0, false, false,
                                         Kelu::RX_EXTENDED, 0, false, false, false) &&
      Kelu::wstringEx(L"ab12").regex_match(Kelu::wstringEx(L"b1"), 0, 0, false, false,
                                           Kelu::RX_EXTENDED, 0, false, false, false);
  return converted && matched ? 0 : 1;
}

// Four threads run ConvertAndMatch and are waited for; then the process
// exits with the number that failed.
void ConvertMatchAndExit() {
  CProbe a(ConvertAndMatch), b(ConvertAndMatch), c(ConvertAndMatch), d(ConvertAndMatch);
  int failed = 0;
  for (CProbe* thread : {&a, &b, &c, &d}) thread->Start();
  for (CProbe* thread : {&a, &b, &c, &d}) {
    thread->Wait();
    failed += thread->GetExitCode();
  }
  exit(failed);
}

// A finished thread wakes its waiters before its own end has run (the
// release of what it kept per thread); the process may end right then.
// Whatever that end reads must outlive exit()'s static destructors: the
// thread sanitizer round reports the race, and its exit status fails this.
TEST(ThreadDeathTest, FinishedThreadsThatConvertedAndMatchedDoNotRaceTheExit) {
  EXPECT_EXIT(ConvertMatchAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(Thread, AutoDeleteObjectDeletesItselfAtTheEndAndWhenKilled) {
  CEvent destroyed;
  CProbe* ending = new CProbe([](CProbe&) { return 0; }, true);
  ending->destroyed = &destroyed;
  ending->Start();
  EXPECT_TRUE(destroyed.TimedWait(60000));

  destroyed.Reset();
  CProbe* killed = new CProbe([](CProbe&) { return 0; }, true);
  killed->destroyed = &destroyed;
  killed->Kill(0);
  EXPECT_TRUE(destroyed.TryWait());
}

TEST(Thread, ExitThreadStillEndsTheRun) {
  std::atomic<bool> after(false);
  CProbe thread([&](CProbe&) {
    try {
      Kelu::ExitThread();
    } catch (...) {
      // A catch-all on the way must pass the forced unwinding on.
      throw;
    }
    after = true;
    return 9;
  });
  thread.Start();
  EXPECT_TRUE(thread.TimedWait(60000));
  EXPECT_FALSE(after.load());
  EXPECT_EQ(4, thread.GetState());
  EXPECT_EQ(0, thread.GetExitCode());
  EXPECT_EQ(1, thread.afterRuns.load());
  EXPECT_THROW(thread.GetId(), threadExp);  // Record released.
}

TEST(Thread, StackHasAGuardPage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t stackSize : {size_t{0}, size_t{256 * 1024}}) {
    std::atomic<size_t> guard(0);
    std::atomic<size_t> stack(0);
    CProbe thread(
        [&](CProbe&) {
          pthread_attr_t attr;
          size_t size = 0;
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getguardsize(&attr, &size);
            guard = size;
            pthread_attr_getstacksize(&attr, &size);
            stack = size;
            pthread_attr_destroy(&attr);
          }
          return 0;
        },
        false, stackSize);
    thread.Start();
    thread.Wait();
    EXPECT_GE(guard.load(), page) << stackSize;
    if (stackSize != 0) {
      EXPECT_GE(stack.load(), stackSize);
    }
  }
}

// Creation failures through the seam: each step's head and phrase, and the
// object back in state 0, able to create again.
int injected = 0;
int FailAttr(pthread_attr_t*) { return injected; }
int FailAttrInt(pthread_attr_t*, int) { return injected; }
int FailAttrSize(pthread_attr_t*, size_t) { return injected; }
int FailCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return injected; }
int FailCancel(pthread_t) { return injected; }
int destroyCalls = 0;
int FailDestroyAfterReal(pthread_attr_t* attr) {
  ++destroyCalls;
  pthread_attr_destroy(attr);
  return injected;
}

TEST(Thread, CreationFailuresLeaveNoRun) {
  auto& calls = GetThreadPosixCalls();
  CProbe thread([](CProbe&) { return 0; });
  thread.Kill(0);
  auto expect = [&](const std::string& head, int err, const std::string& phrase,
                    size_t stackSize) {
    injected = err;
    EXPECT_EQ("CThread_Imp::Create - " + head + "\n  error code = " + std::to_string(err) +
                  "\n  error desc = " + phrase,
              ThreadFailure([&] { thread.Create(false, stackSize); }, 1));
    EXPECT_EQ(0, thread.GetState());
    EXPECT_THROW(thread.GetId(), threadExp);
  };
  {
    ScopedSeam<int (*)(pthread_attr_t*)> s(calls.pthread_attr_init, FailAttr);
    expect("failed create thread attribute obj", ENOMEM, "insufficient memory", 0);
    expect("failed create thread attribute obj", EBUSY, "already initialized", 0);
  }
  {
    ScopedSeam<int (*)(pthread_attr_t*, int)> s(calls.pthread_attr_setdetachstate, FailAttrInt);
    expect("failed set detach attribute", EINVAL, "invalid attr obj", 0);
  }
  {
    ScopedSeam<int (*)(pthread_attr_t*, size_t)> s(calls.pthread_attr_setguardsize, FailAttrSize);
    expect("failed set guard area attribute", EINVAL, "invalid attr obj", 0);
  }
  {
    ScopedSeam<int (*)(pthread_attr_t*, size_t)> s(calls.pthread_attr_setstacksize, FailAttrSize);
    expect("failed set stack size attribute", EINVAL, "invalid attr obj", 65536);
  }
  {
    ScopedSeam<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> s(
        calls.pthread_create, FailCreate);
    expect("failed create thread", EAGAIN,
           "not enough system resource, or process limit has been exceeded", 0);
    expect("failed create thread", EPERM, "permission denied", 0);
    expect("failed create thread", EIO, std::string("unexpect system error: ") + strerror(EIO),
           0);
  }
  {
    // The thread was made: it is cancelled at its start.
    ScopedSeam<int (*)(pthread_attr_t*)> s(calls.pthread_attr_destroy, FailDestroyAfterReal);
    expect("failed destory attribute object", EINVAL, "invalid attr obj", 0);
  }
  thread.Create(false, 0);
  thread.Start();
  EXPECT_TRUE(thread.Wait());
}

TEST(Thread, FailedCancellationLeavesTheRunAsItWas) {
  CEvent release;
  std::atomic<bool> begun(false);
  CProbe thread([&](CProbe&) {
    begun = true;
    release.Wait();
    return 4;
  });
  thread.Start();
  while (!begun.load()) Kelu::Sleep(1);  // A begun body is cancelled.
  {
    ScopedSeam<int (*)(pthread_t)> s(GetThreadPosixCalls().pthread_cancel, FailCancel);
    injected = ESRCH;
    EXPECT_EQ("CThread_Imp::Kill - failed kill the thread\n  error code = " +
                  std::to_string(ESRCH) + "\n  error desc = invalid thread id",
              ThreadFailure([&] { thread.Kill(0); }, 8));
  }
  EXPECT_EQ(1, thread.beforeKills.load());
  EXPECT_EQ(0, thread.afterKills.load());
  EXPECT_EQ(2, thread.GetState());
  release.Raise();
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(4, thread.GetExitCode());
}

TEST(Thread, MembersThatNeedARunThrowCode4WithoutOne) {
  CProbe thread([](CProbe&) { return 0; });
  thread.Kill(0);
  Kelu::CCpuMask mask;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"SetIdealCpu", [&] { thread.SetIdealCpu(0); }},
      {"SetPriorityBoost", [&] { thread.SetPriorityBoost(true); }},
      {"ToSysHandle", [&] { thread.ToSysHandle(); }},
      {"HasPendingIo", [&] { thread.HasPendingIo(); }},
      {"GetTimes", [&] { thread.GetTimes(nullptr, nullptr, nullptr); }},
      {"ShouldBoostPriority", [&] { thread.ShouldBoostPriority(); }},
      {"GetSchdPolicy", [&] { thread.GetSchdPolicy(); }},
      {"GetPriority", [&] { thread.GetPriority(); }},
      {"GetId", [&] { thread.GetId(); }},
      {"SetSchdPolicy", [&] { thread.SetSchdPolicy(-1000); }},
      {"SetCpuAffinity", [&] { thread.SetCpuAffinity(mask, true); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string("TThread::") + c.first + " - invalid thread object",
              ThreadFailure(c.second, 4));
  }
}

TEST(Thread, PlatformStubsAnswerFixedValues) {
  CProbe thread([](CProbe&) { return 0; });
  EXPECT_EQ(0, thread.SetIdealCpu(3));
  thread.SetPriorityBoost(false);
  EXPECT_EQ(2, thread.HasPendingIo());
  EXPECT_EQ(1, thread.ShouldBoostPriority());
  Kelu::CTime created;
  thread.GetTimes(&created, nullptr, nullptr);
  EXPECT_EQ(1900, created.GetYear(Kelu::CTime::LOCAL_TZ));
  EXPECT_TRUE(pthread_equal(thread.GetId(), thread.ToSysHandle()));
}

}  // namespace
