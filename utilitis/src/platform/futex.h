// A 32-bit word that threads of several processes can sleep on: the host's
// futex, in the form that works on memory shared between processes. The
// kernel keeps no trace of a sleeper that dies, so a word outlives any of its
// processes. Thread-safety: any thread may call both on any word.
#ifndef KELU_PLATFORM_FUTEX_H_
#define KELU_PLATFORM_FUTEX_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "string/throws.h"

namespace Kelu {

// Sleeps while *word holds expected, until a wake on the word or the absolute
// deadline on the real-time clock (null: no limit). Returns 0 when woken
// (possibly without cause), EAGAIN when the word no longer held expected,
// ETIMEDOUT, EINTR, or EINVAL for a deadline the system rejects. A
// cancellation point, as a condition wait is.
// Requires: word aligned to 4 bytes.
// Declares no exception list, so the forced unwinding of a cancelled thread
// passes through it.
int FutexWait(const uint32_t* word, uint32_t expected, const struct timespec* deadline);

// Now plus ns nanoseconds (below a second) on the real-time clock: a deadline
// for FutexWait.
inline struct timespec FutexDeadlineAfterNs(long ns) KL_NOTHROW {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += ns;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  return deadline;
}

// Wakes every thread of every process that sleeps on the word. Returns 0 or
// the system's error number.
int FutexWakeAll(uint32_t* word) KL_NOTHROW;
// Wakes one of them.
int FutexWakeOne(uint32_t* word) KL_NOTHROW;

// The same for a word of this process alone, which the kernel finds by its
// address without looking up the page: a sleep without deadline that is no
// cancellation point (returns 0 when woken, possibly without cause, EAGAIN
// or EINTR), and a wake of up to count sleepers.
int FutexWaitPrivate(const uint32_t* word, uint32_t expected) KL_NOTHROW;
int FutexWakePrivate(uint32_t* word, int count) KL_NOTHROW;

// The word a thread that waits for a POSIX mutex sleeps on: the C library
// keeps it at the start of the mutex.
inline uint32_t* MutexFutexWord(pthread_mutex_t* mutex) KL_NOTHROW {
  return reinterpret_cast<uint32_t*>(&mutex->__data.__lock);
}

// The kernel id of the thread that holds a POSIX mutex (0 when free), which
// the C library keeps in the mutex. Read without the lock: a glimpse.
inline pid_t MutexOwnerId(const pthread_mutex_t* mutex) KL_NOTHROW {
  return reinterpret_cast<const std::atomic<int>*>(&mutex->__data.__owner)
      ->load(std::memory_order_relaxed);
}

}  // namespace Kelu

#endif  // KELU_PLATFORM_FUTEX_H_
