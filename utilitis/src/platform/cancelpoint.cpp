#include "platform/cancelpoint.h"

#include <errno.h>
#include <pthread.h>

namespace Kelu {

// Kept apart and without cleanups, so the instructions an asynchronous
// cancellation may interrupt (from the switch of the type to its return) are
// this function's and call's alone, which the unwinding passes through.
__attribute__((noinline)) int AsCancellationPoint(int (*call)(int, int), int first, int second) {
  int type;
  // Acts at once on a request already made, before the call; does nothing
  // where cancellation is held off.
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  const int result = call(first, second);
  const int err = errno;
  pthread_setcanceltype(type, &type);
  errno = err;
  return result;
}

}  // namespace Kelu
