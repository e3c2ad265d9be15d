// The wait of a named mutex (a robust POSIX mutex shared between processes)
// for the thread or process that holds it, in a form a cancellation ends:
// the waiter sleeps on the mutex's lock word itself, as the C library's own
// lock does (whose wait is no cancellation point), and takes the mutex by a
// try once it is woken. The holder's unlock wakes a sleeper when the word
// carries the mark of one; the system does so when the holder dies. The
// count of lockers that may sleep lets the named mutex's unlock wake one as
// well, for the waiter that took the mutex by a try, and so the mark off the
// word, while others sleep.
#ifndef KELU_SYNC_INTERNAL_ROBUSTWAIT_H_
#define KELU_SYNC_INTERNAL_ROBUSTWAIT_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// Takes the mutex for the calling thread once its holder lets go of it or
// dies, or gives up at the deadline on the real-time clock (null: none); the
// caller counts in *sleepers while it may sleep. 0, EOWNERDEAD (taken from a
// holder that died: the caller mends it), ETIMEDOUT, or the error of the try
// or of the sleep (EINVAL for a deadline the system rejects). A cancellation
// point while it sleeps: the thread unwinds holding nothing and no longer
// counted, and passes on a wake it may have taken with it.
int WaitForRobustMutex(pthread_mutex_t* mutex, uint32_t* sleepers,
                       const struct timespec* deadline) KL_CANCELS;

// The system hands a robust mutex on as its holder's thread ends, before the
// holder's process has closed its files (the system lets go of the memory of
// a process before its files): so a lock that took the mutex over at once
// could find what the dead holder held still held. These wait for that
// process (process, its id; 0: none known) to end, while it is ending
// (platform/procident.h: all its threads on their way out); a holder whose
// process runs on (its thread alone ended), this process itself, or one
// that cannot be looked at, is not waited for. 0, or ETIMEDOUT at deadline
// (null: none). A cancellation point.
int AwaitDeadHolder(uint32_t process, const struct timespec* deadline) KL_CANCELS;
// The same without waiting: whether that process is still ending.
bool DeadHolderEnding(uint32_t process) KL_NOTHROW;

// The count of the sleepers word (the bits that are not a named mutex's own
// marks).
const uint32_t kSleeperCount = 0x7FFFFFFFu;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_ROBUSTWAIT_H_
