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

// Locks (F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) byte for the descriptor's
// open file, without waiting: 0 or the error number (EAGAIN or EACCES where
// another open file holds a conflicting lock).
int LockByte(int fd, off_t byte, short type) KL_NOTHROW;
// Locks byte as LockByte does, waiting for as long as another open file holds
// a conflicting lock, in the system's queue (F_OFD_SETLKW): 0 or the error
// number. held is the lock the open file holds on byte before (F_UNLCK, or
// F_RDLCK where F_WRLCK is asked). Where it waits, a cancellation point, as
// the C library's wait is; a request that acts once the system granted the
// lock unwinds with byte as held (let go, or made shared again: never a
// moment without it). A lock free at once is taken without one; with the
// caller's cancellation held off, the same wait, never cut. *waited tells
// whether the call that answered was the wait (F_OFD_SETLKW) rather than the
// first attempt (F_OFD_SETLK), for naming it.
int AwaitByteLock(int fd, off_t byte, short type, short held, bool* waited) KL_CANCELS;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_OBJECTLOCK_H_
