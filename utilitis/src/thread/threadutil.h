// Free functions for the calling thread and the machine: identity, sleeping,
// yielding, processor counts, and the two module-wide settings the thread
// class reads (the exception hook and the default stack size).
// Thread-safety: every function may be called from any thread at any time;
// none takes a lock and none throws.
#ifndef KELU_THREAD_THREADUTIL_H_
#define KELU_THREAD_THREADUTIL_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// Called by the thread entry routine when a thread body ends with an
// exception that its thread object declined, inside the handler of that
// exception, with the thread's cancellation held off (a request made inside
// acts once the handler is left). A failure escaping it ends the process.
typedef void (*ThreadExceptionHook)();

// Installs hook (null removes it) and returns the one it replaces.
ThreadExceptionHook SetThreadExceptionHook(ThreadExceptionHook hook) KL_NOTHROW;
// The hook currently installed, or null.
ThreadExceptionHook GetThreadExceptionHook() KL_NOTHROW;

// Sets the stack size of threads created later without one (0: the platform default).
void SetDefaultThreadStackSize(size_t bytes) KL_NOTHROW;
// The default stack size of new threads; 0 means the platform default.
size_t GetDefaultThreadStackSize() KL_NOTHROW;

// The calling thread's handle; compare handles only for equality.
pthread_t GetCurrentThreadId() KL_NOTHROW;

// The sleeps throw nothing of their own; they are cancellation points and
// declare no exception list, so a cancelled thread unwinds through them.

// Sleeps ms milliseconds; a handled signal does not shorten the sleep. False
// when the sleep failed for another reason (the time slept is lost).
bool Sleep(uint32_t ms);
// Sleeps for the span, as above; false at once for a span nanosleep refuses
// (a negative one).
bool Sleep(const CTimeSpan& span);

// Gives the processor away for the shortest time the system allows; always true.
bool ShortSleep();

// Gives up the processor; the result of sched_yield (0, or -1 on failure).
int YieldThread() KL_NOTHROW;

// The number of configured processors, at least 1.
uint32_t GetCpuCount() KL_NOTHROW;

// The number of processors, preferring those currently online, at least 1.
uint32_t GetOnlineCpuCount() KL_NOTHROW;

// The calling thread's creation time and kernel and user times, where the
// platform keeps none: each output that is not null receives a fixed value,
// 1900-01-01 00:00:00 local time and two zero spans.
void GetCurrentThreadTimes(CTime* creation, CTimeSpan* kernel, CTimeSpan* user) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_THREAD_THREADUTIL_H_
