#include "time/posix_time.h"

namespace Kelu {

namespace {

// glibc declares gettimeofday's second parameter as a pointer to its own
// timezone type (or void*, by version); one signature serves every host.
int HostGetTimeOfDay(struct timeval* now, void*) { return ::gettimeofday(now, nullptr); }

int HostSetTimeOfDay(const struct timeval* now, const struct timezone* zone) {
  return ::settimeofday(now, zone);
}

void HostTzSet() { ::tzset(); }

}  // namespace

TimePosixCalls& GetTimePosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static TimePosixCalls calls = {HostGetTimeOfDay, HostSetTimeOfDay, HostTzSet, ::time,
                                 ::localtime_r};
  return calls;
}

int PosixGetTimeOfDay(struct timeval* now) KL_NOTHROW {
  return GetTimePosixCalls().gettimeofday(now, nullptr);
}

int PosixSetTimeOfDay(const struct timeval* now) KL_NOTHROW {
  return GetTimePosixCalls().settimeofday(now, nullptr);
}

void PosixTzSet() KL_NOTHROW { GetTimePosixCalls().tzset(); }

time_t PosixTime(time_t* now) KL_NOTHROW { return GetTimePosixCalls().time(now); }

struct tm* PosixLocalTime(const time_t* t, struct tm* out) KL_NOTHROW {
  return GetTimePosixCalls().localtime_r(t, out);
}

}  // namespace Kelu
