#include "platform/futex.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kelu {

// Without FUTEX_PRIVATE_FLAG the kernel keys the word by its page, so the
// same word mapped at other addresses in other processes is the same futex.

int FutexWait(const uint32_t* word, uint32_t expected, const struct timespec* deadline) {
  // A cancellation request ends the sleep as it ends a condition wait: the
  // thread is cancellable at once for the length of the system call alone.
  int type;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  const long result = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME,
                                expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  const int err = result == 0 ? 0 : errno;
  pthread_setcanceltype(type, &type);
  return err;
}

int FutexWakeAll(uint32_t* word) KL_NOTHROW {
  const long result = ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return result >= 0 ? 0 : errno;
}

int FutexWakeOne(uint32_t* word) KL_NOTHROW {
  const long result = ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  return result >= 0 ? 0 : errno;
}

int FutexWaitPrivate(const uint32_t* word, uint32_t expected) KL_NOTHROW {
  const long result =
      ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  return result == 0 ? 0 : errno;
}

int FutexWakePrivate(uint32_t* word, int count) KL_NOTHROW {
  const long result = ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  return result >= 0 ? 0 : errno;
}

}  // namespace Kelu
