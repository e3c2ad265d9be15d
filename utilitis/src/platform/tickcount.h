// The millisecond tick counter: a process-wide 64-bit count of milliseconds
// that never decreases, made from the boot-time clock, and the uptime read
// from it. Thread-safety: GetTickCount and GetUptime may be called from any
// thread (the counter is advanced by compare-and-swap, with no lock a forked
// child could find held by a thread it lacks); a counter passed to
// UpdateTickCounter is the caller's to guard.
#ifndef KELU_PLATFORM_TICKCOUNT_H_
#define KELU_PLATFORM_TICKCOUNT_H_

#include <stdint.h>

#include "string/throws.h"

namespace Kelu {

// Milliseconds of the process-wide tick counter: its low 32 bits follow the
// clock's milliseconds, its high 32 bits count how often they wrapped. Two
// readings less than about 49.7 days apart differ by the elapsed time.
uint64_t GetTickCount() KL_NOTHROW;

// Advances a counter of the caller's the same way, without a lock, and
// returns its new value.
uint64_t UpdateTickCounter(uint64_t& counter) KL_NOTHROW;

// The system's clock-tick rate (sysconf(_SC_CLK_TCK)), read once and cached.
int64_t GetClockTickRate() KL_NOTHROW;

// The uptime in microseconds: GetTickCount() * 1000.
int64_t GetUptime() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_TICKCOUNT_H_
