#include "thread/posix_thread.h"

#include <sched.h>

namespace Kelu {

ThreadPosixCalls& GetThreadPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static ThreadPosixCalls calls = {::nanosleep, ::sched_yield};
  return calls;
}

int PosixNanoSleep(const struct timespec* request, struct timespec* remaining) {
  return GetThreadPosixCalls().nanosleep(request, remaining);
}

int PosixSchedYield() KL_NOTHROW { return GetThreadPosixCalls().sched_yield(); }

}  // namespace Kelu
