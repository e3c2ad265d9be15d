// CRetryPause: the pauses between attempts at something that cannot be
// waited for where a cancellation may act (a lock another process holds, the
// open of a FIFO with no reader): each attempt is made without waiting, and
// between them the thread sleeps 1 ms, doubling to kMaxMs, a cancellation
// point where it holds nothing of the attempt.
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
  static const int kMaxMs = 32;
  // Sleeps the next pause. A cancellation point.
  void Sleep() KL_CANCELS;

 private:
  int ms_ = 1;
};

}  // namespace Kelu

#endif  // KELU_PLATFORM_RETRYPAUSE_H_
