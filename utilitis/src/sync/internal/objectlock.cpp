#include "sync/internal/objectlock.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

struct flock ByteRecord(off_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

int LockByte(int fd, off_t byte, short type) KL_NOTHROW {
  int result;
  do {
    struct flock lock = ByteRecord(byte, type);
    result = PosixFcntlLock(fd, F_OFD_SETLK, &lock);
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int AwaitByteLock(int fd, off_t byte, short type, short held) KL_CANCELS {
  const int tried = LockByte(fd, byte, type);
  if (tried != EAGAIN && tried != EACCES) return tried;
  int result;
  try {
    do {
      struct flock lock = ByteRecord(byte, type);
      result = PosixFcntlLockWait(fd, &lock);
    } while (result == -1 && errno == EINTR);
  } catch (...) {
    // Cancelled, perhaps once the system granted the lock: the byte goes
    // back to what the open file held (an unlock or a change to shared,
    // which never waits), whichever it was.
    LockByte(fd, byte, held);
    throw;
  }
  return result == 0 ? 0 : errno;
}

}  // namespace sync_internal
}  // namespace Kelu
