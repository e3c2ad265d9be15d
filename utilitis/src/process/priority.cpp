// Priority classes, scheduling parameters, processor masks.
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>

#include "process/internal/heldpid.h"
#include "process/internal/sched.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "string/errmsg.h"
#include "thread/threadutil.h"

namespace Kelu {

namespace {

const ErrPhrase kQueryPhrases[] = {
    {EPERM, "permission denied"},
    {ESRCH, "the value specified by pid does not refer to an existing process"},
};
const ErrPhrase kRangePhrases[] = {
    {EINVAL, "invalid scheduling policy"},
};
const ErrPhrase kSetPhrases[] = {
    {ESRCH, "the value specified by pid does not refer to an existing process"},
    {EINVAL, "invalid scheduling policy"},
    {EPERM, "permission denied"},
};

// The class every non-realtime policy gets from the scheduling parameters; GetPriority refines it
// with the nice value.
const int kNormalClass = 3;

// Only these two policies carry a static priority above 0.
bool IsRealtime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The class a nice value stands for; Linux caps nice at 19, so idle reads 19.
int ClassOfNice(int nice) {
  // Nice 7 fails 19 and 10 and meets 5, class 2; nice 0 gives 3, nice -20 gives 6.
  if (nice >= 19) return 0;
  if (nice >= 10) return 1;
  if (nice >= 5) return 2;
  if (nice >= -4) return 3;
  if (nice >= -9) return 4;
  if (nice >= -19) return 5;
  return 6;
}

// A policy's static priority range; err is the errno of the query that failed.
struct PriorityRange {
  int min;
  int max;
  int err;
  // Either query answers -1 on failure, which makes the range unusable.
  bool ok() const { return min != -1 && max != -1; }
  // The width of one class: for 1-99 it is (99 - 1) / 6 = 16.
  int step() const { return (max - min) / 6; }
};

PriorityRange QueryRange(int policy) {
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  PriorityRange range;
  range.min = sys.sched_get_priority_min(policy);
  // errno after the minimum query stays unless that query succeeded, in which case errno after the
  // maximum query replaces it; err so belongs to the first query that failed.
  range.err = errno;
  range.max = sys.sched_get_priority_max(policy);
  if (range.min != -1) range.err = errno;
  return range;
}

}  // namespace

namespace internal {

bool QuerySchedParam(int pid, int& policy, int& priorityClass, SCHED_FAILURE& failure) KL_NOTHROW {
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  const int current = sys.sched_getscheduler(pid);
  if (current == -1) {
    failure = SCHED_FAILURE{SCHED_FAILED_TYPE, errno, 0};
    return false;
  }
  sched_param param;
  if (sys.sched_getparam(pid, &param) == -1) {
    failure = SCHED_FAILURE{SCHED_FAILED_INFO, errno, current};
    return false;
  }
  const PriorityRange range = QueryRange(current);
  // policy is written before the range check, so it is set even when that check fails.
  policy = current;
  // Other policies give class 3 without looking at the range or the priority.
  if (!IsRealtime(current)) {
    priorityClass = kNormalClass;
    return true;
  }
  if (!range.ok()) {
    failure = SCHED_FAILURE{SCHED_FAILED_GET_RANGE, range.err, current};
    return false;
  }
  // The thresholds count from 0, not from the range's minimum.
  const int p = param.sched_priority;
  const int step = range.step();
  int found = 0;
  if (p == range.max) {
    found = 6;
  } else {
    for (int k = 5; k >= 1; --k) {
      if (p >= k * step) {
        found = k;
        break;
      }
    }
  }
  priorityClass = found;
  return true;
}

bool ApplySchedParam(int pid, int policy, int priorityClass, SCHED_FAILURE& failure) KL_NOTHROW {
  const PriorityRange range = QueryRange(policy);
  sched_param param;
  param.sched_priority = 0;
  if (IsRealtime(policy)) {
    if (!range.ok()) {
      failure = SCHED_FAILURE{SCHED_FAILED_SET_RANGE, range.err, policy};
      return false;
    }
    // A class outside 0-6 goes in unchanged and the system judges the result;
    // one beyond int is passed as the nearest int, which it refuses as well.
    long long priority = priorityClass == 6
                             ? range.max
                             : range.min + static_cast<long long>(priorityClass) * range.step();
    if (priority > INT_MAX) priority = INT_MAX;
    if (priority < INT_MIN) priority = INT_MIN;
    param.sched_priority = static_cast<int>(priority);
  }
  if (GetProcessPosixCalls().sched_setscheduler(pid, policy, &param) == -1) {
    failure = SCHED_FAILURE{SCHED_FAILED_SET, errno, policy};
    return false;
  }
  return true;
}

// Query stages give code 9 and set stages 10; each message carries the pid, the policy and the
// errno phrase that apply, and the read-range one has no pid.
procExp SchedFailureExp(int pid, const SCHED_FAILURE& failure) {
  switch (failure.stage) {
    case SCHED_FAILED_TYPE:
      return procExp(CErrMsg("GetSchedParam", "failed retrive process' sched type")
                         .Field("process id", pid)
                         .SysError(failure.err, kQueryPhrases)
                         .Text(),
                     9);
    case SCHED_FAILED_INFO:
      return procExp(CErrMsg("GetSchedParam", "failed retrive process' sched info")
                         .Field("process id", pid)
                         .Field("sched type", failure.policy)
                         .SysError(failure.err, kQueryPhrases)
                         .Text(),
                     9);
    case SCHED_FAILED_GET_RANGE:
      return procExp(CErrMsg("GetSchedParam", "failed retrive sched's pri range")
                         .Field("sched type", failure.policy)
                         .SysError(failure.err, kRangePhrases)
                         .Text(),
                     9);
    case SCHED_FAILED_SET_RANGE:
      return procExp(CErrMsg("SetSchedParam", "failed retrive sched's pri range")
                         .Field("process id", pid)
                         .Field("sched type", failure.policy)
                         .SysError(failure.err, kRangePhrases)
                         .Text(),
                     10);
    // SCHED_FAILED_SET and any stage not listed get the set message.
    default:
      return procExp(CErrMsg("SetSchedParam", "failed set process' sched param")
                         .Field("process id", pid)
                         .Field("sched type", failure.policy)
                         .SysError(failure.err, kSetPhrases)
                         .Text(),
                     10);
  }
}

int NiceOfClass(int priorityClass) KL_NOTHROW {
  // Class 3 is nice 0; higher classes lower the nice value down to -20 at class 6, lower ones
  // raise it up to 20 at class 0.
  static const int kNice[] = {20, 10, 5, 0, -5, -10, -20};
  return priorityClass >= 0 && priorityClass <= 6 ? kNice[priorityClass] : 0;
}

}  // namespace internal

namespace {

// Throws the procExp of a failed scheduling step, with its errno.
[[noreturn]] void ThrowSchedFailure(int pid, const internal::SCHED_FAILURE& failure) {
  // The message and code of SchedFailureExp go to ThrowError along with the errno.
  const procExp e = internal::SchedFailureExp(pid, failure);
  ThrowError<procExp>(e.message, failure.err, e.code);
}

// What the scheduling calls give for a process that no longer exists: a
// registered child that has ended is never asked about (its id may be
// another process's by now).
[[noreturn]] void ThrowEndedChild(int pid) {
  // Reported as sched_getscheduler failing with ESRCH, the message a missing process gives, code
  // 9.
  ThrowSchedFailure(pid, internal::SCHED_FAILURE{internal::SCHED_FAILED_TYPE, ESRCH, 0});
}

}  // namespace

void GetSchedParam(int pid, int& policy, int& priorityClass) KL_THROWS(procExp) {
  internal::SCHED_FAILURE failure;
  // On failure policy and priorityClass may already be partly written.
  if (!internal::QuerySchedParam(pid, policy, priorityClass, failure)) {
    ThrowSchedFailure(pid, failure);
  }
}

void SetSchedParam(int pid, int policy, int priorityClass) KL_THROWS(procExp) {
  internal::SCHED_FAILURE failure;
  if (!internal::ApplySchedParam(pid, policy, priorityClass, failure)) {
    ThrowSchedFailure(pid, failure);
  }
}

// Keeps the current policy, applies the class under it, then sets the matching nice value; all
// steps run inside one ActOnProcess, so the id names the same child throughout.
void CProcess::SetPriority(int priorityClass) KL_THROWS(procExp) {
  internal::ActOnProcess(
      __Storage("SetPriority"),
      [&](int pid) {
        int policy = 0;
        int current = 0;
        // Only the policy is carried over; the current class is not used.
        GetSchedParam(pid, policy, current);
        SetSchedParam(pid, policy, priorityClass);
        // A refused change (raising priority without the privilege) is not reported.
        GetProcessPosixCalls().setpriority(PRIO_PROCESS, pid,
                                           internal::NiceOfClass(priorityClass));
      },
      ThrowEndedChild);
}

int CProcess::GetPriority() const KL_THROWS(procExp) {
  return internal::ActOnProcess(
      __Storage("GetPriority"),
      [](int pid) {
        int policy = 0;
        int priorityClass = 0;
        GetSchedParam(pid, policy, priorityClass);
        // Non-realtime policies always come back as class 3, so only they are classed by their
        // nice value; a realtime class is final.
        if (priorityClass != kNormalClass || IsRealtime(policy)) return priorityClass;
        // -1 is a valid nice value: only errno tells a failure apart.
        errno = 0;
        const int nice = GetProcessPosixCalls().getpriority(PRIO_PROCESS, pid);
        // A failing getpriority leaves class 3 rather than throwing.
        if (nice == -1 && errno != 0) return kNormalClass;
        return ClassOfNice(nice);
      },
      [](int pid) -> int { ThrowEndedChild(pid); });
}

void CProcess::SetSchdPolicy(int policy) KL_THROWS(procExp) {
  internal::ActOnProcess(
      __Storage("SetSchdPolicy"),
      [&](int pid) {
        int current = 0;
        int priorityClass = 0;
        // The class is kept across the change: going from a non-realtime policy to one with range
        // 1-99 gives class 3, priority 1 + 3 * 16 = 49.
        GetSchedParam(pid, current, priorityClass);
        SetSchedParam(pid, policy, priorityClass);
      },
      ThrowEndedChild);
}

int CProcess::GetSchdPolicy() const KL_THROWS(procExp) {
  return internal::ActOnProcess(
      __Storage("GetSchdPolicy"),
      [](int pid) {
        int policy = 0;
        int priorityClass = 0;
        GetSchedParam(pid, policy, priorityClass);
        return policy;
      },
      [](int pid) -> int { ThrowEndedChild(pid); });
}

// Only the handle is checked; the flag has no effect.
void CProcess::SetDynamicBoost(bool) KL_THROWS(procExp) { __Pid("SetDynamicBoost"); }

bool CProcess::GetDynamicBoost() const KL_THROWS(procExp) {
  __Pid("GetDynamicBoost");
  return true;
}

void CProcess::GetCpuAffinity(CCpuMask& processMask, CCpuMask& systemMask) const
    KL_THROWS(procExp) {
  __Pid("GetCpuAffinity");
  // One bit per processor GetCpuCount reports, up to CCpuMask::BITS; the process mask is given the
  // same bits, not read from the system.
  const uint32_t count = GetCpuCount();
  systemMask.ClearAll();
  for (uint32_t n = 0; n < count && n < CCpuMask::BITS; ++n) systemMask.Set(n);
  processMask = systemMask;
}

void CProcess::SetCpuAffinity(CCpuMask& mask, bool fit) KL_THROWS(procExp) {
  __Pid("SetCpuAffinity");
  // Without fit the mask is left as given.
  if (!fit) return;
  CCpuMask processMask;
  CCpuMask systemMask;
  GetCpuAffinity(processMask, systemMask);
  // An empty mask becomes every listed processor, otherwise processors outside the system mask are
  // dropped; only mask changes, nothing is passed to the system.
  if (mask.IsEmpty()) {
    mask = systemMask;
  } else {
    mask &= systemMask;
  }
}

}  // namespace Kelu
