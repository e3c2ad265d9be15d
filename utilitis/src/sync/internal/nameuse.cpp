#include "sync/internal/nameuse.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "platform/forkfence.h"
#include "sync/internal/namedblock.h"
#include "sync/internal/newobject.h"
#include "sync/internal/objectlock.h"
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

// Locks (F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) the use byte for the
// descriptor's open file; waits for a conflicting lock when wait. 0 or the
// error number.
int LockUse(int fd, short type, bool wait) { return LockByte(fd, kUseByte, type, wait); }

bool SameObject(int fd, int other) {
  struct stat mine, theirs;
  return PosixShmFStat(fd, &mine) == 0 && PosixShmFStat(other, &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// The process's uses. A fork takes the lock (and then a use of every listed
// object for the child) outside the fork fence; every other taker holds it
// only inside the fence, so the child finds the list whole and its lock free.
pthread_mutex_t g_usesLock = PTHREAD_MUTEX_INITIALIZER;
CNameUse* g_uses = nullptr;

int FLock(int fd, int operation) {
  int result;
  do {
    result = PosixFLock(fd, operation);
  } while (result == -1 && errno == EINTR);
  return result;
}

// Calls take (0 or the error number) until it takes its lock, which another
// use holds only while it sets up or ends, for up to kBlockWaitMs: a holder
// that never lets go costs the wait, never more. 0, EAGAIN when the lock was
// still held, or the error number of another failure.
template <class Take>
int TakeInTime(Take take) {
  int err = 0;
  auto step = [&]() -> int {
    err = take();
    if (err == 0) return 1;
    return err == EAGAIN || err == EACCES || err == EWOULDBLOCK ? 0 : -1;
  };
  using Step = decltype(step);
  if (PollBlock([](void* context) { return (*static_cast<Step*>(context))(); }, &step)) return 0;
  return err == EACCES || err == EWOULDBLOCK ? EAGAIN : err;
}

int TakeSetUpLock(int fd) {
  return TakeInTime([fd] { return FLock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

}  // namespace

CNameUse::CNameUse(const stringEx& name, const stringEx& companion, RemoveName removeCompanion,
                   bool create, const BlockShape& block, const INameUseFailure& failure,
                   bool setUpEach) KL_THROWS(klExp)
    : fd_(-1),
      made_(false),
      pid_(getpid()),
      name_(name),
      companion_(companion),
      removeCompanion_(removeCompanion),
      prev_(nullptr),
      next_(nullptr),
      listed_(false),
      begun_(false),
      childFd_(-1) {
  const int createFlags = O_RDWR | O_CREAT | O_EXCL;
  for (int round = 1;; ++round) {
    bool made = false;
    int fd = Open(name_, O_RDWR);
    if (fd == -1) {
      const int openErr = errno;
      if (!create) failure.CannotOpen(name_, O_RDWR, openErr);
      // It exists and could not be opened: that is the reason to report.
      if (openErr != ENOENT) failure.CannotMake(name_, createFlags, openErr);
      fd = OpenUnnamedObject();
      if (fd == -1) failure.CannotMake(name_, createFlags, errno);
      made = true;
    }
    // Listed at once, so that a child forked meanwhile closes its copy of the
    // descriptor and keeps none of the locks taken on it.
    fd_ = fd;
    made_ = made;
    __Enlist();
    int err = 0;
    if (made) {
      err = __Publish(block);
      if (err != 0) {
        Leave();
        if (err == EEXIST && round < kRounds) continue;  // made meanwhile: open it
        failure.CannotMake(name_, createFlags, err);
      }
    } else {
      // Looked at before any lock is taken: another kind's object is left
      // as it is, its users undisturbed.
      const int kind = __IsOfItsKind(block);
      if (kind != 1) {
        Leave();
        failure.CannotUse(-kind);
      }
      // With setUpEach, every use waits for the set-up lock before it takes
      // its use, so that one at a time looks whether it is alone.
      if (setUpEach) err = TakeSetUpLock(fd_);
    }
    if (err == 0) err = TakeInTime([this] { return LockUse(fd_, F_RDLCK, false); });
    struct stat status;
    if (err == 0 && PosixShmFStat(fd_, &status) != 0) err = errno;
    if (err != 0) {
      Leave();
      failure.CannotUse(err);
    }
    if (status.st_nlink > 0) {
      __SetBegun();
      return;
    }
    // Its last user removed it before this use began: begin again on the name.
    Leave();
    if (round >= kRounds) failure.CannotUse(EAGAIN);
  }
}

int CNameUse::__Publish(const BlockShape& block) KL_NOTHROW {
  // Nobody else has the object yet, so its locks are free: the set-up lock,
  // and the use, which no other use that comes and goes then finds alone.
  if (FLock(fd_, LOCK_EX | LOCK_NB) != 0) return errno;
  int err = LockUse(fd_, F_RDLCK, false);
  if (err != 0) return err;
  do {
    err = PosixShmAllocate(fd_, 0, static_cast<off_t>(block.size));
  } while (err == EINTR);
  if (err == 0) err = MarkBlockMade(fd_, block.readyOffset);
  return err != 0 ? err : NameObject(fd_, name_);
}

int CNameUse::__IsOfItsKind(const BlockShape& block) const KL_NOTHROW {
  struct stat status;
  if (PosixShmFStat(fd_, &status) != 0) return -errno;
  if (status.st_size < static_cast<off_t>(block.size)) return 0;
  return HasBlockMark(fd_, block.readyOffset);
}

CNameUse::~CNameUse() { End(); }

int CNameUse::End() KL_NOTHROW {
  __Delist();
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
  __Delist();
  if (fd_ == -1) return;
  if (getpid() == pid_) {
    FLock(fd_, LOCK_UN);
    LockUse(fd_, F_UNLCK, false);
  }
  PosixShmClose(fd_);
  fd_ = -1;
}

bool CNameUse::TakeAlone() KL_NOTHROW {
  // A forked child without a use of its own shares its parent's lock.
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
  // makes its companion again. A companion whose name stays (another user's,
  // that this one may not remove) keeps the object's name with it: whoever
  // comes next finds both, and takes the companion as left by users who are
  // gone.
  if (removeCompanion_ != nullptr && removeCompanion_(companion_.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    if (companionErr != nullptr && err != EACCES && err != EPERM) *companionErr = err;
    return false;
  }
  return PosixShmUnlink(name_.c_str()) == 0 || errno == ENOENT;
}

void CNameUse::EndSetUp() KL_NOTHROW { FLock(fd_, LOCK_UN); }

bool CNameUse::Covers(const CShMem& shm) const KL_NOTHROW {
  return fd_ != -1 && SameObject(fd_, DescriptorOf(shm));
}

int CNameUse::__UseForChild() const KL_NOTHROW {
  if (!begun_ || fd_ == -1 || getpid() != pid_) return -1;
  // A new open file of the object, whose lock the child alone holds once the
  // parent closed its descriptor of it.
  const int fd = Open(name_, O_RDWR);
  if (fd == -1) return -1;
  if (!SameObject(fd, fd_) || LockUse(fd, F_RDLCK, false) != 0) {
    PosixShmClose(fd);
    return -1;
  }
  return fd;
}

// A fork takes a use of every listed object for the child before it forks;
// the parent closes its descriptors of them, and the child's copies of the
// uses hold them instead of their parent's. A child closes every descriptor of
// its parent's uses, which keeps its parent's locks alive: one that gets no
// use of its own is left without a descriptor, and lets go of nothing.
struct CNameUse::ForkHandlers {
  static void Prepare() {
    pthread_mutex_lock(&g_usesLock);
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      if (use->childFd_ == -1) use->childFd_ = use->__UseForChild();
    }
    pthread_mutex_unlock(&g_usesLock);
  }
  static void InParent() {
    pthread_mutex_lock(&g_usesLock);
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      if (use->childFd_ != -1) PosixShmClose(use->childFd_);
      use->childFd_ = -1;
    }
    pthread_mutex_unlock(&g_usesLock);
  }
  static void InChild() {
    pthread_mutex_lock(&g_usesLock);
    const pid_t self = getpid();
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      if (use->fd_ == -1 || use->pid_ == self) continue;
      PosixShmClose(use->fd_);
      use->fd_ = use->childFd_;
      use->childFd_ = -1;
      if (use->fd_ != -1) use->pid_ = self;
    }
    pthread_mutex_unlock(&g_usesLock);
  }
};

void CNameUse::__Enlist() KL_NOTHROW {
  static const int handlers =
      pthread_atfork(ForkHandlers::Prepare, ForkHandlers::InParent, ForkHandlers::InChild);
  (void)handlers;
  CForkFenceGuard fence;
  pthread_mutex_lock(&g_usesLock);
  prev_ = nullptr;
  next_ = g_uses;
  if (g_uses != nullptr) g_uses->prev_ = this;
  g_uses = this;
  listed_ = true;
  begun_ = false;
  pthread_mutex_unlock(&g_usesLock);
}

void CNameUse::__SetBegun() KL_NOTHROW {
  CForkFenceGuard fence;
  pthread_mutex_lock(&g_usesLock);
  begun_ = true;
  pthread_mutex_unlock(&g_usesLock);
}

void CNameUse::__Delist() KL_NOTHROW {
  if (!listed_) return;
  CForkFenceGuard fence;
  pthread_mutex_lock(&g_usesLock);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_uses = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
  if (childFd_ != -1) PosixShmClose(childFd_);
  childFd_ = -1;
  pthread_mutex_unlock(&g_usesLock);
}

}  // namespace sync_internal
}  // namespace Kelu
