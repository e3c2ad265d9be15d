/*
 * These tests cover the thread utility functions: sleeping, processor counts, process-wide thread
 * settings, thread times and thread identity. The sleep and processor-count tests replace
 * nanosleep, sysconf and a hardware count query through seams with the doubles defined here. Those
 * doubles answer from file-level globals that each test sets before calling. SleepTest clears the
 * recorded requests and scripted errors on construction and holds the nanosleep seam as a member.
 * Two tests use the real calls: one times a sleep interrupted by a signal, and one compares the
 * counts with sysconf.
 */
#include "thread/threadutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/seam.h"
#include "platform/posix_platform.h"
#include "thread/posix_thread.h"

namespace {

using Kelu::GetPlatformPosixCalls;
using Kelu::GetThreadPosixCalls;
using kelu_test::ScopedSeam;
using NanoSleepFn = int (*)(const struct timespec*, struct timespec*);

// Records each request; fails with the scripted errors first (EINTR leaves 3 ns).
std::vector<struct timespec> requests;
// Errors are consumed from the front, one per call, so {EINTR, EINTR} fails twice and then
// succeeds.
std::vector<int> scriptedErrors;
int ScriptedNanoSleep(const struct timespec* request, struct timespec* remaining) {
  requests.push_back(*request);
  if (scriptedErrors.empty()) return 0;
  const int err = scriptedErrors.front();
  scriptedErrors.erase(scriptedErrors.begin());
  // Only EINTR fills in the remaining time. Sleep is expected to request exactly that remainder
  // next, which is why later requests ask for 3 ns.
  if (err == EINTR) *remaining = {0, 3};
  errno = err;
  return -1;
}

class SleepTest : public ::testing::Test {
 protected:
  SleepTest() {
    requests.clear();
    scriptedErrors.clear();
  }
  ScopedSeam<NanoSleepFn> sleep_{GetThreadPosixCalls().nanosleep, ScriptedNanoSleep};
};

TEST_F(SleepTest, RequestsSecondsAndNanoseconds) {
  // A request of 1500 ms splits into 1 s and 500,000,000 ns.
  EXPECT_TRUE(Kelu::Sleep(1500u));
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(1, requests[0].tv_sec);
  EXPECT_EQ(500000000, requests[0].tv_nsec);
  // ShortSleep asks for a single nanosecond, recorded as the second request.
  EXPECT_TRUE(Kelu::ShortSleep());
  EXPECT_EQ(0, requests[1].tv_sec);
  EXPECT_EQ(1, requests[1].tv_nsec);
}

TEST_F(SleepTest, SpanRequestsSecondsAndNanoseconds) {
  // A CTimeSpan of 1,500,000 is expected to produce the same 1.5 s request, so the span counts
  // microseconds.
  EXPECT_TRUE(Kelu::Sleep(Kelu::CTimeSpan(1500000)));
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(1, requests[0].tv_sec);
  EXPECT_EQ(500000000, requests[0].tv_nsec);
}

TEST_F(SleepTest, ResumesWithTheRemainingTimeAfterASignal) {
  // Two interruptions come before success, giving three requests: the full 20 ms (20,000,000 ns),
  // then the 3 ns left by each EINTR. The result is still true.
  scriptedErrors = {EINTR, EINTR};
  EXPECT_TRUE(Kelu::Sleep(20u));
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(20000000, requests[0].tv_nsec);
  EXPECT_EQ(3, requests[1].tv_nsec);
  EXPECT_EQ(3, requests[2].tv_nsec);
}

TEST_F(SleepTest, OtherFailuresGiveFalse) {
  // A failure other than EINTR makes Sleep return false, while ShortSleep still returns true on
  // the same failure.
  scriptedErrors = {EINVAL};
  EXPECT_FALSE(Kelu::Sleep(20u));
  scriptedErrors = {EINVAL};
  EXPECT_TRUE(Kelu::ShortSleep());
}

TEST(Sleep, NegativeSpanFailsAtOnce) {
  // A negative span returns false, and a zero span returns true.
  EXPECT_FALSE(Kelu::Sleep(Kelu::CTimeSpan(-1500)));
  EXPECT_TRUE(Kelu::Sleep(Kelu::CTimeSpan(0)));
}

void IgnoreSignal(int) {}

TEST(Sleep, ZeroReturnsAtOnceAndASignalDoesNotShortenIt) {
  EXPECT_TRUE(Kelu::Sleep(0u));

  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  // The do-nothing handler lets SIGUSR2 interrupt the real nanosleep instead of terminating the
  // process under the signal's default action.
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(sleeper, SIGUSR2);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Kelu::Sleep(40u));
  // The signal lands about 10 ms in. Elapsed time still reaching 40 ms shows Sleep resumed with
  // the remainder.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  interrupter.join();
  // Restores whatever SIGUSR2 disposition was in place before the test.
  sigaction(SIGUSR2, &previous, nullptr);
}

// Processor counts the sysconf and hardware doubles report; -1 fails.
long configuredCpus = -1;
long onlineCpus = -1;
int hwCpus = -1;
// Answers only the two processor-count names, and any other name fails with -1.
long FakeSysconf(int name) {
  if (name == _SC_NPROCESSORS_CONF) return configuredCpus;
  if (name == _SC_NPROCESSORS_ONLN) return onlineCpus;
  return -1;
}
int FakeHwCpuCount(uint32_t* count) {
  if (hwCpus < 0) return -1;
  *count = static_cast<uint32_t>(hwCpus);
  return 0;
}

TEST(CpuCount, FallsBackFromQueryToQuery) {
  ScopedSeam<long (*)(int)> sysconf(GetPlatformPosixCalls().sysconf, FakeSysconf);
  ScopedSeam<int (*)(uint32_t*)> hw(GetPlatformPosixCalls().hw_ncpu, FakeHwCpuCount);
  struct Case {
    long configured, online;
    int hw;
    uint32_t count, onlineCount;
  };
  // The columns are configured, online and hardware, then the expected GetCpuCount and
  // GetOnlineCpuCount. The configured count falls back to the hardware query, then to 1. The
  // online count falls back to that result, so {8, -1, 4} gives 8 and 8, and {-1, -1, -1} gives 1
  // and 1.
  const Case kCases[] = {
      {8, 6, 4, 8, 6}, {8, -1, 4, 8, 8}, {-1, 6, 4, 4, 6}, {-1, -1, 4, 4, 4}, {-1, -1, -1, 1, 1},
  };
  for (const Case& c : kCases) {
    configuredCpus = c.configured;
    onlineCpus = c.online;
    hwCpus = c.hw;
    EXPECT_EQ(c.count, Kelu::GetCpuCount()) << c.configured << "/" << c.online << "/" << c.hw;
    EXPECT_EQ(c.onlineCount, Kelu::GetOnlineCpuCount());
  }
}

TEST(CpuCount, MatchesThisMachine) {
  EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF)), Kelu::GetCpuCount());
  EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)), Kelu::GetOnlineCpuCount());
}

void HookA() {}
void HookB() {}

TEST(ThreadSettings, ExchangeReturnsThePreviousValue) {
  // Each setter returns the previous value, and the hook is expected to start null.
  EXPECT_EQ(nullptr, Kelu::SetThreadExceptionHook(HookA));
  EXPECT_EQ(&HookA, Kelu::SetThreadExceptionHook(HookB));
  EXPECT_EQ(&HookB, Kelu::GetThreadExceptionHook());
  EXPECT_EQ(&HookB, Kelu::SetThreadExceptionHook(nullptr));
  EXPECT_EQ(nullptr, Kelu::GetThreadExceptionHook());

  // The default stack size is expected to start at 0, and setting 0 restores that start.
  EXPECT_EQ(0u, Kelu::GetDefaultThreadStackSize());
  Kelu::SetDefaultThreadStackSize(1 << 20);
  EXPECT_EQ(size_t{1} << 20, Kelu::GetDefaultThreadStackSize());
  Kelu::SetDefaultThreadStackSize(0);
  EXPECT_EQ(0u, Kelu::GetDefaultThreadStackSize());
}

TEST(ThreadTimes, FixedValues) {
  // All three outputs may be null, and the call is expected to tolerate that.
  Kelu::GetCurrentThreadTimes(nullptr, nullptr, nullptr);
  Kelu::CTime creation(123);
  Kelu::CTimeSpan kernel(5), user(6);
  // Preset values are overwritten: creation becomes the fixed local-time value built below, and
  // both spans become 0.
  Kelu::GetCurrentThreadTimes(&creation, &kernel, &user);
  Kelu::CTime expected;
  expected.Set(1900, 1, 1, 0, 0, 0, 0, Kelu::CTime::LOCAL_TZ);
  EXPECT_EQ(expected.GetValue(), creation.GetValue());
  EXPECT_EQ(0, kernel.GetValue());
  EXPECT_EQ(0, user.GetValue());
}

TEST(ThreadIdentity, EqualOnOneThreadOnly) {
  const pthread_t here = Kelu::GetCurrentThreadId();
  EXPECT_TRUE(pthread_equal(here, Kelu::GetCurrentThreadId()));
  pthread_t there = here;
  std::thread([&there] { there = Kelu::GetCurrentThreadId(); }).join();
  // A thread that has already finished still had an identifier distinct from this thread's.
  EXPECT_FALSE(pthread_equal(here, there));
  EXPECT_EQ(0, Kelu::YieldThread());
}

}  // namespace
