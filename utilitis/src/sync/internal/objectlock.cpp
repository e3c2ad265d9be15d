#include "sync/internal/objectlock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// Whether the object open at fd has size bytes at least; false also when it
// cannot be looked at (the sizing then reports what fails).
bool HasSize(int fd, off_t size) {
  struct stat status;
  return PosixShmFStat(fd, &status) == 0 && status.st_size >= size;
}

}  // namespace

int LockByte(int fd, off_t byte, short type, bool wait) KL_NOTHROW {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int result;
  do {
    result = PosixFcntlLock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int GrowObjectTo(int fd, off_t size) KL_NOTHROW {
  if (size <= 0 || HasSize(fd, size)) return 0;
  // A descriptor open for reading only cannot take the lock (EBADF); it
  // cannot size the object either, and the sizing says so.
  const int lockErr = LockByte(fd, kSizeByte, F_WRLCK, true);
  if (lockErr != 0 && lockErr != EBADF) return lockErr;
  int err = 0;
  if (!HasSize(fd, size)) {
    int result;
    do {
      result = PosixShmTruncate(fd, size);
    } while (result == -1 && errno == EINTR);
    if (result != 0) err = errno;
  }
  if (lockErr == 0) LockByte(fd, kSizeByte, F_UNLCK, false);
  return err;
}

}  // namespace sync_internal
}  // namespace Kelu
