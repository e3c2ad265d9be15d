// Thin wrappers of the clock and zone calls behind the time module. Every
// wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and must
// restore it afterwards). Swap entries only while no other thread uses the
// component.
#ifndef KELU_TIME_POSIX_TIME_H_
#define KELU_TIME_POSIX_TIME_H_

#include <sys/time.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the time component.
struct TimePosixCalls {
  int (*gettimeofday)(struct timeval* now, void* zone);
  int (*settimeofday)(const struct timeval* now, const struct timezone* zone);
  void (*tzset)();
  time_t (*time)(time_t* now);
  struct tm* (*localtime_r)(const time_t* t, struct tm* out);
};

// The table the wrappers below call through; tests swap its entries.
TimePosixCalls& GetTimePosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it.
int PosixGetTimeOfDay(struct timeval* now) KL_NOTHROW;
int PosixSetTimeOfDay(const struct timeval* now) KL_NOTHROW;
void PosixTzSet() KL_NOTHROW;
time_t PosixTime(time_t* now) KL_NOTHROW;
struct tm* PosixLocalTime(const time_t* t, struct tm* out) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_TIME_POSIX_TIME_H_
