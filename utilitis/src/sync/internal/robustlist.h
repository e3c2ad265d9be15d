// Whether the calling thread holds a robust mutex that lies in a range of
// memory: the system keeps, for each thread, the list of the robust mutexes
// it holds, and walks it when the thread ends to hand each on to its next
// locker; so a range that holds one must stay mapped while the thread holds
// it, or the thread's later locks and unlocks of other robust mutexes, and
// the system's walk, meet memory that is gone.
#ifndef KELU_SYNC_INTERNAL_ROBUSTLIST_H_
#define KELU_SYNC_INTERNAL_ROBUSTLIST_H_

#include <stddef.h>

#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// 1 when a robust mutex on the calling thread's list lies in the size bytes
// from begin, 0 when none does, minus the error number when the list cannot
// be had (a sandbox that refuses get_robust_list).
int RobustListReaches(const void* begin, size_t size) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_ROBUSTLIST_H_
