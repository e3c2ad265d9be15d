/*
 * Sleeps one pause, then doubles it, capped at kMaxUs, for the next call.
 */
#include "platform/retrypause.h"

#include <time.h>

#include "platform/posix_platform.h"

namespace Kelu {

void CRetryPause::Sleep() KL_CANCELS {
  const struct timespec length = {us_ / 1000000, (us_ % 1000000) * 1000};
  PosixPause(length);
  // Example: 25600 us doubles to 51200, which is capped to 32000.
  us_ = us_ * 2 < kMaxUs ? us_ * 2 : kMaxUs;
}

}  // namespace Kelu
