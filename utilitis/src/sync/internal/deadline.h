// The absolute deadline of the synchronisation classes' millisecond waits.
#ifndef KELU_SYNC_INTERNAL_DEADLINE_H_
#define KELU_SYNC_INTERNAL_DEADLINE_H_

#include <stdint.h>
#include <time.h>

#include "string/throws.h"
#include "time/time.h"

namespace Kelu {
namespace sync_internal {

// Now plus ms milliseconds on the real-time clock, split into seconds and
// nanoseconds once, after the addition.
inline struct timespec DeadlineAfter(uint32_t ms) KL_NOTHROW {
  const CTime deadline(CTime::Now().GetValue() + int64_t{ms} * US_PER_MILLISECOND);
  struct timespec until;
  until.tv_sec = deadline.GetValue() / US_PER_SECOND;
  until.tv_nsec = static_cast<long>(deadline.GetMicrosecond()) * 1000;
  return until;
}

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_DEADLINE_H_
