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

namespace {

// Around a wait for the byte that a cancellation may cut: unless the wait
// returned (Returned), leaving the scope (the unwinding, perhaps once the
// system granted the lock) sets the byte back to what the open file held, an
// unlock or a change to shared, which never waits, whichever it was.
class CByteWaitUndo {
 public:
  CByteWaitUndo(int fd, off_t byte, short held) KL_NOTHROW : fd_(fd), byte_(byte), held_(held) {}
  ~CByteWaitUndo() {
    if (fd_ != -1) LockByte(fd_, byte_, held_);
  }
  void Returned() KL_NOTHROW { fd_ = -1; }

  CByteWaitUndo(const CByteWaitUndo&) = delete;
  CByteWaitUndo& operator=(const CByteWaitUndo&) = delete;

 private:
  int fd_;
  off_t byte_;
  short held_;
};

}  // namespace

int AwaitByteLock(int fd, off_t byte, short type, short held, bool* waited) KL_CANCELS {
  *waited = false;
  const int tried = LockByte(fd, byte, type);
  if (tried != EAGAIN && tried != EACCES) return tried;
  *waited = true;
  int result;
  do {
    struct flock lock = ByteRecord(byte, type);
    CByteWaitUndo undo(fd, byte, held);
    result = PosixFcntlLockWait(fd, &lock);
    undo.Returned();
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace sync_internal
}  // namespace Kelu
