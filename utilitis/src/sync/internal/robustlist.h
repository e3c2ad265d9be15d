// The calling thread's list of the robust mutexes it holds: the system keeps
// it in the thread's own memory and walks it when the thread ends, to hand
// each mutex on to its next locker; the C library links and unlinks the
// mutexes there (through their neighbours) at every robust lock and unlock of
// the thread. So memory that holds a mutex on the list must stay mapped until
// the list no longer reaches it.
#ifndef KELU_SYNC_INTERNAL_ROBUSTLIST_H_
#define KELU_SYNC_INTERNAL_ROBUSTLIST_H_

#include <stddef.h>

#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// 1 when a mutex on the calling thread's list (or the one the C library is
// linking or unlinking) lies in the size bytes from begin, 0 when none does;
// minus the error number when the list cannot be had (-ELOOP: longer than
// the system itself walks). The list's head is asked of the system, or, where
// a sandbox refuses get_robust_list, found through a robust mutex of the
// thread's own that the C library links at its front.
int RobustListReaches(const void* begin, size_t size) KL_NOTHROW;

// For the thread's end only, when nothing of the thread locks or unlocks a
// mutex in the range any more: takes the mutexes of the thread's list that
// lie in the range off the list and hands each on as the system would at the
// thread's end a moment later (its next locker, a sleeper woken, is told its
// holder died). Mutexes with priority inheritance stay (the system alone
// hands them on). Returns what RobustListReaches returns afterwards.
int HandOnRobustMutexesIn(const void* begin, size_t size) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_ROBUSTLIST_H_
