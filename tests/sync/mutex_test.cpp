/*
 * Tests CMutex and CMutexGuard, a mutex whose owning thread can take it again and again while
 * other threads, run through OnOtherThread, are refused until every level is given back. Failures
 * are forced by swapping one call at a time in GetSyncPosixCalls through ScopedSeam. The code and
 * message of the mutexExp that is thrown are then compared with a message built by Expected. Each
 * seam gives the real call back at the end of its block, and the shared injected number must be
 * set before the call under test runs.
 */
#include "sync/mutex.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "common/text.h"
#include "sync/posix_sync.h"

namespace {

using Kelu::CMutex;
using Kelu::CMutexGuard;
using Kelu::GetSyncPosixCalls;
using Kelu::mutexExp;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, truncated, so changes to the wall clock cannot shorten
// or stretch the measured wait.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What another thread gets from f.
bool OnOtherThread(const std::function<bool()>& f) {
  // The spawned thread writes result and it is read only after join, which orders the write before
  // the read; join also keeps the captured references alive for the thread's whole life.
  bool result = false;
  std::thread([&] { result = f(); }).join();
  return result;
}

// The message of the mutexExp that f throws, checking its code.
std::string MutexFailure(const std::function<void()>& f, int expectedCode) {
  // Any other exception type propagates and fails the test there; if nothing is thrown,
  // ADD_FAILURE records it and the empty string matches no expected message.
  try {
    f();
  } catch (const mutexExp& e) {
    EXPECT_EQ(expectedCode, e.code);
    return Str(e.message);
  }
  ADD_FAILURE() << "no mutexExp thrown";
  return "";
}

// For example, head "X", err 16 and phrase "p" give "X\n  error code = 16\n  error desc = p".
std::string Expected(const std::string& head, int err, const std::string& phrase) {
  return head + "\n  error code = " + std::to_string(err) + "\n  error desc = " + phrase;
}

TEST(Mutex, OwnerTakesLevelsAndOthersWaitUntilTheLast) {
  CMutex mutex;
  // This thread ends up with five levels; each call succeeds because the owner takes it again,
  // even with a zero or an unbounded limit.
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.TimedLock(5u));
  EXPECT_TRUE(mutex.TimedLock(0u));
  EXPECT_TRUE(mutex.TimedLock(0xFFFFFFFFu));
  // Each pass checks that another thread is refused while at least one level remains, then gives
  // one back, so after the fifth pass none remain.
  for (int level = 5; level > 0; --level) {
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); })) << level;
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TimedLock(0u); })) << level;
    mutex.Unlock();
  }
  // With no level left, another thread takes the mutex at once, and it must give it back before
  // that thread ends.
  EXPECT_TRUE(OnOtherThread([&] {
    const bool taken = mutex.TimedLock(0u);
    mutex.Unlock();
    return taken;
  }));
}

TEST(Mutex, LockNowHoldsTheMutexForTheConstructingThread) {
  // Constructed with true, the mutex is already held by this thread, so the other thread's TryLock
  // fails until the Unlock below.
  CMutex mutex(true);
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  mutex.Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    mutex.Lock();
    mutex.Unlock();
    return true;
  }));
}

TEST(Mutex, TimedLockTimesOutOrWaitsForTheRelease) {
  CMutex mutex;
  mutex.Lock();
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TimedLock(40u); }));
  // 39 rather than 40 allows for the truncation in MillisecondsSince.
  EXPECT_GE(MillisecondsSince(start), 39);

  bool taken = false;
  std::thread waiter([&] {
    taken = mutex.TimedLock(0xFFFFFFFEu);  // A real timed wait of 49 days.
    mutex.Unlock();
  });
  // The pause lets the waiter reach its timed wait before the release; the test holds either way,
  // because the waiter takes the mutex once it is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(taken);
}

// Misuse the race detector reports as such; the checks run without it.
#if defined(KELU_TEST_TSAN)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "deliberate misuse of a mutex"
#else
// A no-op expression, so SKIP_UNDER_TSAN(); is a valid statement in both builds.
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(Mutex, UnlockByAnotherThreadThrowsCode5) {
  SKIP_UNDER_TSAN();
  CMutex mutex;
  mutex.Lock();
  std::string message;
  std::thread([&] { message = MutexFailure([&] { mutex.Unlock(); }, 5); }).join();
  EXPECT_EQ(Expected("CMutex::Unlock - failed unlock mutex", EPERM,
                     "the current thread does not own the mutex"),
            message);
  // The owner gives back its level after the refused foreign unlock, so the mutex is free when it
  // is destroyed.
  mutex.Unlock();
}

TEST(Mutex, DestroyingAHeldMutexThrowsCode3UnlessUnwinding) {
  SKIP_UNDER_TSAN();
  EXPECT_EQ(Expected("CMutex::~CMutex - failed close mutex", EBUSY,
                     "attempt to destroy a locked mutex"),
            MutexFailure(
                [] {
                  // Still held when the lambda's scope ends, so the destructor throws with code 3.
                  CMutex mutex(true);
                  (void)mutex;
                },
                3));
  // While an exception is already unwinding, the held mutex's destructor does not throw; the
  // runtime_error reaches EXPECT_THROW instead of ending the process.
  EXPECT_THROW(
      {
        CMutex mutex(true);
        throw std::runtime_error("first failure");
      },
      std::runtime_error);
}

// Doubles that fail with the injected error number.
int injected = 0;
// Counts the real destroys that pass through CountDestroy.
int destroyedMutexes = 0;
int FailAttr(pthread_mutexattr_t*) { return injected; }
int FailSetType(pthread_mutexattr_t*, int) { return injected; }
int FailInit(pthread_mutex_t*, const pthread_mutexattr_t*) { return injected; }
int FailMutex(pthread_mutex_t*) { return injected; }
int FailTimedLock(pthread_mutex_t*, const struct timespec*) { return injected; }
int CountDestroy(pthread_mutex_t* mutex) {
  ++destroyedMutexes;
  return pthread_mutex_destroy(mutex);
}

TEST(Mutex, FailuresCarryTheirHeadPhraseAndCode) {
  auto& calls = GetSyncPosixCalls();
  const std::string unexpected = std::string("unexpect system error: ") + strerror(EIO);
  struct Case {
    int err;
    std::string phrase;
  };
  {
    ScopedSeam<int (*)(pthread_mutexattr_t*)> seam(calls.pthread_mutexattr_init, FailAttr);
    injected = EIO;  // One phrase whatever the number.
    EXPECT_EQ(Expected("CMutex::CMutex - failed create mutex attribute", EIO,
                       "insufficient memory exists to initialize the attrs"),
              MutexFailure([] { CMutex m; }, 1));
  }
  {
    ScopedSeam<int (*)(pthread_mutexattr_t*, int)> seam(calls.pthread_mutexattr_settype,
                                                        FailSetType);
    injected = EINVAL;
    EXPECT_EQ(Expected("CMutex::CMutex - failed create mutex (set type)", EINVAL,
                       "attr's type value is invalid"),
              MutexFailure([] { CMutex m; }, 1));
  }
  {
    ScopedSeam<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)> seam(
        calls.pthread_mutex_init, FailInit);
    const Case cases[] = {{EBUSY, "attempt to reinitialize the mutex"},
                          {EINVAL, "invalid attr object"},
                          {EIO, unexpected}};
    for (const Case& c : cases) {
      injected = c.err;
      EXPECT_EQ(Expected("CMutex::CMutex - failed create mutex", c.err, c.phrase),
                MutexFailure([] { CMutex m; }, 1));
    }
  }
  {
    // The attribute clean-up fails after the mutex was made: the mutex goes too.
    ScopedSeam<int (*)(pthread_mutexattr_t*)> seam(calls.pthread_mutexattr_destroy, FailAttr);
    ScopedSeam<int (*)(pthread_mutex_t*)> count(calls.pthread_mutex_destroy, CountDestroy);
    injected = EINVAL;
    // Reset so the count covers only the construction below.
    destroyedMutexes = 0;
    EXPECT_EQ(Expected("CMutex::CMutex - failed release mutex attribute", EINVAL,
                       "the value specified by attr is invalid"),
              MutexFailure([] { CMutex m; }, 1));
    // Exactly one destroy: the mutex that was made before the attribute clean-up failed.
    EXPECT_EQ(1, destroyedMutexes);
  }

  // A working mutex for the lock-side cases; each block below replaces only one call.
  CMutex mutex;
  {
    ScopedSeam<int (*)(pthread_mutex_t*)> seam(calls.pthread_mutex_lock, FailMutex);
    const Case cases[] = {{EINVAL, "mutex object does not correctly initialized"},
                          {EAGAIN, "maximum number of recursive locks has been exceeded"},
                          {EDEADLK, "deadlock detected"},
                          {EIO, unexpected}};
    for (const Case& c : cases) {
      injected = c.err;
      EXPECT_EQ(Expected("CMutex::Lock - failed lock mutex", c.err, c.phrase),
                MutexFailure([&] { mutex.Lock(); }, 4));
    }
    // TimedLock with no limit is Lock, head and all.
    EXPECT_EQ(Expected("CMutex::Lock - failed lock mutex", EIO, unexpected),
              MutexFailure([&] { mutex.TimedLock(0xFFFFFFFFu); }, 4));
  }
  {
    ScopedSeam<int (*)(pthread_mutex_t*)> seam(calls.pthread_mutex_trylock, FailMutex);
    injected = EINVAL;
    // TimedLock with a zero limit goes through trylock and carries TryLock's head.
    EXPECT_EQ(Expected("CMutex::TryLock - failed lock mutex", EINVAL,
                       "mutex object does not correctly initialized"),
              MutexFailure([&] { mutex.TimedLock(0u); }, 4));
  }
  {
    ScopedSeam<int (*)(pthread_mutex_t*, const struct timespec*)> seam(
        calls.pthread_mutex_timedlock, FailTimedLock);
    injected = EDEADLK;
    // A bounded TimedLock reports under a head with no class prefix.
    EXPECT_EQ(Expected("TimedLock - failed lock mutex", EDEADLK, "deadlock detected"),
              MutexFailure([&] { mutex.TimedLock(10u); }, 4));
    injected = ETIMEDOUT;  // Running out of time is a result.
    EXPECT_FALSE(mutex.TimedLock(10u));
  }
  {
    ScopedSeam<int (*)(pthread_mutex_t*)> seam(calls.pthread_mutex_unlock, FailMutex);
    injected = EAGAIN;
    EXPECT_EQ(Expected("CMutex::Unlock - failed unlock mutex", EAGAIN,
                       "maximum number of recursive locks has been exceeded"),
              MutexFailure([&] { mutex.Unlock(); }, 5));
  }
  {
    ScopedSeam<int (*)(pthread_mutex_t*)> seam(calls.pthread_mutex_destroy, FailMutex);
    injected = EINVAL;
    // m is destroyed while the seam is active, so the failure is reported with code 3, like the
    // held case above.
    EXPECT_EQ(Expected("CMutex::~CMutex - failed close mutex", EINVAL,
                       "the value specified by mutex is invalid"),
              MutexFailure([] { CMutex m; }, 3));
  }
}

TEST(Mutex, GuardReleasesItsLevel) {
  CMutex mutex;
  {
    // The guard holds one level for the length of this scope.
    CMutexGuard guard(mutex);
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  }
  EXPECT_TRUE(OnOtherThread([&] {
    // Once the guard is gone, another thread can take the mutex and gives it straight back.
    const bool taken = mutex.TryLock();
    if (taken) mutex.Unlock();
    return taken;
  }));
}

}  // namespace
