#include "sync/internal/namedblock.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "sync/posix_named.h"
#include "sync/shmem.h"

namespace Kelu {
namespace sync_internal {

namespace {

// The marks of a block its maker made, of a ready block and of one its last
// user tears down; a zero-filled object carries none.
const uint32_t kMade = 0x4B4C4D44;
const uint32_t kReady = 0x4B4C5244;
const uint32_t kGone = 0x4B4C4744;

}  // namespace

// What the named objects reach inside a CShMem: its descriptor, whose object
// the set-up lock locks.
struct ShMemAccess {
  static int Descriptor(const CShMem& shm) KL_NOTHROW { return shm._fd; }
};

int DescriptorOf(const CShMem& shm) KL_NOTHROW { return ShMemAccess::Descriptor(shm); }

int MarkBlockMade(int fd, size_t readyOffset) KL_NOTHROW {
  ssize_t written;
  do {
    written = PosixShmPWrite(fd, &kMade, sizeof(kMade), static_cast<off_t>(readyOffset));
  } while (written == -1 && errno == EINTR);
  if (written == static_cast<ssize_t>(sizeof(kMade))) return 0;
  return written == -1 ? errno : EIO;
}

int HasBlockMark(int fd, size_t readyOffset) KL_NOTHROW {
  uint32_t mark = 0;
  ssize_t got;
  do {
    got = PosixShmPRead(fd, &mark, sizeof(mark), static_cast<off_t>(readyOffset));
  } while (got == -1 && errno == EINTR);
  if (got == -1) return -errno;
  return got == static_cast<ssize_t>(sizeof(mark)) &&
                 (mark == kMade || mark == kReady || mark == kGone)
             ? 1
             : 0;
}

void MarkBlockReady(uint32_t* ready) KL_NOTHROW { __atomic_store_n(ready, kReady, __ATOMIC_RELEASE); }

void MarkBlockGone(uint32_t* ready) KL_NOTHROW { __atomic_store_n(ready, kGone, __ATOMIC_RELEASE); }

bool IsBlockReady(const uint32_t* ready) KL_NOTHROW {
  return __atomic_load_n(ready, __ATOMIC_ACQUIRE) == kReady;
}

uint32_t* ReadyWordOf(const CShMem& shm, size_t size, size_t readyOffset) KL_NOTHROW {
  if (shm.GetSize() < size) return nullptr;
  return reinterpret_cast<uint32_t*>(static_cast<char*>(shm.GetAddress()) + readyOffset);
}

namespace {

// Around a wait for the set-up lock that a cancellation may cut, by an open
// file that did not hold it: unless the wait returned (Returned), leaving the
// scope (the unwinding, perhaps once the system granted the lock) lets go of
// it, as the wait found it (letting go of a lock not held changes nothing).
class CSetUpWaitUndo {
 public:
  explicit CSetUpWaitUndo(int fd) KL_NOTHROW : fd_(fd) {}
  ~CSetUpWaitUndo() {
    if (fd_ != -1) LetGoOfSetUpLock(fd_);
  }
  void Returned() KL_NOTHROW { fd_ = -1; }

  CSetUpWaitUndo(const CSetUpWaitUndo&) = delete;
  CSetUpWaitUndo& operator=(const CSetUpWaitUndo&) = delete;

 private:
  int fd_;
};

}  // namespace

// A lock of the open object (flock), which the system drops with the last
// descriptor of its holder, also when the holder is killed.
int TakeSetUpLock(int fd) KL_CANCELS {
  // Refused, the open file holds no set-up lock (one it held it would have
  // taken again).
  const int tried = TryTakeSetUpLock(fd);
  if (tried != EWOULDBLOCK) return tried;
  int result;
  do {
    CSetUpWaitUndo undo(fd);
    result = PosixFLockWait(fd, LOCK_EX);
    undo.Returned();
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int TryTakeSetUpLock(int fd) KL_NOTHROW {
  int result;
  do {
    result = PosixFLock(fd, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

void LetGoOfSetUpLock(int fd) KL_NOTHROW { PosixFLock(fd, LOCK_UN); }

CBlockSetUpLock::CBlockSetUpLock(int fd) KL_CANCELS : fd_(fd) {
  if (TakeSetUpLock(fd_) != 0) fd_ = -1;
}

CBlockSetUpLock::~CBlockSetUpLock() {
  if (fd_ != -1) LetGoOfSetUpLock(fd_);
}

bool IsBlockFresh(const CShMem& shm, size_t size, const uint32_t* ready) KL_NOTHROW {
  if (__atomic_load_n(ready, __ATOMIC_ACQUIRE) != kMade) return false;
  // An object whose name was removed meanwhile (no link left) is nobody's to
  // set up: whoever comes next by the name finds another one.
  struct stat status;
  return PosixShmFStat(DescriptorOf(shm), &status) == 0 &&
         static_cast<uint64_t>(status.st_size) == size && status.st_nlink > 0;
}

}  // namespace sync_internal
}  // namespace Kelu
