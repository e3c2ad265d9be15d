// Thin wrappers of the system calls used by the thread module. Every wrapper
// calls the system through the component's table of function pointers, so a
// test can put a failing double in place of one entry (and must restore it
// afterwards). Swap entries only while no other thread uses the component.
#ifndef KELU_THREAD_POSIX_THREAD_H_
#define KELU_THREAD_POSIX_THREAD_H_

#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the thread module.
struct ThreadPosixCalls {
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
  int (*sched_yield)();
};

// The table the wrappers below call through; tests swap its entries.
ThreadPosixCalls& GetThreadPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it.
// nanosleep is a cancellation point: its wrapper declares no exception list,
// so the forced unwinding of a cancelled thread passes through it.
int PosixNanoSleep(const struct timespec* request, struct timespec* remaining);
int PosixSchedYield() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_THREAD_POSIX_THREAD_H_
