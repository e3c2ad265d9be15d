/*
 * Tests CSem, a counting semaphore over POSIX calls. Most tests use ScopedSeam to swap one call in
 * the GetSyncPosixCalls or GetTimePosixCalls tables for a local double that fails with a chosen
 * errno, counts its calls or records its arguments. The double is in place only while its seam is
 * in scope. The tests check counting, the zero and all-ones time limits, deadline arithmetic,
 * EINTR handling, and the code and message each semExp carries.
 */
#include "sync/sem.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "sync/posix_sync.h"
#include "time/posix_time.h"

namespace {

using Kelu::CSem;
using Kelu::GetSyncPosixCalls;
using Kelu::semExp;
using kelu_test::ScopedSeam;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, truncated by duration_cast, which is why the timing checks allow
// one millisecond less than the wait.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The error the failing doubles below report.
int injectedErrno = 0;
// Follows the POSIX failure convention of setting errno and returning -1, so CSem reads the code
// from errno. The doubles are plain function pointers with no captures, so the errno comes from
// the global that each test sets first.
int FailWithInjectedErrno() {
  errno = injectedErrno;
  return -1;
}
int FailingInit(sem_t*, int, unsigned) { return FailWithInjectedErrno(); }
int FailingSem(sem_t*) { return FailWithInjectedErrno(); }
int FailingTimedWait(sem_t*, const struct timespec*) { return FailWithInjectedErrno(); }

// The message of the semExp that f throws, checking its code.
template <typename F>
std::string SemFailure(F f, int expectedCode) {
  // Any exception other than semExp propagates out of SemFailure. If f returns normally, a failure
  // is recorded and an empty string is returned.
  try {
    f();
  } catch (const semExp& e) {
    EXPECT_EQ(expectedCode, e.code);
    return e.message.c_str();
  }
  ADD_FAILURE() << "no semExp thrown";
  return "";
}

// The second constructor argument is not enforced as a cap. CSem(3, 1) allows three TryP calls,
// V(0) adds nothing, and V(2) lets two P calls succeed.
TEST(Sem, CountsUnitsWithoutAMaximum) {
  CSem empty(0, 1);
  EXPECT_FALSE(empty.TryP());
  empty.V(1);
  EXPECT_TRUE(empty.TryP());
  EXPECT_FALSE(empty.TryP());

  CSem three(3, 1);  // The maximum limits neither the initial count nor posts.
  EXPECT_TRUE(three.TryP());
  EXPECT_TRUE(three.TryP());
  EXPECT_TRUE(three.TryP());
  EXPECT_FALSE(three.TryP());
  three.V(0);
  EXPECT_FALSE(three.TryP());
  three.V(2);
  EXPECT_TRUE(three.P());
  EXPECT_TRUE(three.P());
  EXPECT_FALSE(three.TryP());
}

// Counts the tries; a timed wait must not happen at all.
int tries = 0;
// Forwards to the real sem_trywait, so the behaviour stays the same while the calls are counted.
int CountedTry(sem_t* sem) {
  ++tries;
  return sem_trywait(sem);
}
int UnexpectedTimedWait(sem_t*, const struct timespec*) {
  ADD_FAILURE() << "a zero time limit waited";
  errno = ETIMEDOUT;
  return -1;
}

// A limit of 0 must make exactly one trywait and never reach sem_timedwait. 0xFFFFFFFF must block
// until the poster's V, about 20 ms later.
TEST(Sem, TimedWaitZeroTriesOnceAndAllOnesWaitsForAPost) {
  CSem sem(0, 1);
  {
    ScopedSeam<int (*)(sem_t*)> tryWait(GetSyncPosixCalls().sem_trywait, CountedTry);
    ScopedSeam<int (*)(sem_t*, const struct timespec*)> wait(GetSyncPosixCalls().sem_timedwait,
                                                             UnexpectedTimedWait);
    tries = 0;
    EXPECT_FALSE(sem.TimedWait(0u));
    EXPECT_EQ(1, tries);
  }

  std::thread poster([&sem] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.V(1);
  });
  EXPECT_TRUE(sem.TimedWait(0xFFFFFFFFu));
  poster.join();
}

TEST(Sem, TimedWaitTimesOutAndIsWokenBeforeItsDeadline) {
  CSem sem(0, 1);
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(sem.TimedWait(50u));
  EXPECT_GE(MillisecondsSince(start), 49);

  std::thread poster([&sem] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sem.V(1);
  });
  // Woken long before the deadline, however late a loaded machine runs the
  // poster.
  start = Clock::now();
  EXPECT_TRUE(sem.TimedWait(120000u));
  EXPECT_LT(MillisecondsSince(start), 60000);
  poster.join();
}

// Atomic because the handler runs asynchronously on the interrupted thread.
std::atomic<int> signalsHandled(0);
void CountSignal(int) { signalsHandled.fetch_add(1); }

TEST(Sem, SignalNeitherEndsNorMovesATimedWait) {
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_handler = CountSignal;  // No SA_RESTART: the wait sees EINTR.
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
  signalsHandled = 0;

  CSem sem(0, 1);
  // The thread id is captured so pthread_kill interrupts this waiting thread, not whichever thread
  // the process-wide signal would reach.
  const pthread_t waiter = pthread_self();
  std::thread interrupter([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    pthread_kill(waiter, SIGUSR1);
  });
  const Clock::time_point start = Clock::now();
  // Returning false after at least 59 ms shows the EINTR neither ended the wait early nor started
  // a fresh 60 ms. The HangBound(1) check catches an endless wait.
  EXPECT_FALSE(sem.TimedWait(60u));
  EXPECT_GE(MillisecondsSince(start), 59);
  EXPECT_LT(MillisecondsSince(start), 1000 * kelu_test::HangBound(1));
  interrupter.join();
  EXPECT_EQ(1, signalsHandled.load());
  sigaction(SIGUSR1, &previous, nullptr);
}

// A clock frozen at 1000 s and 999,999 us, and the deadline seen.
int FrozenClock(struct timeval* now, void*) {
  now->tv_sec = 1000;
  now->tv_usec = 999999;
  return 0;
}
// A global because the seam double cannot capture a local.
struct timespec seenDeadline;
int RecordDeadline(sem_t*, const struct timespec* deadline) {
  seenDeadline = *deadline;
  errno = ETIMEDOUT;
  return -1;
}

// Worked example: 1000 s + 999999 us plus a 1 ms wait gives 1000999 us. That carries to 1001 s and
// 999 us, so tv_nsec is 999000 and stays below one second. Splitting into seconds and nanoseconds
// before adding would leave tv_nsec at 1000999000.
TEST(Sem, TimedWaitSplitsTheDeadlineAfterAddingTheWait) {
  ScopedSeam<int (*)(struct timeval*, void*)> clock(Kelu::GetTimePosixCalls().gettimeofday,
                                                    FrozenClock);
  ScopedSeam<int (*)(sem_t*, const struct timespec*)> wait(GetSyncPosixCalls().sem_timedwait,
                                                           RecordDeadline);
  CSem sem(0, 1);
  EXPECT_FALSE(sem.TimedWait(1u));
  EXPECT_EQ(1001, seenDeadline.tv_sec);
  EXPECT_EQ(999000, seenDeadline.tv_nsec);
}

// Fails with EINTR on the first call, then waits for real.
int interruptedWaits = 0;
// The semaphore starts at 1, so the second, real sem_wait returns at once. The count of 2 shows
// that P repeated the interrupted call instead of failing.
int InterruptedOnce(sem_t* sem) {
  if (interruptedWaits++ == 0) {
    errno = EINTR;
    return -1;
  }
  return sem_wait(sem);
}

TEST(Sem, InterruptedWaitIsRepeated) {
  ScopedSeam<int (*)(sem_t*)> wait(GetSyncPosixCalls().sem_wait, InterruptedOnce);
  interruptedWaits = 0;
  CSem sem(1, 1);
  EXPECT_TRUE(sem.P());
  EXPECT_EQ(2, interruptedWaits);
}

// The expected codes are 1 for a failed sem_init and 4 for a failed wait, try, timed wait or post.
// A failed TryP reports itself as CSem::P. An errno without its own text, here EIO, gets the
// generic description followed by strerror.
TEST(Sem, FailuresCarryTheirCodeAndMessage) {
  const std::string unexpectedIo = std::string("unexpect system error: ") + strerror(EIO);
  {
    ScopedSeam<int (*)(sem_t*, int, unsigned)> init(GetSyncPosixCalls().sem_init, FailingInit);
    injectedErrno = ENOSPC;
    EXPECT_EQ("CSem::__Init - failed create semaphore\n  error code = " + std::to_string(ENOSPC) +
                  "\n  error desc = the max semaphores limit has been reached",
              SemFailure([] { CSem sem(0, 1); }, 1));
  }
  CSem sem(0, 1);
  {
    ScopedSeam<int (*)(sem_t*)> wait(GetSyncPosixCalls().sem_wait, FailingSem);
    injectedErrno = EINVAL;
    EXPECT_EQ("CSem::P - failed P a semaphore\n  error code = " + std::to_string(EINVAL) +
                  "\n  error desc = current object is not a valid semaphore",
              SemFailure([&sem] { sem.P(); }, 4));
    injectedErrno = EIO;
    EXPECT_EQ("CSem::P - failed P a semaphore\n  error code = " + std::to_string(EIO) +
                  "\n  error desc = " + unexpectedIo,
              SemFailure([&sem] { sem.P(); }, 4));
  }
  {
    ScopedSeam<int (*)(sem_t*)> tryWait(GetSyncPosixCalls().sem_trywait, FailingSem);
    injectedErrno = EDEADLK;
    EXPECT_EQ("CSem::P - failed P a semaphore\n  error code = " + std::to_string(EDEADLK) +
                  "\n  error desc = deadlock detected",
              SemFailure([&sem] { sem.TryP(); }, 4));
  }
  {
    ScopedSeam<int (*)(sem_t*, const struct timespec*)> timed(GetSyncPosixCalls().sem_timedwait,
                                                              FailingTimedWait);
    injectedErrno = EINVAL;
    EXPECT_EQ("TimedWait - failed P a semaphore\n  error code = " + std::to_string(EINVAL) +
                  "\n  error desc = invalid semaphore obj or invalid timeout argument",
              SemFailure([&sem] { sem.TimedWait(10u); }, 4));
  }
  {
    ScopedSeam<int (*)(sem_t*)> post(GetSyncPosixCalls().sem_post, FailingSem);
    injectedErrno = EOVERFLOW;  // Whatever the errno: the object is no semaphore.
    EXPECT_EQ("CSem::V - failed V a semaphore\n  error code = " + std::to_string(EOVERFLOW) +
                  "\n  error desc = current object is not a valid semaphore",
              SemFailure([&sem] { sem.V(1); }, 4));
  }
}

// The seam stays for the whole test, so both destructions fail. The first throws semExp with code
// 3 out of the lambda. In the second, the destructor runs while the runtime_error unwinds, and
// throwing there would call std::terminate. Catching exactly the runtime_error shows the destroy
// failure was dropped.
TEST(Sem, DestructorThrowsUnlessAnotherExceptionPropagates) {
  ScopedSeam<int (*)(sem_t*)> destroy(GetSyncPosixCalls().sem_destroy, FailingSem);
  injectedErrno = EBUSY;
  EXPECT_EQ("CSem::~CSem - failed destroy semaphore\n  error code = " + std::to_string(EBUSY) +
                "\n  error desc = there are currently processes blocked on the semaphore",
            SemFailure([] { CSem sem(0, 1); }, 3));

  // While the runtime_error propagates, the failed destruction is ignored.
  EXPECT_THROW(
      {
        CSem sem(0, 1);
        throw std::runtime_error("first failure");
      },
      std::runtime_error);
}

}  // namespace
