#include "sync/internal/objectlock.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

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

}  // namespace sync_internal
}  // namespace Kelu
