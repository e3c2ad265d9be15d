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

}  // namespace

CNameUse::CNameUse(const stringEx& name, const stringEx& companion, RemoveName removeCompanion,
                   bool create, size_t size, const INameUseFailure& failure, bool setUpEach)
    KL_THROWS(klExp)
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
    }
    // Listed at once, so that a child forked meanwhile closes its copy of the
    // descriptor and keeps none of the locks taken on it.
    fd_ = fd;
    made_ = made;
    __Enlist();
    int err = 0;
    // A maker takes it before the object has its size: a free set-up lock on
    // an object of full size then means a set-up that died. With setUpEach,
    // every use waits for it before it takes its use, so that one at a time
    // looks whether it is alone.
    if ((made && size > 0) || setUpEach) {
      if (FLock(fd_, LOCK_EX) != 0) err = errno;
    }
    if (err == 0) err = LockUse(fd_, F_RDLCK, true);
    struct stat status;
    if (err == 0 && PosixShmFStat(fd_, &status) != 0) err = errno;
    if (err != 0) {
      Leave();
      failure.CannotUse(err);
    }
    if (status.st_nlink > 0) {
      if (!__Size(size)) {
        Leave();
        failure.CannotUse(0);
      }
      __SetBegun();
      return;
    }
    // Its last user removed it before this use began: begin again on the name.
    Leave();
    if (round >= kRounds) failure.CannotUse(EAGAIN);
  }
}

bool CNameUse::__Size(size_t size) KL_NOTHROW {
  if (size == 0) return true;
  const off_t wanted = static_cast<off_t>(size);
  auto step = [&]() -> int {
    struct stat status;
    if (PosixShmFStat(fd_, &status) != 0) return -1;
    // Big enough; whether it is of this kind the block tells.
    if (status.st_size >= wanted) return 1;
    // Sized, and smaller: another kind's object, or another program's.
    if (status.st_size > 0) return -1;
    // Its maker takes the set-up lock before it sizes it: a free lock and no
    // size mean a maker that died, or one about to take the lock. Whoever
    // comes sizes it then, and sets it up; the maker finds it ready.
    if (!made_ && FLock(fd_, LOCK_EX | LOCK_NB) != 0) return 0;
    // A failure is reported by the CShMem, which sizes it again.
    GrowObjectTo(fd_, wanted);
    return 1;
  };
  if (made_) return step() == 1;
  using Step = decltype(step);
  // False while a maker that holds the set-up lock keeps it unsized.
  return PollBlock([](void* context) { return (*static_cast<Step*>(context))(); }, &step);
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
  // makes its companion again.
  if (removeCompanion_ != nullptr && removeCompanion_(companion_.c_str()) != 0 &&
      errno != ENOENT && companionErr != nullptr) {
    *companionErr = errno;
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
