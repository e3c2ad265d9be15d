/*
 * Checks how priority class names are read, from 0 (idle) through 3 (normal) to 6 (realtime), and
 * how CProcess and the free functions GetSchedParam and SetSchedParam turn a class into a nice
 * value or a real-time static priority and back. Sleeper children from ChildTest are the processes
 * being changed, and each result is checked directly with the system calls. Failure paths are
 * reached through ScopedSeam, which puts a test double in an entry of GetProcessPosixCalls or
 * GetPlatformPosixCalls while it lives. CPU affinity is checked against a sysconf double that
 * reports four processors.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "common/locales.h"
#include "common/seam.h"
#include "platform/posix_platform.h"
#include "process/child_util.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "thread/thread.h"

namespace {

using Kelu::CCpuMask;
using Kelu::CProcess;
using Kelu::GetProcessPosixCalls;
using Kelu::GetSchedParam;
using Kelu::procExp;
using Kelu::SetSchedParam;
using Kelu::stringEx;
using Kelu::StrToCpuAffinity;
using Kelu::StrToPriorityClass;
using kelu_test::ChildTest;
using kelu_test::ExpectProcExp;
using kelu_test::kMissingPid;
using kelu_test::Lines;
using kelu_test::ScopedSeam;

// The error description the messages carry for ESRCH, when the pid names no process.
const char kNoProcess[] = "the value specified by pid does not refer to an existing process";

std::string N(int value) { return std::to_string(value); }

// -1 is a valid nice value as well as the error return, so errno is cleared first to keep the two
// distinguishable.
int NiceOf(int pid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, pid);
}

// The static priority, which is 0 under SCHED_OTHER and SCHED_BATCH and lies within the policy's
// range under SCHED_FIFO and SCHED_RR.
int StaticPriorityOf(int pid) {
  sched_param param;
  EXPECT_EQ(0, sched_getparam(pid, &param));
  return param.sched_priority;
}

// Whether this process may give a child a real-time policy here.
bool CanUseRealtime(int pid) {
  sched_param param;
  param.sched_priority = 1;
  // If the switch to SCHED_FIFO at priority 1 is refused, the real-time test is skipped. On
  // success the child is put back on SCHED_OTHER, which takes only static priority 0.
  if (sched_setscheduler(pid, SCHED_FIFO, &param) != 0) return false;
  param.sched_priority = 0;
  sched_setscheduler(pid, SCHED_OTHER, &param);
  return true;
}

// Names ignore case and leading blanks, and longer words such as lowest and highest still match.
// An empty name, a shortened one (real) or one with a word before it (x idle) falls back to
// normal, 3.
TEST(PriorityClass, NamesMapToClasses) {
  const struct {
    const char* name;
    int priorityClass;
  } kCases[] = {
      {"idle", 0},  {"IDLE", 0},   {"low", 1},      {"lowest", 1},   {"BelowNormal", 2},
      {"below", 2}, {"normal", 3}, {"Normal", 3},   {"", 3},         {"AboveNormal", 4},
      {"high", 5},  {"  HIGH", 5}, {"\t\nhigh", 5}, {"realtime", 6}, {"RealTime", 6},
      {"real", 3},  {"x idle", 3}, {"highest", 5},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.priorityClass, StrToPriorityClass(stringEx(c.name))) << '"' << c.name << '"';
  }
}

// The keywords are English words, read alike in every locale: also where
// tolower('I') is not 'i', or 0xDD (a capital I with a dot) folds to "i".
// Thread priority levels take the same names.
TEST(PriorityClass, NamesReadAlikeInEveryLocale) {
  // Each case must map alike through StrToPriorityClass and PriorityLevelFromName. The lambda
  // returns 0 when all do, or 10 plus the index of the first that does not. The returned text
  // names any locales that could not be built, and the test is then skipped.
  const std::string missing = kelu_test::RunInLocales(kelu_test::kKeywordLocales, [] {
    const struct {
      const char* name;
      int priorityClass;
    } kCases[] = {
        {"  HIGH", 5},   {"REALTIME", 6}, {"IDLE", 0}, {"Idle", 0},     {"BELOW", 2},
        {"h\xDDgh", 3}, {"\xDD" "dle", 3},  {"hIGH", 5}, {"realtIme", 6},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
      const stringEx name(kCases[i].name);
      if (StrToPriorityClass(name) != kCases[i].priorityClass ||
          Kelu::PriorityLevelFromName(name) != kCases[i].priorityClass) {
        return 10 + static_cast<int>(i);
      }
    }
    return 0;
  });
  if (!missing.empty()) GTEST_SKIP() << "localedef could not build " << missing;
}

using ProcessPriority = ChildTest;

// Classes 0 to 6 set nice 19, 10, 5, 0, -5, -10 and -20 under SCHED_OTHER. The classes 9 and -1
// lie outside that range: they give nice 0 and read back as 3. The last row goes from -1 back to 0
// to show nice returning to 19.
TEST_F(ProcessPriority, SetPriorityGivesTheClassNiceValue) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  const struct {
    int priorityClass;
    int nice;  // as Linux keeps it: 20 is capped at 19
    int readBack;
  } kCases[] = {
      {0, 19, 0},  {1, 10, 1},  {2, 5, 2}, {3, 0, 3},  {4, -5, 4},
      {5, -10, 5}, {6, -20, 6}, {9, 0, 3}, {-1, 0, 3}, {0, 19, 0},
  };
  for (const auto& c : kCases) {
    child.SetPriority(c.priorityClass);
    EXPECT_EQ(c.nice, NiceOf(pid)) << "class " << c.priorityClass;
    EXPECT_EQ(SCHED_OTHER, sched_getscheduler(pid));
    EXPECT_EQ(c.readBack, child.GetPriority()) << "class " << c.priorityClass;
  }
}

// The rows sample bands of nice values: 19 reads as 0, 10 to 18 as 1, 5 to 9 as 2, -4 to 4 as 3,
// -9 to -5 as 4, -19 to -10 as 5, and -20 as 6. So nice 12 reads as 1 and nice -1 as 3.
TEST_F(ProcessPriority, GetPriorityReadsTheNiceValue) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  const struct {
    int nice;
    int priorityClass;
  } kCases[] = {
      {19, 0}, {18, 1}, {12, 1}, {10, 1}, {9, 2},   {5, 2},   {4, 3},   {0, 3},
      {-1, 3}, {-4, 3}, {-5, 4}, {-9, 4}, {-10, 5}, {-19, 5}, {-20, 6},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(0, setpriority(PRIO_PROCESS, pid, c.nice));
    EXPECT_EQ(c.priorityClass, child.GetPriority()) << "nice " << c.nice;
  }
}

// GetSchedParam reports a fresh child under SCHED_OTHER as class 3. Under SCHED_OTHER and
// SCHED_BATCH the class passed to SetSchedParam leaves the static priority at 0.
TEST_F(ProcessPriority, OrdinaryPolicyReadsAsNormalAndSetsStaticPriorityZero) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  int policy = -1;
  int priorityClass = -1;
  GetSchedParam(pid, policy, priorityClass);
  EXPECT_EQ(SCHED_OTHER, policy);
  EXPECT_EQ(3, priorityClass);

  SetSchedParam(pid, SCHED_OTHER, 5);
  EXPECT_EQ(0, StaticPriorityOf(pid));
  SetSchedParam(pid, SCHED_BATCH, 6);
  EXPECT_EQ(SCHED_BATCH, child.GetSchdPolicy());
  EXPECT_EQ(0, StaticPriorityOf(pid));

  child.SetSchdPolicy(SCHED_OTHER);
  EXPECT_EQ(SCHED_OTHER, child.GetSchdPolicy());
  EXPECT_EQ(3, child.GetPriority());
}

// Under SCHED_FIFO and SCHED_RR, class k gets min + k * ((max - min) / 6) and class 6 gets max.
// With the Linux range of 1 to 99 the step is 16, so class 2 gives 33 and class 6 gives 99 rather
// than 97. Each value reads back as k through both GetSchedParam and GetPriority.
TEST_F(ProcessPriority, RealtimeClassesSpreadOverThePolicyRange) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  if (!CanUseRealtime(pid)) GTEST_SKIP() << "real-time scheduling is not permitted here";
  for (int policy : {SCHED_FIFO, SCHED_RR}) {
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    const int step = (max - min) / 6;
    for (int k = 0; k <= 6; ++k) {
      SetSchedParam(pid, policy, k);
      EXPECT_EQ(k == 6 ? max : min + k * step, StaticPriorityOf(pid)) << policy << " " << k;
      int readPolicy = -1;
      int readClass = -1;
      GetSchedParam(pid, readPolicy, readClass);
      EXPECT_EQ(policy, readPolicy);
      EXPECT_EQ(k, readClass) << policy << " " << k;
      EXPECT_EQ(k, child.GetPriority());
    }
  }
  // A policy change keeps the class; SetPriority keeps the policy.
  child.SetPriority(2);
  child.SetSchdPolicy(SCHED_FIFO);
  EXPECT_EQ(SCHED_FIFO, child.GetSchdPolicy());
  EXPECT_EQ(2, child.GetPriority());
  // Class 6 under SCHED_FIFO sets both the highest static priority and nice -20.
  child.SetPriority(6);
  EXPECT_EQ(sched_get_priority_max(SCHED_FIFO), StaticPriorityOf(pid));
  EXPECT_EQ(-20, NiceOf(pid));
  // Back on SCHED_OTHER, the static priority must return to 0.
  child.SetSchdPolicy(SCHED_OTHER);
  EXPECT_EQ(0, StaticPriorityOf(pid));
}

TEST_F(ProcessPriority, SchedulingFailuresName) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  // SetSchedParam failures carry code 10 and GetSchedParam failures code 9. Each message lists the
  // pid, the policy where one was given, and errno with its description: EINVAL for policy 99,
  // ESRCH for kMissingPid.
  ExpectProcExp(10,
                Lines({"SetSchedParam - failed set process' sched param",
                       "  process id = " + N(pid), "  sched type = 99",
                       "  error code = " + N(EINVAL), "  error desc = invalid scheduling policy"}),
                [&] { SetSchedParam(pid, 99, 3); });
  int policy, priorityClass;
  ExpectProcExp(9,
                Lines({"GetSchedParam - failed retrive process' sched type",
                       "  process id = " + N(kMissingPid), "  error code = " + N(ESRCH),
                       "  error desc = " + std::string(kNoProcess)}),
                [&] { GetSchedParam(kMissingPid, policy, priorityClass); });
  ExpectProcExp(10,
                Lines({"SetSchedParam - failed set process' sched param",
                       "  process id = " + N(kMissingPid), "  sched type = " + N(SCHED_OTHER),
                       "  error code = " + N(ESRCH), "  error desc = " + std::string(kNoProcess)}),
                [&] { SetSchedParam(kMissingPid, SCHED_OTHER, 3); });
}

// Doubles that make a process look real-time and its range unreadable.
int FifoScheduler(pid_t) { return SCHED_FIFO; }
// Reports static priority 10, so the class has to be worked out from the policy's range.
int ParamTen(pid_t, sched_param* param) {
  param->sched_priority = 10;
  return 0;
}
// Fails as the call does for a pid with no process.
int MissingParam(pid_t, sched_param*) {
  errno = ESRCH;
  return -1;
}
// Fails the range lookup for any policy; only sched_get_priority_min is replaced.
int NoRange(int) {
  errno = EINVAL;
  return -1;
}

TEST(SchedParam, RangeAndParameterFailures) {
  // The FIFO double lasts the whole test, so every read takes the real-time path. Inside the block
  // the parameter read fails, and the message names the pid and the policy. After the block the
  // parameter reads but the range does not, and that message carries no pid.
  ScopedSeam<decltype(&::sched_getscheduler)> fifo(GetProcessPosixCalls().sched_getscheduler,
                                                   FifoScheduler);
  const int self = getpid();
  int policy, priorityClass;
  {
    ScopedSeam<decltype(&::sched_getparam)> missing(GetProcessPosixCalls().sched_getparam,
                                                    MissingParam);
    ExpectProcExp(
        9,
        Lines({"GetSchedParam - failed retrive process' sched info", "  process id = " + N(self),
               "  sched type = " + N(SCHED_FIFO), "  error code = " + N(ESRCH),
               "  error desc = " + std::string(kNoProcess)}),
        [&] { GetSchedParam(self, policy, priorityClass); });
  }
  ScopedSeam<decltype(&::sched_getparam)> ten(GetProcessPosixCalls().sched_getparam, ParamTen);
  ScopedSeam<decltype(&::sched_get_priority_min)> noRange(
      GetProcessPosixCalls().sched_get_priority_min, NoRange);
  ExpectProcExp(
      9,
      Lines({"GetSchedParam - failed retrive sched's pri range", "  sched type = " + N(SCHED_FIFO),
             "  error code = " + N(EINVAL), "  error desc = invalid scheduling policy"}),
      [&] { GetSchedParam(self, policy, priorityClass); });
  // The range is checked before the system is asked to change anything.
  ExpectProcExp(10,
                Lines({"SetSchedParam - failed retrive sched's pri range",
                       "  process id = " + N(self), "  sched type = " + N(SCHED_RR),
                       "  error code = " + N(EINVAL), "  error desc = invalid scheduling policy"}),
                [&] { SetSchedParam(self, SCHED_RR, 3); });
  // With the FIFO and range doubles still in place, a plain CProcess also throws procExp from
  // GetPriority and from SetPriority.
  CProcess handle;
  EXPECT_THROW(handle.GetPriority(), procExp);
  EXPECT_THROW(handle.SetPriority(3), procExp);
}

// Reports four configured processors and passes every other name to the real sysconf.
long FourProcessors(int name) { return name == _SC_NPROCESSORS_CONF ? 4 : ::sysconf(name); }

TEST(CpuAffinity, ReportsAndFitsTheProcessorsPresent) {
  ScopedSeam<long (*)(int)> four(Kelu::GetPlatformPosixCalls().sysconf, FourProcessors);
  CProcess self;
  CCpuMask processMask, systemMask;
  // GetCpuAffinity overwrites both masks: the preset bit 100 is gone, and each mask holds
  // processors 0 to 3, the four that the double reports.
  processMask.Set(100);
  self.GetCpuAffinity(processMask, systemMask);
  CCpuMask expected;
  for (unsigned n = 0; n < 4; ++n) expected.Set(n);
  EXPECT_TRUE(expected == systemMask);
  EXPECT_TRUE(expected == processMask);

  CCpuMask mask;
  // With the second argument true, the mask is written back as applied: an empty mask becomes all
  // four processors, and {2, 9} becomes {2} because 9 lies beyond them. With false, the mask is
  // left as it was passed.
  self.SetCpuAffinity(mask, true);
  EXPECT_TRUE(expected == mask);

  mask.ClearAll();
  mask.Set(2);
  mask.Set(9);
  CCpuMask untouched = mask;
  self.SetCpuAffinity(mask, false);
  EXPECT_TRUE(untouched == mask);
  self.SetCpuAffinity(mask, true);
  CCpuMask two;
  two.Set(2);
  EXPECT_TRUE(two == mask);

  // Dynamic boost reads as on and stays on after SetDynamicBoost(false).
  EXPECT_TRUE(self.GetDynamicBoost());
  self.SetDynamicBoost(false);
  EXPECT_TRUE(self.GetDynamicBoost());
}

TEST(CpuAffinity, StrToCpuAffinityParsesAProcessorList) {
  CCpuMask mask;
  // An empty list is refused and leaves all 1024 bits of the mask set; "0,2-3" sets three bits.
  EXPECT_FALSE(StrToCpuAffinity(stringEx(""), mask));
  EXPECT_EQ(1024u, mask.Count());
  EXPECT_TRUE(StrToCpuAffinity(stringEx("0,2-3"), mask));
  EXPECT_EQ(3u, mask.Count());
  EXPECT_TRUE(mask.Test(0) && mask.Test(2) && mask.Test(3));
}

}  // namespace
