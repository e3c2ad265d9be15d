#include "sync/internal/objectlock.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "platform/retrypause.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

int SetByteLock(int fd, int command, off_t byte, short type) KL_NOTHROW {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int result;
  do {
    result = PosixFcntlLock(fd, command, &lock);
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

int LockByte(int fd, off_t byte, short type) KL_NOTHROW {
  return SetByteLock(fd, F_OFD_SETLK, byte, type);
}

// The system's wait (F_OFD_SETLKW) is no place for a cancellation: one
// landing as the lock is granted would unwind with the byte locked and its
// open file kept by nobody. A thread that may be cancelled tries without
// waiting and pauses between the tries; one whose cancellation is held off
// (no request can act) keeps the system's queue.
int AwaitByteLock(int fd, off_t byte, short type) KL_CANCELS {
  if (CancellationHeldOff()) return SetByteLock(fd, F_OFD_SETLKW, byte, type);
  CRetryPause pause;
  for (;;) {
    const int err = SetByteLock(fd, F_OFD_SETLK, byte, type);
    if (err != EAGAIN && err != EACCES) return err;
    pause.Sleep();
  }
}

}  // namespace sync_internal
}  // namespace Kelu
