// Thread control: priority levels under the real-time and the default
// policies, scheduling failures, processor masks and priority names.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>

#include "common/seam.h"
#include "common/text.h"
#include "sync/event.h"
#include "thread/posix_thread.h"
#include "thread/thread.h"
#include "thread/threadutil.h"

namespace {

using Kelu::CCpuMask;
using Kelu::CEvent;
using Kelu::GetThreadPosixCalls;
using Kelu::TThread;
using Kelu::threadExp;
using kelu_test::ScopedSeam;
using kelu_test::Str;

// A thread that waits for release: it sleeps through every test.
class CSleeper : public TThread {
 public:
  CEvent release;
  ~CSleeper() override {
    release.Raise();
    TryStop();  // Starts a thread that never was.
    Wait();
  }

 protected:
  int32_t Run() override {
    release.Wait();
    return 0;
  }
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

int SchedPriority(pthread_t thread, int* policy) {
  struct sched_param param;
  EXPECT_EQ(0, pthread_getschedparam(thread, policy, &param));
  return param.sched_priority;
}

// The process may change real-time policies (root, or the capability).
bool CanUseRealTime() {
  bool allowed = false;
  std::thread([&] {
    struct sched_param param = {1};
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

// This test is skipped unless the process may use real-time policies. Each pass uses its own
// sleeping thread, and the destructor releases and joins that thread before the next policy is
// tried.
TEST(ThreadControl, LevelsSpreadOverTheRealTimeRangeAndReadBack) {
  if (!CanUseRealTime()) GTEST_SKIP() << "real-time policies not allowed";
  for (int policy : {SCHED_FIFO, SCHED_RR}) {
    CSleeper thread;
    thread.Start();
    ASSERT_TRUE(thread.SetSchdPolicy(policy));
    EXPECT_EQ(policy, thread.GetSchdPolicy());
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    for (int level = 0; level <= 6; ++level) {
      thread.SetPriority(level);
      int seenPolicy = -1;
      const int priority = SchedPriority(thread.GetId(), &seenPolicy);
      EXPECT_EQ(policy, seenPolicy);
      // Levels 0 to 5 map to min plus level times a truncated step of (max - min) / 6, and level 6
      // maps exactly to max. With Linux's SCHED_FIFO range of 1 to 99 the step is 16, so level 3
      // is 49, level 5 is 81 and level 6 is 99.
      EXPECT_EQ(level == 6 ? max : min + level * ((max - min) / 6), priority) << level;
      // Reading the level back gives the level that was set, so the mapping is expected to invert
      // exactly at every level from 0 to 6.
      EXPECT_EQ(level, thread.GetPriority()) << level;
    }
    // A policy change keeps the level.
    thread.SetPriority(4);
    // Switching to the other real-time policy is expected to keep the current level rather than
    // reset it.
    ASSERT_TRUE(thread.SetSchdPolicy(policy == SCHED_FIFO ? SCHED_RR : SCHED_FIFO));
    EXPECT_EQ(4, thread.GetPriority());
  }
}

TEST(ThreadControl, DefaultPolicyHasOnePriorityAndReadsAsNormal) {
  CSleeper thread;
  EXPECT_EQ(SCHED_OTHER, thread.GetSchdPolicy());
  for (int level = 0; level <= 6; ++level) {
    thread.SetPriority(level);
    int policy = -1;
    // Under SCHED_OTHER the only valid sched_priority is 0. Every level therefore writes 0, and
    // every level reads back as 3 (normal).
    EXPECT_EQ(0, SchedPriority(thread.GetId(), &policy));
    EXPECT_EQ(SCHED_OTHER, policy);
    EXPECT_EQ(3, thread.GetPriority());
  }
  // An unknown policy number is reported as false rather than thrown. Setting the policy already
  // in force succeeds.
  EXPECT_FALSE(thread.SetSchdPolicy(-1000));
  EXPECT_TRUE(thread.SetSchdPolicy(SCHED_OTHER));
}

TEST(ThreadControl, CallingThreadControlsActOnItself) {
  // This runs on a fresh thread, so its policy and priority changes end with that thread and never
  // touch the test runner's thread.
  std::thread([] {
    EXPECT_EQ(SCHED_OTHER, Kelu::GetCurrentThreadSchdPolicy());
    EXPECT_EQ(3, Kelu::GetCurrentThreadPriority());
    Kelu::SetCurrentThreadPriority(1);
    if (CanUseRealTime()) {
      EXPECT_TRUE(Kelu::SetCurrentThreadSchdPolicy(SCHED_RR));
      EXPECT_EQ(SCHED_RR, Kelu::GetCurrentThreadSchdPolicy());
      EXPECT_EQ(3, Kelu::GetCurrentThreadPriority());  // The level read under the old policy.
      Kelu::SetCurrentThreadPriority(6);
      int policy;
      EXPECT_EQ(sched_get_priority_max(SCHED_RR), SchedPriority(pthread_self(), &policy));
    }
    // An invalid policy gives false whether or not the real-time branch ran.
    EXPECT_FALSE(Kelu::SetCurrentThreadSchdPolicy(12345));
  }).join();
}

// This is the result shared by the failing doubles below. Each block sets it just before
// triggering the call.
int injected = 0;
int FailGetSched(pthread_t, int*, struct sched_param*) { return injected; }
int FailSetSched(pthread_t, int, const struct sched_param*) { return injected; }
// Follows the sched_get_priority_min convention: it returns -1 and puts the reason in errno,
// unlike the pthread doubles, which return the error code.
int FailRange(int) {
  errno = injected;
  return -1;
}
// Reports SCHED_FIFO at priority 1 without asking the kernel. GetPriority then takes the real-time
// path and reaches the failing range query.
int FifoSchedParam(pthread_t, int* policy, struct sched_param* param) {
  *policy = SCHED_FIFO;
  param->sched_priority = 1;
  return 0;
}

TEST(ThreadControl, SchedulingFailuresCarryTheirCodeAndPolicy) {
  auto& calls = GetThreadPosixCalls();
  CSleeper thread;
  const std::string fifo = std::to_string(SCHED_FIFO);
  {
    ScopedSeam<int (*)(pthread_t, int*, struct sched_param*)> s(calls.pthread_getschedparam,
                                                                FailGetSched);
    injected = ESRCH;
    EXPECT_EQ("CThread_Imp::_GetThreadShcdParam - failed retrive thread's sched info\n"
              "  error code = " + std::to_string(ESRCH) +
                  "\n  error desc = the value specified by thread does not refer to an existing "
                  "thread",
              ThreadFailure([&] { thread.GetPriority(); }, 12));
    // While the read fails, GetSchdPolicy falls back to SCHED_OTHER and SetSchdPolicy answers
    // false, yet SetPriority still throws.
    EXPECT_EQ(SCHED_OTHER, thread.GetSchdPolicy());
    EXPECT_FALSE(thread.SetSchdPolicy(SCHED_OTHER));
    EXPECT_THROW(thread.SetPriority(3), threadExp);
  }
  {
    ScopedSeam<int (*)(int)> s(calls.sched_get_priority_min, FailRange);
    injected = EINVAL;
    EXPECT_EQ(3, thread.GetPriority());  // No range for the default policy: normal.
    // This is expected not to throw while the range query fails, because the thread is still under
    // the default policy.
    thread.SetPriority(5);
    ScopedSeam<int (*)(pthread_t, int*, struct sched_param*)> f(calls.pthread_getschedparam,
                                                                FifoSchedParam);
    EXPECT_EQ("CThread_Imp::_GetThreadShcdParam - failed retrive sched's pri range\n"
              "  sched type = " + fifo + "\n  error code = " + std::to_string(EINVAL) +
                  "\n  error desc = invalid scheduling policy",
              ThreadFailure([&] { thread.GetPriority(); }, 10));
    // The static setter takes the policy as an argument, so no read is involved. The same range
    // failure throws code 15 from the setter path instead of code 10.
    EXPECT_EQ("CThread_Imp::_SetThreadShcdParam - failed retrive sched's pri range\n"
              "  sched type = " + fifo + "\n  error code = " + std::to_string(EINVAL) +
                  "\n  error desc = invalid scheduling policy",
              ThreadFailure([] { Kelu::CThread_Imp::_SetThreadShcdParam(pthread_self(),
                                                                         SCHED_FIFO, 3); },
                            15));
  }
  {
    ScopedSeam<int (*)(pthread_t, int, const struct sched_param*)> s(calls.pthread_setschedparam,
                                                                     FailSetSched);
    struct Case {
      int err;
      std::string phrase;
    };
    // Each errno from pthread_setschedparam has its own phrase. EIO is outside the table and gets
    // a fixed prefix followed by strerror's text. The sched type shows SCHED_OTHER, the thread's
    // real policy, because only the setter is failing.
    const Case cases[] = {
        {ESRCH, "the value specified by thread does not refer to an existing thread"},
        {EPERM, "permission denied or modify one of the parameters is not allowed"},
        {EINVAL, "invalid scheduling policy"},
        {ENOTSUP, "unsupport scheduling policy or parameters"},
        {EIO, std::string("unexpect system error: ") + strerror(EIO)}};
    for (const Case& c : cases) {
      injected = c.err;
      EXPECT_EQ("CThread_Imp::_SetThreadShcdParam - failed set thread's sched param\n"
                "  sched type = " + std::to_string(SCHED_OTHER) +
                    "\n  error code = " + std::to_string(c.err) + "\n  error desc = " + c.phrase,
                ThreadFailure([&] { thread.SetPriority(2); }, 13));
    }
    // The same setter failure comes back as false from SetSchdPolicy instead of a throw.
    EXPECT_FALSE(thread.SetSchdPolicy(SCHED_OTHER));
  }
}

TEST(ThreadControl, AffinityMaskIsCompletedAgainstTheProcessors) {
  CSleeper thread;
  const uint32_t cpus = Kelu::GetCpuCount();
  CCpuMask mask;
  mask.Set(cpus);  // A processor the machine lacks.
  CCpuMask untouched = mask;
  // With the flag false, the caller's mask is expected back unchanged, including the bit past the
  // last processor.
  thread.SetCpuAffinity(mask, false);
  EXPECT_EQ(untouched, mask);

  mask.Set(0);
  // With the flag true, the mask is rewritten to the processors that exist. Bit cpus is dropped,
  // leaving only processor 0.
  thread.SetCpuAffinity(mask, true);
  EXPECT_TRUE(mask.Test(0));
  EXPECT_FALSE(mask.Test(cpus));
  EXPECT_EQ(1u, mask.Count());

  CCpuMask empty;
  // An empty mask with the flag true is expected to fill with every processor, capped at
  // CCpuMask::BITS. For example, 8 processors give a count of 8 with bit 7 set.
  Kelu::SetCurrentThreadCpuAffinity(empty, true);
  EXPECT_EQ(cpus < CCpuMask::BITS ? cpus : CCpuMask::BITS, empty.Count());
  EXPECT_TRUE(empty.Test(cpus - 1));
}

TEST(ThreadControl, PriorityNamesGiveTheirLevel) {
  // Names match without regard to case or leading blanks, and trailing words are tolerated. "real"
  // and the empty name both give normal (3), while "RealTime class" gives 6.
  const std::pair<const char*, int> cases[] = {
      {"idle", 0},   {"  High", 5},       {"lowest", 1}, {"below normal", 2},
      {"normal", 3}, {"ABOVE normal", 4}, {"real", 3},   {"RealTime class", 6},
      {"", 3},       {"\thigh", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, Kelu::PriorityLevelFromName(Kelu::stringEx(c.first))) << c.first;
  }
}

}  // namespace
