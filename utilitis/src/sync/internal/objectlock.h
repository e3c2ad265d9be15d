// The locks the named objects take on a shared-memory object: open-file-
// description locks of single bytes, which the system lets go of when the
// last descriptor of their holder closes, also when it is killed, and which
// conflict between two descriptors of one process as between processes.
#ifndef KELU_SYNC_INTERNAL_OBJECTLOCK_H_
#define KELU_SYNC_INTERNAL_OBJECTLOCK_H_

#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// The byte whose shared locks are the uses of a named object (CNameUse).
const off_t kUseByte = 0;
// The byte whose exclusive lock is held while the object's size is looked at
// and changed.
const off_t kSizeByte = 1;

// Locks (F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) byte for the descriptor's
// open file; waits for a conflicting lock when wait. 0 or the error number.
int LockByte(int fd, off_t byte, short type, bool wait) KL_NOTHROW;

// Grows the object open at fd to size bytes when it is smaller, and never
// shrinks it: the size is looked at and changed under the size lock, so of
// two users sizing it at once the bigger size stands. 0 or the error number
// of the sizing (a descriptor open for reading only cannot size it).
int GrowObjectTo(int fd, off_t size) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_OBJECTLOCK_H_
