/*
 * Exercises CFastLock, CFastLockGuard and CFastSem only through their public counters. A lock's
 * count is -1 when free and rises by one for each hold level and each waiter. A semaphore's count
 * starts at minus its units, and each P raises it by one. Seams replace nanosleep, sem_init,
 * sem_destroy and sem_post so the tests can count back-off sleeps and semaphore creation, or force
 * a post to fail. OtherHolder keeps a lock on a second thread so contended paths can be reached. A
 * death test repeats the basic lock states in a freshly executed process that has no threads yet.
 */
#include "sync/fastlock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/seam.h"
#include "common/spin.h"
#include "platform/threading.h"
#include "sync/posix_sync.h"
#include "thread/posix_thread.h"

namespace {

using Kelu::CFastLock;
using Kelu::CFastLockGuard;
using Kelu::CFastSem;
using Kelu::FASTLOCK_CAN_SPIN;
using Kelu::FASTSEM_CAN_SPIN;
using Kelu::GetSyncPosixCalls;
using Kelu::GetThreadPosixCalls;
using Kelu::semExp;
using kelu_test::ScopedSeam;
using kelu_test::ScopedSpin;

// Static locks defined after a static initialiser that uses them: they must
// already be set up by constant initialisation when it runs.
extern CFastLock lateLock;
extern CFastSem lateSem;
// EarlyUser's constructor runs during dynamic initialisation, before lateLock and lateSem are
// defined further down. It records their counts and takes and releases lateLock, which works only
// if constant initialisation has already set the objects up.
struct EarlyUser {
  EarlyUser() {
    lockCountSeen = lateLock.GetCount();
    semCountSeen = lateSem.GetCount();
    CFastLockGuard guard(lateLock);
  }
  int64_t lockCountSeen;
  int64_t semCountSeen;
} earlyUser;
CFastLock lateLock;
// Two units, so the expected count is -2, which is the value EarlyUser must already see.
CFastSem lateSem(2);

// Holds a lock on a thread of its own until Release.
class OtherHolder {
 public:
  // The constructor blocks until the helper thread holds the lock, so callers can treat the lock
  // as taken once construction returns.
  explicit OtherHolder(CFastLock& lock)
      : thread_([this, &lock] {
          lock.Lock();
          held_.set_value();
          release_.get_future().wait();
          lock.Unlock();
        }) {
    held_.get_future().wait();
  }
  ~OtherHolder() { Release(); }

  void Release() {
    // The joinable check makes a second call do nothing. Tests join the ReleaseLater thread before
    // the destructor runs, so the destructor's call finds the thread already joined.
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

  // Releases the lock from yet another thread about 10 ms from now.
  std::thread ReleaseLater() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Release();
    });
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

// Counts the 10 ms back-off sleeps of the calling test thread without sleeping.
pthread_t sleepCountedThread;
std::atomic<int> backOffSleeps(0);
// The replacement never sleeps for any caller. It counts only 10 ms requests made from
// sleepCountedThread, so timed waits finish at once while their rounds are still counted.
int CountingNanoSleep(const struct timespec* request, struct timespec*) {
  if (pthread_equal(pthread_self(), sleepCountedThread) && request->tv_sec == 0 &&
      request->tv_nsec == 10000000) {
    backOffSleeps.fetch_add(1);
  }
  return 0;
}

TEST(FastLock, FreeLockTakenAndReleasedWithoutASemaphore) {
  CFastLock lock;
  lock.Lock();
  EXPECT_EQ(0, lock.GetCount());
  EXPECT_EQ(1, lock.GetRecursion());
  EXPECT_TRUE(pthread_equal(pthread_self(), lock.GetOwner()));
  lock.Unlock();
  // A single Unlock of the only hold returns the count to -1.
  EXPECT_EQ(-1, lock.GetCount());
  EXPECT_EQ(0, lock.GetRecursion());
  EXPECT_EQ(pthread_t(0), lock.GetOwner());
  // No thread ever waited, so the lock never made a wait semaphore.
  EXPECT_FALSE(lock.HasWaitSem());
}

TEST(FastLock, SameThreadReentersAndReleasesEachLevel) {
  CFastLock lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  // With three hold levels and no waiters, the count is the recursion minus one: 3 - 1 = 2.
  EXPECT_EQ(2, lock.GetCount());
  EXPECT_EQ(3, lock.GetRecursion());
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(0, lock.GetCount());
  EXPECT_TRUE(pthread_equal(pthread_self(), lock.GetOwner()));
  lock.Unlock();
  EXPECT_EQ(-1, lock.GetCount());
  EXPECT_FALSE(lock.HasWaitSem());
}

TEST(FastLock, TryLockZeroMakesOneAttempt) {
  CFastLock lock;
  {
    OtherHolder other(lock);
    EXPECT_FALSE(lock.TryLock(0));
    // The failed single attempt leaves no waiter counted, so the count stays at the holder's 0.
    EXPECT_EQ(0, lock.GetCount());
  }
  lock.Lock();
  // A zero-timeout TryLock by the owner succeeds as a re-entry.
  EXPECT_TRUE(lock.TryLock(0));
  EXPECT_EQ(1, lock.GetCount());
  EXPECT_EQ(2, lock.GetRecursion());
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(-1, lock.GetCount());
}

TEST(FastLock, TimedTryLockSleepsTenMillisecondsPerRound) {
  CFastLock lock;
  OtherHolder other(lock);
  ScopedSeam<int (*)(const struct timespec*, struct timespec*)> sleeps(
      GetThreadPosixCalls().nanosleep, CountingNanoSleep);
  sleepCountedThread = pthread_self();
  struct Case {
    uint32_t ms;
    int rounds;
  };
  // Each case pairs a timeout with its expected rounds, which is ms / 10 rounded up. For example,
  // 25 ms gives three sleeps of 10 ms; 10 ms gives one and 11 ms gives two.
  const Case kCases[] = {{1, 1}, {5, 1}, {10, 1}, {11, 2}, {25, 3}};
  // Each case runs once with spinning disabled and once with it enabled through FASTLOCK_CAN_SPIN.
  for (int64_t spin : {0, 1}) {
    ScopedSpin spinning(FASTLOCK_CAN_SPIN, spin);
    for (const Case& c : kCases) {
      backOffSleeps = 0;
      EXPECT_FALSE(lock.TryLock(c.ms)) << c.ms;
      EXPECT_EQ(c.rounds, backOffSleeps.load()) << c.ms << " ms, spin " << spin;
      EXPECT_EQ(0, lock.GetCount());
    }
  }
}

TEST(FastLock, TryLockWaitsForTheHolderToLetGo) {
  // Timeouts go up to the uint32_t maximum. Each must still succeed about 10 ms later, when the
  // releaser lets go.
  for (uint32_t ms : {5000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    CFastLock lock;
    OtherHolder other(lock);
    std::thread releaser = other.ReleaseLater();
    EXPECT_TRUE(lock.TryLock(ms)) << ms;
    EXPECT_TRUE(pthread_equal(pthread_self(), lock.GetOwner()));
    lock.Unlock();
    releaser.join();
    EXPECT_EQ(-1, lock.GetCount());
  }
}

TEST(FastLock, SpinningLockFallsBackToWaiting) {
  ScopedSpin spinning(FASTLOCK_CAN_SPIN, 1);
  for (int spinCount : {0, 100}) {
    CFastLock lock;
    lock.Lock(spinCount);  // Free lock.
    lock.Lock(spinCount);  // Re-entry.
    EXPECT_EQ(2, lock.GetRecursion());
    lock.Unlock();
    lock.Unlock();

    OtherHolder other(lock);
    std::thread releaser = other.ReleaseLater();
    // The lock is held by OtherHolder here, so spinning cannot succeed and Lock must fall back to
    // waiting until the release.
    lock.Lock(spinCount);
    EXPECT_EQ(1, lock.GetRecursion());
    lock.Unlock();
    releaser.join();
    EXPECT_EQ(-1, lock.GetCount());
  }
}

// Counts the semaphores made and destroyed while installed.
std::atomic<int> semsMade(0);
std::atomic<int> semsDestroyed(0);
int CountingInit(sem_t* sem, int pshared, unsigned value) {
  semsMade.fetch_add(1);
  return sem_init(sem, pshared, value);
}
int CountingDestroy(sem_t* sem) {
  semsDestroyed.fetch_add(1);
  return sem_destroy(sem);
}

TEST(FastLock, ThreadsRacingOnAFreshLockInstallOneSemaphore) {
  ScopedSeam<int (*)(sem_t*, int, unsigned)> init(GetSyncPosixCalls().sem_init, CountingInit);
  ScopedSeam<int (*)(sem_t*)> destroy(GetSyncPosixCalls().sem_destroy, CountingDestroy);
  semsMade = 0;
  semsDestroyed = 0;
  // Fifty fresh locks give the two threads repeated chances to create their semaphores at the same
  // moment.
  for (int round = 0; round < 50; ++round) {
    CFastLock lock;
    std::atomic<int> ready(0);
    Kelu::CSem* seen[2] = {nullptr, nullptr};
    auto race = [&](int i) {
      ready.fetch_add(1);
      // This busy-wait holds both threads until each has started, so their GetWaitSem calls
      // overlap.
      while (ready.load() < 2) {
      }
      seen[i] = lock.GetWaitSem();
    };
    std::thread a(race, 0), b(race, 1);
    a.join();
    b.join();
    // Whichever thread lost the race must end up with the winner's semaphore.
    EXPECT_EQ(seen[0], seen[1]);
  }
  // Every loser destroyed its own and every lock its installed one.
  EXPECT_GE(semsMade.load(), 50);
  // Every creation is matched by a destruction: each loser destroyed its own semaphore, and each
  // lock destroyed its installed one when it went out of scope.
  EXPECT_EQ(semsMade.load(), semsDestroyed.load());
}

TEST(FastLock, GuardsKeepThreadsApart) {
  CFastLock lock;
  int64_t shared = 0;  // Guarded by lock; ThreadSanitizer checks the claim.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lock, &shared, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even-numbered threads pass spin count 0 and odd-numbered ones pass 50, so both
        // acquisition paths contend with each other.
        CFastLockGuard outer(lock, t % 2 == 0 ? 0 : 50);
        CFastLockGuard inner(lock);  // Re-entry.
        ++shared;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads × 20000 rounds = 80000 increments, with none lost.
  EXPECT_EQ(int64_t{kThreads} * kRounds, shared);
  EXPECT_EQ(-1, lock.GetCount());
  EXPECT_EQ(0, lock.GetRecursion());
}

// The checks of a fresh process that has never created a thread, where the
// lock takes its plain-store path, and of its first thread meeting the lock.
int LockStatesInAFreshProcess() {
  // Each failed check returns its own exit code from 2 to 6. Code 2 means a thread already
  // existed, so the plain path could not be tested.
  if (!Kelu::ProcessIsSingleThreaded()) return 2;
  CFastLock lock;
  lock.Lock();
  lock.Lock();
  if (lock.GetCount() != 1 || lock.GetRecursion() != 2) return 3;
  lock.Unlock();
  if (lock.GetCount() != 0 || !pthread_equal(lock.GetOwner(), pthread_self())) return 4;
  // Still held when the first thread appears: it must wait for the release.
  std::atomic<bool> taken(false);
  std::thread other([&] {
    CFastLockGuard guard(lock);
    taken = true;
  });
  while (lock.GetCount() < 1) std::this_thread::yield();
  if (taken.load()) return 5;
  lock.Unlock();
  other.join();
  if (!taken.load() || lock.GetCount() != -1 || lock.GetOwner() != pthread_t(0)) return 6;
  return 0;
}

TEST(FastLockDeathTest, FreshProcessTakesThePlainPathWithTheSameStates) {
  // The threadsafe style re-executes the test binary, so the child starts with no threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // Re-executed: no threads yet.
  // _exit passes the code straight to EXPECT_EXIT without running static destructors.
  EXPECT_EXIT(_exit(LockStatesInAFreshProcess()), ::testing::ExitedWithCode(0), "");
}

TEST(FastLockGuard, ReleaseLetsGoOnce) {
  CFastLock lock;
  {
    CFastLockGuard guard(lock);
    EXPECT_EQ(0, lock.GetCount());
    guard.Release();
    EXPECT_EQ(-1, lock.GetCount());
    // A second Release does nothing, and the guard's destructor does not unlock again.
    guard.Release();
  }
  EXPECT_EQ(-1, lock.GetCount());
}

int FailingPost(sem_t*) {
  // Every post fails with EINVAL while the seam is installed.
  errno = EINVAL;
  return -1;
}

TEST(FastLockGuard, UnlockFailureIsDroppedOnlyWhileAnotherExceptionPropagates) {
  CFastLock lock;
  for (bool propagating : {false, true}) {
    std::promise<void> waiting;
    std::thread waiter;
    {
      ScopedSeam<int (*)(sem_t*)> post(GetSyncPosixCalls().sem_post, FailingPost);
      auto run = [&] {
        CFastLockGuard guard(lock);
        waiter = std::thread([&lock] {
          lock.Lock();
          lock.Unlock();
        });
        while (lock.GetCount() < 1) std::this_thread::yield();  // The waiter counted itself.
        // With a waiter counted, the guard's unlock must post and fails. If no exception is in
        // flight, semExp escapes from the destructor. If runtime_error is already propagating, the
        // post failure is dropped and runtime_error arrives instead.
        if (propagating) throw std::runtime_error("first failure");
      };
      if (propagating) {
        EXPECT_THROW(run(), std::runtime_error);
      } else {
        EXPECT_THROW(run(), semExp);
      }
    }
    // This runs after the seam is gone, so the real post wakes the stranded waiter.
    lock.GetWaitSem()->V(1);  // Hand the lock over as the failed post should have.
    waiter.join();
    EXPECT_EQ(-1, lock.GetCount());
  }
}

TEST(FastSem, TwoUnitsThenAWaiterWokenByOnePost) {
  CFastSem sem(2);
  sem.P();
  // The first P of two units raises the count from -2 to -1.
  EXPECT_EQ(-1, sem.GetCount());
  sem.P();
  EXPECT_EQ(0, sem.GetCount());
  std::thread waiter([&sem] { sem.P(); });
  while (sem.GetCount() < 1) std::this_thread::yield();
  sem.V();
  waiter.join();
  EXPECT_EQ(0, sem.GetCount());
  // The blocked waiter caused the wait semaphore to be created.
  EXPECT_TRUE(sem.HasWaitSem());
}

TEST(FastSem, TimedWaitZeroTakesOnlyAFreeUnit) {
  CFastSem sem(0);
  // With zero units, a zero timeout fails at once.
  EXPECT_FALSE(sem.TimedWait(0));
  sem.V();
  EXPECT_TRUE(sem.TimedWait(0));
  EXPECT_EQ(0, sem.GetCount());
  EXPECT_FALSE(sem.HasWaitSem());
}

TEST(FastSem, TimedWaitSleepsTenMillisecondsPerRound) {
  ScopedSeam<int (*)(const struct timespec*, struct timespec*)> sleeps(
      GetThreadPosixCalls().nanosleep, CountingNanoSleep);
  sleepCountedThread = pthread_self();
  CFastSem sem(0);
  backOffSleeps = 0;
  EXPECT_FALSE(sem.TimedWait(25));
  // 25 ms rounds up to three 10 ms sleeps.
  EXPECT_EQ(3, backOffSleeps.load());
  EXPECT_EQ(0, sem.GetCount());
}

TEST(FastSem, TimedWaitTakesAUnitPostedMeanwhile) {
  CFastSem sem(0);
  std::thread poster([&sem] {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    sem.V();
  });
  // The post comes about 15 ms in, well within the 5000 ms limit.
  EXPECT_TRUE(sem.TimedWait(5000));
  poster.join();
}

TEST(FastSem, SpinCountZeroBusyWaitsWithoutBlocking) {
  ScopedSpin spinning(FASTSEM_CAN_SPIN, 1);
  CFastSem sem(0);
  std::atomic<bool> taken(false);
  std::thread spinner([&] {
    // With spinning enabled, P(0) busy-waits and never sleeps on a semaphore.
    sem.P(0);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(taken.load());
  sem.V();
  spinner.join();
  EXPECT_EQ(0, sem.GetCount());
  EXPECT_FALSE(sem.HasWaitSem());  // Nobody ever slept on it.
}

TEST(FastSem, SpinningPFallsBackToWaiting) {
  ScopedSpin spinning(FASTSEM_CAN_SPIN, 1);
  CFastSem sem(1);
  // A free unit is taken without spinning.
  sem.P(10);
  EXPECT_EQ(0, sem.GetCount());
  std::thread waiter([&sem] { sem.P(10); });
  while (sem.GetCount() < 1) std::this_thread::yield();
  sem.V();
  waiter.join();
  EXPECT_EQ(0, sem.GetCount());
}

TEST(FastSem, CountsUnitsAcrossThreads) {
  CFastSem slots(3);
  std::atomic<int> inside(0);
  std::atomic<int> most(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        slots.P();
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // Raise most to now unless another thread has already recorded a higher value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
        slots.V();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // No more than the three units were ever held at once.
  EXPECT_LE(most.load(), 3);
  // Every unit was returned, so the count is back to -3.
  EXPECT_EQ(-3, slots.GetCount());
}

TEST(FastLock, StaticLocksAreReadyBeforeTheirDynamicInitialisation) {
  // The counts EarlyUser saw match a free lock (-1) and a two-unit semaphore (-2).
  EXPECT_EQ(-1, earlyUser.lockCountSeen);
  EXPECT_EQ(-2, earlyUser.semCountSeen);
  EXPECT_EQ(-1, lateLock.GetCount());
}

}  // namespace
