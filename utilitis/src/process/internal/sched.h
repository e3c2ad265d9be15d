// The scheduling steps of the process component without exceptions, for a
// forked child, which may only make async-signal-safe calls: it reports a
// failure as a SCHED_FAILURE and its parent builds the message.
#ifndef KELU_PROCESS_INTERNAL_SCHED_H_
#define KELU_PROCESS_INTERNAL_SCHED_H_

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// Which call failed.
enum SchedStage : int {
  SCHED_FAILED_TYPE = 1,       // sched_getscheduler
  SCHED_FAILED_INFO = 2,       // sched_getparam
  SCHED_FAILED_GET_RANGE = 3,  // the policy's range, while reading
  SCHED_FAILED_SET_RANGE = 4,  // the policy's range, while setting
  SCHED_FAILED_SET = 5,        // sched_setscheduler
};

struct SCHED_FAILURE {
  int stage;
  int err;     // errno of the failed call
  int policy;  // the policy the failed step worked on
};

// GetSchedParam and SetSchedParam without exceptions: false with failure
// filled. Async-signal-safe.
bool QuerySchedParam(int pid, int& policy, int& priorityClass, SCHED_FAILURE& failure) KL_NOTHROW;
bool ApplySchedParam(int pid, int policy, int priorityClass, SCHED_FAILURE& failure) KL_NOTHROW;

// The procExp (9 or 10) that GetSchedParam or SetSchedParam throws for failure.
procExp SchedFailureExp(int pid, const SCHED_FAILURE& failure);

// The nice value of a priority class (0 outside 0-6).
int NiceOfClass(int priorityClass) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_PROCESS_INTERNAL_SCHED_H_
