// CRetryPause: the pauses between attempts at something that cannot be
// waited for where a cancellation may act (a lock another process holds, the
// open of a FIFO with no reader): each attempt is made without waiting, and
// between them the thread sleeps 50 us, doubling to kMaxUs, a cancellation
// point where it holds nothing of the attempt. The first pauses are short, as
// most holders let go within microseconds (another process beginning its use
// of a named object); the longest bounds the wake-ups of a long wait.
// Thread-safety: an object is one thread's.
//
//   CRetryPause pause;
//   while (TryTake() == EWOULDBLOCK) pause.Sleep();
#ifndef KELU_PLATFORM_RETRYPAUSE_H_
#define KELU_PLATFORM_RETRYPAUSE_H_

#include "string/throws.h"

namespace Kelu {

class CRetryPause {
 public:
  static const long kFirstUs = 50;
  static const long kMaxUs = 32000;
  // Sleeps the next pause. A cancellation point.
  void Sleep() KL_CANCELS;

 private:
  long us_ = kFirstUs;
};

}  // namespace Kelu

#endif  // KELU_PLATFORM_RETRYPAUSE_H_
