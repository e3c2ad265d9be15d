/*
 * Keeps the two process-wide thread settings in atomics and wraps the POSIX sleep, yield and
 * processor-count calls. Both Sleep overloads build a timespec and share one loop that restarts
 * nanosleep when a signal interrupts it.
 */
#include "thread/threadutil.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/errhnd.h"
#include "platform/platforminfo.h"
#include "thread/posix_thread.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// Zero at load, so the settings are valid before any static initialiser runs.
std::atomic<ThreadExceptionHook> threadExceptionHook(nullptr);
std::atomic<size_t> defaultThreadStackSize(0);

// Sleeps for the whole request, resuming after signals with the time left.
bool SleepFor(struct timespec request) {
  // nanosleep writes the time still left into its second argument, which is request itself, so the
  // next pass waits only for the remainder.
  while (PosixNanoSleep(&request, &request) != 0) {
    // Any other error, such as EINVAL for a negative or out-of-range timespec, ends the sleep with
    // false.
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

ThreadExceptionHook SetThreadExceptionHook(ThreadExceptionHook hook) KL_NOTHROW {
  return threadExceptionHook.exchange(hook);
}

ThreadExceptionHook GetThreadExceptionHook() KL_NOTHROW {
  return threadExceptionHook.load(std::memory_order_relaxed);
}

void SetDefaultThreadStackSize(size_t bytes) KL_NOTHROW { defaultThreadStackSize.exchange(bytes); }

size_t GetDefaultThreadStackSize() KL_NOTHROW {
  return defaultThreadStackSize.load(std::memory_order_relaxed);
}

pthread_t GetCurrentThreadId() KL_NOTHROW { return pthread_self(); }

bool Sleep(uint32_t ms) {
  struct timespec request;
  request.tv_sec = ms / 1000;
  // For example, 2500 ms becomes 2 s and 500000000 ns, so tv_nsec stays below one second.
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return SleepFor(request);
}

bool Sleep(const CTimeSpan& span) {
  struct timespec request;
  span.ToTimespec(request);
  return SleepFor(request);
}

bool ShortSleep() {
  struct timespec request = {0, 1};
  // The result is not checked, so an interrupted sleep still returns true.
  PosixNanoSleep(&request, &request);
  return true;
}

int YieldThread() KL_NOTHROW { return PosixSchedYield(); }

uint32_t GetCpuCount() KL_NOTHROW { return CountProcessors(false); }

uint32_t GetOnlineCpuCount() KL_NOTHROW { return CountProcessors(true); }

void GetCurrentThreadTimes(CTime* creation, CTimeSpan* kernel, CTimeSpan* user) KL_NOTHROW {
  // Month 1 is in range, so Set cannot throw here.
  if (creation != nullptr) creation->Set(1900, 1, 1, 0, 0, 0, 0, CTime::LOCAL_TZ);
  if (kernel != nullptr) *kernel = CTimeSpan::ZERO;
  if (user != nullptr) *user = CTimeSpan::ZERO;
}

}  // namespace Kelu
