/*
 * Tests CEvent, an event whose waits run through the condition calls in GetSyncPosixCalls and a
 * CMutex of its own. A raise answers every wait at once and lasts until Reset. An unraised event
 * times out without failing. Waits given an outer CMutex or CFastLock give up one level of it and
 * take it back. ScopedSeam swaps those calls for doubles that count waits, fake wake-ups without a
 * Raise, or return an injected error number, and the tests check each eventExp's code and message
 * text. Cases that leave a mutex failed or held run in a forked child through RunAlone.
 */
#include "sync/event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "common/text.h"
#include "sync/posix_sync.h"

namespace {

using Kelu::CEvent;
using Kelu::CFastLock;
using Kelu::CMutex;
using Kelu::eventExp;
using Kelu::GetSyncPosixCalls;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using Clock = std::chrono::steady_clock;
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);

// Uses the steady clock, so a change of wall time cannot skew a result. duration_cast truncates,
// which is why a 40 ms wait is checked against 39 and a 30 ms one against 29.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Returns the message of the eventExp that f throws and checks its code. When f throws nothing,
// the test is marked failed and an empty string comes back, so the caller's comparison fails as
// well.
std::string EventFailure(const std::function<void()>& f, int expectedCode) {
  try {
    f();
  } catch (const eventExp& e) {
    EXPECT_EQ(expectedCode, e.code);
    return Str(e.message);
  }
  ADD_FAILURE() << "no eventExp thrown";
  return "";
}

// Builds the message layout the event's failures carry; for example, Expected("X", 22, "bad")
// gives "X\n  error code = 22\n  error desc = bad".
std::string Expected(const std::string& head, int err, const std::string& phrase) {
  return head + "\n  error code = " + std::to_string(err) + "\n  error desc = " + phrase;
}

// Counts the condition waits that have begun, then waits for real.
std::atomic<int> waitsBegun(0);
// Counts before the real call, while the waiter still holds the event's mutex.
int CountingWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  waitsBegun.fetch_add(1);
  return pthread_cond_wait(cond, mutex);
}
int CountingTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  waitsBegun.fetch_add(1);
  return pthread_cond_timedwait(cond, mutex, deadline);
}
// Waits until n condition waits have begun: the waiters then sleep on the
// event (Raise needs the mutex they gave up).
void AwaitWaiters(int n) {
  while (waitsBegun.load() < n) std::this_thread::yield();
}

// The seam members are built before the body runs, so the count is reset only after both doubles
// are in place. From then on, only this test's waits are counted.
struct CountedWaits {
  CountedWaits()
      : wait(GetSyncPosixCalls().pthread_cond_wait, CountingWait),
        timed(GetSyncPosixCalls().pthread_cond_timedwait, CountingTimedWait) {
    waitsBegun = 0;
  }
  ScopedSeam<CondWait> wait;
  ScopedSeam<CondTimedWait> timed;
};

// Each form of wait on a raised event must return true without sleeping. The past deadline {1, 0}
// still succeeds, so the raised state is checked before any deadline. Any wait that did sleep
// would take 120000 ms, far past the 60000 ms bound. Recursion 1 shows that the outer-lock forms
// hand back exactly the level they took.
TEST(Event, RaisedEventAnswersEveryWaitAtOnce) {
  CEvent event(true);
  CMutex outerMutex;
  CFastLock outerLock;
  outerMutex.Lock();
  outerLock.Lock();
  timespec past = {1, 0};
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(event.TryWait());
  EXPECT_TRUE(event.TryWait(outerMutex));
  EXPECT_TRUE(event.TryWait(outerLock));
  EXPECT_TRUE(event.Wait());
  EXPECT_TRUE(event.Wait(outerLock));
  EXPECT_TRUE(event.TimedWait(0u));
  EXPECT_TRUE(event.TimedWait(120000u));
  EXPECT_TRUE(event.TimedWait(outerMutex, 120000u));
  EXPECT_TRUE(event.TimedWait(past));
  EXPECT_TRUE(event.TimedWait(outerLock, past));
  EXPECT_LT(MillisecondsSince(start), 60000) << "none waited for its deadline";
  EXPECT_EQ(1, outerLock.GetRecursion());
  outerLock.Unlock();
  outerMutex.Unlock();
}

// Zero, a past deadline and TryWait all return false at once rather than throwing; a 40 ms wait
// lasts its time.
TEST(Event, UnraisedEventTimesOutWithoutFailure) {
  CEvent event;
  EXPECT_FALSE(event.TryWait());
  EXPECT_FALSE(event.TimedWait(0u));
  timespec past = {1, 0};
  EXPECT_FALSE(event.TimedWait(past));
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.TimedWait(40u));
  EXPECT_GE(MillisecondsSince(start), 39);
}

// The three waiters use Wait, the no-limit value 0xFFFFFFFF and a 60 s limit. woken sums their
// bool results, so 3 means each one returned true. After they wake, the event is still raised
// until Reset.
TEST(Event, RaiseWakesEveryWaiterAndStaysRaisedUntilReset) {
  CountedWaits counted;
  CEvent event;
  std::atomic<int> woken(0);
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { woken += event.Wait(); });
  waiters.emplace_back([&] { woken += event.TimedWait(0xFFFFFFFFu); });
  waiters.emplace_back([&] { woken += event.TimedWait(60000u); });
  AwaitWaiters(3);
  event.Raise();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(3, woken.load());
  EXPECT_TRUE(event.TimedWait(0u));
  event.Reset();
  EXPECT_FALSE(event.TryWait());
}

// The Reset comes before the woken waiter runs again, and the waiter must still report the Raise
// that woke it.
TEST(Event, WaiterWokenByRaiseReturnsTrueAfterAnImmediateReset) {
  CountedWaits counted;
  CEvent event;
  bool result = false;
  std::thread waiter([&] { result = event.TimedWait(60000u); });
  AwaitWaiters(1);
  event.Raise();
  event.Reset();
  waiter.join();
  EXPECT_TRUE(result);
}

// Wakes without a Raise the first three times; records every deadline seen.
int spuriousLeft = 0;
std::vector<timespec> deadlinesSeen;
// Returning 0 without waiting acts as a wake-up with no Raise. It is counted in waitsBegun, so a
// test can wait for the fourth, real wait.
int SpuriousWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  waitsBegun.fetch_add(1);
  if (spuriousLeft > 0) {
    --spuriousLeft;
    return 0;
  }
  return pthread_cond_wait(cond, mutex);
}
// Records the deadline it was given before faking a wake-up, so a test can see whether the
// deadline moved between retries.
int SpuriousTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  deadlinesSeen.push_back(*deadline);
  if (spuriousLeft > 0) {
    --spuriousLeft;
    return 0;
  }
  return pthread_cond_timedwait(cond, mutex, deadline);
}

// Three faked returns plus one real wait that times out make four deadlines, and all four must be
// equal. The deadline is fixed once, so wake-ups without a Raise cannot stretch a 30 ms wait.
TEST(Event, WakeUpsWithoutRaiseAreNotReportedAndKeepTheDeadline) {
  ScopedSeam<CondWait> wait(GetSyncPosixCalls().pthread_cond_wait, SpuriousWait);
  ScopedSeam<CondTimedWait> timed(GetSyncPosixCalls().pthread_cond_timedwait, SpuriousTimedWait);
  CEvent event;

  spuriousLeft = 3;
  deadlinesSeen.clear();
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.TimedWait(30u));
  EXPECT_GE(MillisecondsSince(start), 29);
  ASSERT_EQ(4u, deadlinesSeen.size());
  for (const timespec& seen : deadlinesSeen) {
    EXPECT_EQ(deadlinesSeen[0].tv_sec, seen.tv_sec);
    EXPECT_EQ(deadlinesSeen[0].tv_nsec, seen.tv_nsec);
  }

  spuriousLeft = 3;
  // SpuriousWait adds to the same counter, so it is zeroed before the untimed half.
  waitsBegun = 0;
  bool result = false;
  std::thread waiter([&] { result = event.Wait(); });
  AwaitWaiters(4);  // Three wake-ups without a Raise, then a real wait.
  event.Raise();
  waiter.join();
  EXPECT_TRUE(result);
}

// The main thread's Lock can succeed only because Wait gave up the outer mutex while sleeping. The
// Raise is made under that mutex, so the waiter cannot take it back until the Unlock that follows.
TEST(Event, OuterMutexIsFreeWhileWaitingAndHeldAgainAfter) {
  CountedWaits counted;
  CEvent event;
  CMutex outer;
  std::atomic<bool> ownsAfter(false);
  std::thread waiter([&] {
    outer.Lock();
    event.Wait(outer);
    // Held again at depth one: a second thread cannot take it now.
    bool othersTake = true;
    std::thread([&] { othersTake = outer.TryLock(); }).join();
    ownsAfter = !othersTake;
    outer.Unlock();
  });
  AwaitWaiters(1);
  outer.Lock();  // Given up by the waiter while it sleeps.
  event.Raise();
  outer.Unlock();
  waiter.join();
  EXPECT_TRUE(ownsAfter.load());
}

// The waiter takes the lock twice, and Wait gives up only one level. While it sleeps, the waiter
// stays the owner and another thread's TryLock(0) fails. Afterwards the depth is 2 again, and once
// both levels are undone the count reads -1, the value these tests expect of a free lock.
TEST(Event, OuterFastLockGivesUpOneLevelOnly) {
  CountedWaits counted;
  CEvent event;
  CFastLock outer;
  pthread_t waiterId;
  int64_t depthAfter = 0;
  std::thread waiter([&] {
    waiterId = pthread_self();
    outer.Lock();
    outer.Lock();
    event.TimedWait(outer, 60000u);
    depthAfter = outer.GetRecursion();
    outer.Unlock();
    outer.Unlock();
  });
  AwaitWaiters(1);
  // Still the waiter's at depth one while it waits.
  EXPECT_TRUE(pthread_equal(waiterId, outer.GetOwner()));
  EXPECT_FALSE(outer.TryLock(0));
  event.Raise();
  waiter.join();
  EXPECT_EQ(2, depthAfter);
  EXPECT_EQ(-1, outer.GetCount());
}

// The waker holds the outer lock and calls into the event again while the
// woken waiter wants that lock back: the waiter has given up the event first.
TEST(Event, CallsUnderTheOuterLockWhileAWaiterWakesGoThrough) {
  CountedWaits counted;
  CEvent event;
  CFastLock outer;
  std::thread waiter([&] {
    Kelu::CFastLockGuard guard(outer);
    event.Wait(outer);
  });
  AwaitWaiters(1);
  outer.Lock();
  event.Raise();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // The waiter wakes.
  // The waiter is blocked taking outer back at this point, so Reset and Raise must need only the
  // event's mutex to go through.
  event.Reset();
  event.Raise();
  outer.Unlock();
  waiter.join();
  EXPECT_EQ(-1, outer.GetCount());
}

// A zero limit returns at once and must not leave the outer lock given up: recursion stays 1 and a
// single Unlock frees it.
TEST(Event, TimedWaitZeroWithAnOuterLockLeavesItHeld) {
  CEvent event;
  CFastLock outer;
  outer.Lock();
  EXPECT_FALSE(event.TimedWait(outer, 0u));
  EXPECT_EQ(1, outer.GetRecursion());
  outer.Unlock();
  EXPECT_EQ(-1, outer.GetCount());
}

// tv_nsec of 1000000000 is out of range, so the timed wait fails with EINVAL and the event throws
// code 4. Another thread's Raise can finish only if the failing wait let go of the event's mutex.
TEST(Event, RefusedDeadlineThrowsCode4AndFreesTheEvent) {
  CEvent event;
  timespec invalid = {1, 1000000000};
  EXPECT_EQ(Expected("TimedWaitEvent - failed wait event", EINVAL,
                     "the value specified by cond, mutex or timeout is invalid"),
            EventFailure([&] { event.TimedWait(invalid); }, 4));
  std::thread([&] { event.Raise(); }).join();  // The event's mutex is free again.
  EXPECT_TRUE(event.TryWait());
}

// Doubles failing with the injected error number.
int injected = 0;
// Each double ignores its arguments and returns the injected error number as the call's result.
int FailCondInit(pthread_cond_t*, const pthread_condattr_t*) { return injected; }
int FailCond(pthread_cond_t*) { return injected; }
int FailWait(pthread_cond_t*, pthread_mutex_t*) { return injected; }
int FailTimedWait(pthread_cond_t*, pthread_mutex_t*, const timespec*) { return injected; }

// Each failing call carries its own head and code: 1 on create, 3 on close, 7 on raise and 4 on
// wait. Each error number has its own phrase. An error number that no table names, such as EIO
// here, gives "unexpect system error: " followed by strerror.
TEST(Event, FailuresCarryTheirHeadPhraseAndCode) {
  auto& calls = GetSyncPosixCalls();
  const std::string unexpected = std::string("unexpect system error: ") + strerror(EIO);
  struct Case {
    int err;
    std::string phrase;
  };
  {
    ScopedSeam<int (*)(pthread_cond_t*, const pthread_condattr_t*)> seam(calls.pthread_cond_init,
                                                                         FailCondInit);
    const Case cases[] = {{EBUSY, "attempt to reinitialize the mutex"},
                          {ENOMEM, "insufficient memory"},
                          {EINVAL, "invalid attr object"},
                          {EAGAIN, "the system lacked the necessary resources"},
                          {EIO, unexpected}};
    for (const Case& c : cases) {
      injected = c.err;
      EXPECT_EQ(Expected("CEvent::CEvent - failed create event", c.err, c.phrase),
                EventFailure([] { CEvent e; }, 1));
    }
  }
  {
    ScopedSeam<int (*)(pthread_cond_t*)> seam(calls.pthread_cond_destroy, FailCond);
    injected = EBUSY;
    EXPECT_EQ(Expected("CEvent::~CEvent - failed close event", EBUSY,
                       "attempt to destroy a waiting event"),
              EventFailure([] { CEvent e; }, 3));
    injected = EINVAL;
    EXPECT_EQ(Expected("CEvent::~CEvent - failed close event", EINVAL,
                       "the value specified by event is invalid"),
              EventFailure([] { CEvent e; }, 3));
    // A destructor that threw while this runtime_error unwound would end the program, so passing
    // this check shows the close failure is dropped during unwinding.
    EXPECT_THROW(
        {
          CEvent e;
          throw std::runtime_error("first failure");
        },
        std::runtime_error);
  }

  CEvent event;
  {
    ScopedSeam<int (*)(pthread_cond_t*)> seam(calls.pthread_cond_broadcast, FailCond);
    injected = EIO;
    EXPECT_EQ(Expected("RaiseEvent - failed raise event", EIO,
                       "the value specified by cond is invalid"),
              EventFailure([&] { event.Raise(); }, 7));
    EXPECT_TRUE(event.TryWait());  // A failed Raise leaves the event raised.
    event.Reset();
  }
  {
    ScopedSeam<CondWait> seam(calls.pthread_cond_wait, FailWait);
    const Case cases[] = {
        {EPERM, "the mutex was not owned by the current thread at the time of the call"},
        {EINVAL, "the value specified by cond or mutex is invalid"},
        {EIO, unexpected}};
    for (const Case& c : cases) {
      injected = c.err;
      EXPECT_EQ(Expected("WaitEvent - failed wait event", c.err, c.phrase),
                EventFailure([&] { event.Wait(); }, 4));
    }
    // No limit is Wait, head and table.
    EXPECT_EQ(Expected("WaitEvent - failed wait event", EIO, unexpected),
              EventFailure([&] { event.TimedWait(0xFFFFFFFFu); }, 4));
  }
  {
    ScopedSeam<CondTimedWait> seam(calls.pthread_cond_timedwait, FailTimedWait);
    injected = EPERM;
    EXPECT_EQ(Expected("TimedWaitEvent - failed wait event", EPERM,
                       "the mutex was not owned by the current thread at the time of the call"),
              EventFailure([&] { event.TimedWait(100u); }, 4));
  }
}

// When the condition wait fails, the outer lock's level given up before it is not taken back. The
// FastLock drops from depth 2 to 1, and another thread can then take the CMutex made locked by
// CMutex(true).
TEST(Event, FailedOuterWaitReturnsWithOneLevelGivenUp) {
  ScopedSeam<CondWait> seam(GetSyncPosixCalls().pthread_cond_wait, FailWait);
  injected = EINVAL;
  CEvent event;
  CFastLock lock;
  lock.Lock();
  lock.Lock();
  EXPECT_THROW(event.Wait(lock), eventExp);
  EXPECT_EQ(1, lock.GetRecursion());
  lock.Unlock();

  CMutex mutex(true);
  EXPECT_THROW(event.Wait(mutex), eventExp);
  bool othersTake = false;
  std::thread([&] {
    othersTake = mutex.TryLock();
    if (othersTake) mutex.Unlock();
  }).join();
  EXPECT_TRUE(othersTake);
}

// The failure the first eventExp that f throws carries; code -1 when f
// throws none.
struct Thrown {
  int code = -1;
  std::string message;
};
// Only eventExp is caught; any other exception escapes to RunAlone, which turns it into 99.
Thrown ThrownBy(const std::function<void()>& f) {
  Thrown thrown;
  try {
    f();
  } catch (const eventExp& e) {
    thrown.code = e.code;
    thrown.message = Str(e.message);
  }
  return thrown;
}

// Runs body in a process of its own, where a failure that escapes an
// operation ends the process; 99 when body throws.
int RunAlone(const std::function<int()>& body) {
  return kelu_test::RunInForkedChild([&] {
    try {
      return body();
    } catch (...) {
      return 99;
    }
  });
}

int FailMutexCall(pthread_mutex_t*) { return injected; }
// Lets go of the mutex and reports a failure all the same, so that nothing
// destroys a mutex still held.
int FailUnlockAfterRelease(pthread_mutex_t* mutex) {
  pthread_mutex_unlock(mutex);
  return injected;
}
int FailMutexInit(pthread_mutex_t*, const pthread_mutexattr_t*) { return injected; }

// When the event's own mutex lock or unlock fails, every event operation throws its own code and
// head, followed by the nested CMutex failure after "\n@ ". The event must still work once the
// seam is gone. Each case runs in its own child, so a mutex left failed or held there cannot reach
// the next case.
TEST(Event, AFailureOfItsOwnMutexIsTheEventsOwnFailure) {
  using MutexCall = int (*)(pthread_mutex_t*);
  struct Side {
    // This is a pointer to a member of SyncPosixCalls, so one loop can seam either the lock slot
    // or the unlock slot through GetSyncPosixCalls().*side.entry.
    MutexCall Kelu::SyncPosixCalls::*entry;
    MutexCall fake;
    int err;
    std::string inner;
  };
  const Side kSides[] = {
      {&Kelu::SyncPosixCalls::pthread_mutex_lock, FailMutexCall, EINVAL,
       "\n@ CMutex::Lock - failed lock mutex\n"
       "  error code = 22\n"
       "  error desc = mutex object does not correctly initialized"},
      {&Kelu::SyncPosixCalls::pthread_mutex_unlock, FailUnlockAfterRelease, EPERM,
       "\n@ CMutex::Unlock - failed unlock mutex\n"
       "  error code = 1\n"
       "  error desc = the current thread does not own the mutex"},
  };
  struct Case {
    const char* call;
    std::function<void(CEvent&, CMutex&)> run;
    int code;
    std::string head;
  };
  const timespec past = {1, 0};
  const Case kCases[] = {
      {"Raise", [](CEvent& e, CMutex&) { e.Raise(); }, 7, "RaiseEvent - failed raise event"},
      {"Reset", [](CEvent& e, CMutex&) { e.Reset(); }, 7, "ResetEvent - failed reset event"},
      {"TryWait", [](CEvent& e, CMutex&) { e.TryWait(); }, 4, "WaitEvent - failed wait event"},
      {"TryWait(outer)", [](CEvent& e, CMutex& outer) { e.TryWait(outer); }, 4,
       "WaitEvent - failed wait event"},
      {"Wait", [](CEvent& e, CMutex&) { e.Wait(); }, 4, "WaitEvent - failed wait event"},
      {"Wait(outer)", [](CEvent& e, CMutex& outer) { e.Wait(outer); }, 4,
       "WaitEvent - failed wait event"},
      {"TimedWait(no limit)", [](CEvent& e, CMutex&) { e.TimedWait(0xFFFFFFFFu); }, 4,
       "WaitEvent - failed wait event"},
      {"TimedWait(0)", [](CEvent& e, CMutex&) { e.TimedWait(0u); }, 4,
       "TimedWaitEvent - failed wait event"},
      {"TimedWait(outer, ms)", [](CEvent& e, CMutex& outer) { e.TimedWait(outer, 10u); }, 4,
       "TimedWaitEvent - failed wait event"},
      {"TimedWait(deadline)", [&](CEvent& e, CMutex&) { e.TimedWait(past); }, 4,
       "TimedWaitEvent - failed wait event"},
  };
  for (const Side& side : kSides) {
    injected = side.err;
    for (const Case& c : kCases) {
      const int status = RunAlone([&] {
        // Raised, so that every wait returns without sleeping.
        CEvent event(true);
        CMutex outer(true);
        Thrown thrown;
        {
          ScopedSeam<MutexCall> seam(GetSyncPosixCalls().*side.entry, side.fake);
          thrown = ThrownBy([&] { c.run(event, outer); });
        }
        // The unlock comes after the seam's scope ends, so the real pthread call frees the outer
        // mutex.
        outer.Unlock();
        if (thrown.code != c.code) return 1;
        if (thrown.message != c.head + side.inner) return 2;
        // The event works on.
        event.Reset();
        if (event.TryWait()) return 3;
        event.Raise();
        return event.TryWait() ? 0 : 4;
      });
      EXPECT_EQ(0, status) << c.call << side.inner;
    }

    // Deleting the event while its mutex call fails must throw code 3, with the close head and the
    // same nested CMutex text.
    const int closing = RunAlone([&] {
      CEvent* event = new CEvent;
      Thrown thrown;
      {
        ScopedSeam<MutexCall> seam(GetSyncPosixCalls().*side.entry, side.fake);
        thrown = ThrownBy([&] { delete event; });
      }
      if (thrown.code != 3) return 1;
      return thrown.message == "CEvent::~CEvent - failed close event" + side.inner ? 0 : 2;
    });
    EXPECT_EQ(0, closing) << side.inner;

    // While another exception propagates, the destructor drops the failure.
    const int unwinding = RunAlone([&] {
      ScopedSeam<MutexCall> seam(GetSyncPosixCalls().*side.entry, side.fake);
      try {
        CEvent event;
        throw std::runtime_error("first failure");
      } catch (const std::runtime_error&) {
        return 0;
      }
      return 1;
    });
    EXPECT_EQ(0, unwinding) << side.inner;
  }
}

// A failure to create or destroy the event's CMutex becomes the event's own failure: code 1 or 3,
// with the CMutex message nested under it. The numbers 11 and 16 in the expected text are the
// Linux values of EAGAIN and EBUSY.
TEST(Event, CreatingOrDestroyingItsOwnMutexFailsAsTheEvent) {
  injected = EAGAIN;
  const int creating = RunAlone([] {
    ScopedSeam<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)> seam(
        GetSyncPosixCalls().pthread_mutex_init, FailMutexInit);
    const Thrown thrown = ThrownBy([] { CEvent event; });
    if (thrown.code != 1) return 1;
    return thrown.message ==
                   "CEvent::CEvent - failed create event\n"
                   "@ CMutex::CMutex - failed create mutex\n"
                   "  error code = 11\n"
                   "  error desc = unexpect system error: " +
                       std::string(strerror(EAGAIN))
               ? 0
               : 2;
  });
  EXPECT_EQ(0, creating);

  injected = EBUSY;
  const int destroying = RunAlone([] {
    CEvent* event = new CEvent;
    Thrown thrown;
    {
      ScopedSeam<int (*)(pthread_mutex_t*)> seam(GetSyncPosixCalls().pthread_mutex_destroy,
                                                 FailMutexCall);
      thrown = ThrownBy([&] { delete event; });
    }
    if (thrown.code != 3) return 1;
    return thrown.message ==
                   "CEvent::~CEvent - failed close event\n"
                   "@ CMutex::~CMutex - failed close mutex\n"
                   "  error code = 16\n"
                   "  error desc = attempt to destroy a locked mutex"
               ? 0
               : 2;
  });
  EXPECT_EQ(0, destroying);
}

// A thread cancelled in an outer-lock wait unwinds holding the outer lock,
// so its guard releases it and the lock is free afterwards.
struct CancelFixture {
  CEvent event;
  CFastLock lock;
};
// The guard takes the lock before the wait, so a cancellation inside Wait unwinds through the
// guard's destructor.
void* WaitUnderGuard(void* arg) {
  CancelFixture* f = static_cast<CancelFixture*>(arg);
  Kelu::CFastLockGuard guard(f->lock);
  f->event.Wait(f->lock);
  return nullptr;
}

// A raw pthread is used so that pthread_cancel applies and the join result can be compared with
// PTHREAD_CANCELED. A count of -1 and a successful TryLock(0) show that the guard freed the lock
// once the wait had taken it back.
TEST(Event, CancelledOuterWaitUnwindsHoldingTheOuterLock) {
  CountedWaits counted;
  CancelFixture f;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, WaitUnderGuard, &f));
  AwaitWaiters(1);
  ASSERT_EQ(0, pthread_cancel(thread));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &result));
  EXPECT_EQ(PTHREAD_CANCELED, result);
  EXPECT_EQ(-1, f.lock.GetCount());
  EXPECT_TRUE(f.lock.TryLock(0));
  f.lock.Unlock();
}

}  // namespace
