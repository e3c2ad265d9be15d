#include "platform/retrypause.h"

#include "platform/posix_platform.h"

namespace Kelu {

void CRetryPause::Sleep() KL_CANCELS {
  PosixPause(ms_);
  if (ms_ < kMaxMs) ms_ *= 2;
}

}  // namespace Kelu
