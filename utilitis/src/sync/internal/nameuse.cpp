#include "sync/internal/nameuse.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "sync/internal/namedblock.h"
#include "sync/posix_named.h"
#include "sync/shmem.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// Permission bits of a new object (the umask applies).
const mode_t kMode = 0666;
// How often a use begins again when the object it found was removed, or made
// by another process since it looked.
const int kRounds = 64;

int Open(const stringEx& name, int flags) {
  int fd;
  do {
    fd = PosixShmOpen(name.c_str(), flags, kMode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// Locks (F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) the object's first byte for
// the descriptor's open file; waits for a conflicting lock when wait. 0 or
// the error number.
int LockUse(int fd, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int result;
  do {
    result = PosixFcntlLock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result == -1 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int FLock(int fd, int operation) {
  int result;
  do {
    result = PosixFLock(fd, operation);
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace

CNameUse::CNameUse(const stringEx& name, const stringEx& companion, RemoveName removeCompanion,
                   bool create, size_t size, const INameUseFailure& failure) KL_THROWS(klExp)
    : fd_(-1),
      made_(false),
      pid_(getpid()),
      name_(name),
      companion_(companion),
      removeCompanion_(removeCompanion) {
  for (int round = 1;; ++round) {
    bool made = false;
    int fd = Open(name_, O_RDWR);
    if (fd == -1) {
      const int openErr = errno;
      if (!create) failure.CannotOpen(name_, O_RDWR, openErr);
      const int createFlags = O_RDWR | O_CREAT | O_EXCL;
      // It exists and could not be opened: that is the reason to report.
      if (openErr != ENOENT) failure.CannotMake(name_, createFlags, openErr);
      fd = Open(name_, createFlags);
      if (fd == -1) {
        const int err = errno;
        if (err == EEXIST && round < kRounds) continue;  // made meanwhile: open it
        failure.CannotMake(name_, createFlags, err);
      }
      made = true;
      // Taken before the object has its size: a free set-up lock on an
      // object of full size then means a set-up that died.
      if (size > 0) FLock(fd, LOCK_EX);
    }
    int err = LockUse(fd, F_RDLCK, true);
    struct stat status;
    if (err == 0 && PosixShmFStat(fd, &status) != 0) err = errno;
    if (err != 0) {
      PosixShmClose(fd);
      failure.CannotUse(err);
    }
    if (status.st_nlink > 0) {
      fd_ = fd;
      made_ = made;
      if (!__Size(size)) {
        Leave();
        failure.CannotUse(0);
      }
      return;
    }
    // Its last user removed it before this use began: begin again on the name.
    PosixShmClose(fd);
    if (round >= kRounds) failure.CannotUse(EAGAIN);
  }
}

bool CNameUse::__Size(size_t size) KL_NOTHROW {
  const off_t wanted = static_cast<off_t>(size);
  auto sized = [&] {
    struct stat status;
    return PosixShmFStat(fd_, &status) == 0 && status.st_size >= wanted;
  };
  auto grow = [&] {
    if (sized()) return;
    int result;
    do {
      result = PosixShmTruncate(fd_, wanted);
    } while (result == -1 && errno == EINTR);
    // A failure is reported by the CShMem, which sizes it again.
  };
  if (made_) {
    grow();
    return true;
  }
  auto step = [&]() -> int {
    if (sized()) return 1;
    // Its maker takes the set-up lock before it sizes it: a free lock and no
    // size mean a maker that died, or one about to take the lock. Whoever
    // comes sizes it then, and sets it up; the maker finds it ready.
    if (FLock(fd_, LOCK_EX | LOCK_NB) != 0) return 0;
    grow();
    return 1;
  };
  using Step = decltype(step);
  // False only while a maker that holds the set-up lock keeps it unsized.
  return PollBlock([](void* context) { return (*static_cast<Step*>(context))(); }, &step);
}

CNameUse::~CNameUse() { End(); }

int CNameUse::End() KL_NOTHROW {
  if (fd_ == -1) return 0;
  int err = 0;
  if (getpid() == pid_) {
    FLock(fd_, LOCK_UN);
    // The shared lock turns exclusive in place (an exclusive one stays): a
    // use taken alone lets no other begin before the names go.
    bool alone = LockUse(fd_, F_WRLCK, false) == 0;
    if (!alone) {
      // Uses that end at the same moment each find the other's shared lock:
      // each lets go of its own and looks once more, so that the last to
      // let go finds none left (or one that took the byte before it, and
      // removes the names, or a use begun since, which goes on).
      LockUse(fd_, F_UNLCK, false);
      alone = LockUse(fd_, F_WRLCK, false) == 0;
    }
    if (alone) RemoveNames(&err);
  }
  PosixShmClose(fd_);
  fd_ = -1;
  return err;
}

void CNameUse::Leave() KL_NOTHROW {
  if (fd_ == -1) return;
  if (getpid() == pid_) {
    FLock(fd_, LOCK_UN);
    LockUse(fd_, F_UNLCK, false);
  }
  PosixShmClose(fd_);
  fd_ = -1;
}

bool CNameUse::TakeAlone() KL_NOTHROW {
  // A forked child shares its parent's lock: it is the parent's use.
  return fd_ != -1 && getpid() == pid_ && LockUse(fd_, F_WRLCK, false) == 0;
}

void CNameUse::Share() KL_NOTHROW { LockUse(fd_, F_RDLCK, false); }

bool CNameUse::RemoveNames(int* companionErr) KL_NOTHROW {
  struct stat status;
  if (PosixShmFStat(fd_, &status) != 0) return false;
  if (status.st_nlink == 0) return true;
  // No other use is left, and none begins while this one holds the byte: one
  // that opened the object meanwhile finds it without a link and begins
  // again. The companion's name goes first: while the object's name stands
  // no other object can be made under it, so the companion's name is this
  // one's; a remover killed between the two leaves an object whose next user
  // makes its companion again.
  if (removeCompanion_ != nullptr && removeCompanion_(companion_.c_str()) != 0 &&
      errno != ENOENT && companionErr != nullptr) {
    *companionErr = errno;
  }
  return PosixShmUnlink(name_.c_str()) == 0 || errno == ENOENT;
}

void CNameUse::EndSetUp() KL_NOTHROW { FLock(fd_, LOCK_UN); }

bool CNameUse::Covers(const CShMem& shm) const KL_NOTHROW {
  struct stat mine, theirs;
  return fd_ != -1 && PosixShmFStat(fd_, &mine) == 0 &&
         PosixShmFStat(DescriptorOf(shm), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

}  // namespace sync_internal
}  // namespace Kelu
