#include "sync/internal/nameuse.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "platform/forkrules.h"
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
// by another process since it looked. Each round waits for another process's
// use to end, so a use loses one only to others' churn: of several processes
// that open and let go of a name nobody keeps, one begins in each round, and
// the others (queued for the set-up lock as it let go of it) find the object
// removed. Six such processes lost 64 rounds in a row a few times in 240,000
// opens. The bound only keeps a fault from looping for good.
const int kRounds = 4096;

int Open(const stringEx& name, int flags) {
  int fd;
  do {
    fd = PosixShmOpen(name.c_str(), flags, kMode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// Locks (F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) the use byte for the
// descriptor's open file, without waiting: 0 or the error number.
int LockUse(int fd, short type) KL_NOTHROW { return LockByte(fd, kUseByte, type); }

bool SameObject(int fd, int other) {
  struct stat mine, theirs;
  return PosixShmFStat(fd, &mine) == 0 && PosixShmFStat(other, &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// The process's uses, each from the open of its descriptor to the close. A
// fork holds the lock from its prepare handler to the handler after the fork
// (the C library runs the handlers of forks made at once interleaved, and
// each fork's marks on the uses stand for that fork alone); every other
// holder only opens (a new object: and narrows its mode, and makes the
// private directory of a temporary name) or closes a use's descriptor,
// changes the list or a use's marks, and waits for nothing else meanwhile.
// So no other thread holds it when a fork is made, and the child finds every
// descriptor of a use listed, and the lock its own thread's.
pthread_mutex_t g_usesLock = PTHREAD_MUTEX_INITIALIZER;  // fork rule: named-object uses
CNameUse* g_uses = nullptr;

class CUsesGuard {
 public:
  CUsesGuard() KL_NOTHROW { pthread_mutex_lock(PassForkGate(&g_usesLock)); }
  ~CUsesGuard() { pthread_mutex_unlock(&g_usesLock); }
  CUsesGuard(const CUsesGuard&) = delete;
  CUsesGuard& operator=(const CUsesGuard&) = delete;
};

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
      alone_(false),
      ending_(false),
      shared_(false),
      childFd_(-1),
      childShares_(false) {
  const int createFlags = O_RDWR | O_CREAT | O_EXCL;
  // Whether a new object is made under a temporary name, the system having
  // refused to link one without a name.
  bool temporary = false;
  for (int round = 1;; ++round) {
    bool made = false;
    FailedCall failed = {"shm_open", createFlags, 0};
    // Listed as it is opened, the object found under the name or the new one,
    // so that a child forked meanwhile closes its copy of the descriptor and
    // keeps none of the locks taken on it.
    if (!__OpenListed(false)) {
      const int openErr = errno;
      if (!create) failure.CannotOpen(name_, O_RDWR, openErr);
      // It exists and could not be opened: that is the reason to report.
      if (openErr != ENOENT) failure.CannotMake(name_, {"shm_open", createFlags, openErr});
      if (!__OpenListed(true, temporary, &failed)) failure.CannotMake(name_, failed);
      made = true;
    }
    made_ = made;
    int err = 0;
    const char* call = nullptr;
    if (made) {
      bool refused = false;
      err = __Publish(block, &failed, &refused);
      if (err != 0) {
        Leave();
        if (refused && !temporary) {
          temporary = true;
          continue;
        }
        if (err == EEXIST && round < kRounds) continue;  // made meanwhile: open it
        failure.CannotMake(name_, failed);
      }
    } else {
      // Looked at before any lock is taken: another kind's or layout's
      // object is left as it is, its users undisturbed.
      off_t size = 0;
      const int kind = __IsOfItsKind(block, &size);
      if (kind != 1) {
        Leave();
        if (kind == 2) failure.OfAnotherLayout(size, block.size);
        failure.CannotUse(-kind, "pread");
      }
    }
    try {
      // With setUpEach, every use waits for the set-up lock before it takes
      // its use, so that one at a time looks whether it is alone: only a use
      // that sets up (or begins) holds it, only users who may write the
      // object can, and the system lets go of a dead holder's.
      if (!made && setUpEach) {
        err = TakeSetUpLock(fd_);
        call = "flock";
      }
      // Waits for a use that holds the byte alone (ending, or setting a
      // semaphore up afresh) for as long as it does, as for the set-up lock.
      if (err == 0) {
        bool waited;
        err = AwaitByteLock(fd_, kUseByte, F_RDLCK, F_UNLCK, &waited);
        call = waited ? "fcntl(F_OFD_SETLKW)" : "fcntl(F_OFD_SETLK)";
      }
    } catch (...) {
      // Cancelled while it waited: the use ends as after a failure, leaving
      // the object as it found it.
      Leave();
      throw;
    }
    struct stat status;
    if (err == 0 && PosixShmFStat(fd_, &status) != 0) {
      err = errno;
      call = "fstat";
    }
    const int named = err == 0 ? __UnderTheName(status) : 0;
    if (err == 0 && named < 0) {
      err = -named;
      call = "lstat";
    }
    if (err != 0) {
      Leave();
      failure.CannotUse(err, call);
    }
    // Begun: a fork takes a use of it for the child once its set-up ends.
    if (named == 1) return;
    // Its last user removed it before this use began: begin again on the name.
    Leave();
    if (round >= kRounds) failure.CannotUse(EAGAIN, "lstat");
  }
}

int CNameUse::__Publish(const BlockShape& block, FailedCall* failed, bool* refused) KL_NOTHROW {
  *refused = false;
  // Nobody else has the object yet, so its locks are free: the set-up lock,
  // and the use, which no other use that comes and goes then finds alone.
  const int locked = TryTakeSetUpLock(fd_);
  if (locked != 0) {
    *failed = {"flock", -1, locked};
    return locked;
  }
  int err = LockUse(fd_, F_RDLCK);
  if (err != 0) {
    *failed = {"fcntl(F_OFD_SETLK)", -1, err};
    return err;
  }
  err = GiveSpace(fd_, static_cast<off_t>(block.size), failed);
  if (err != 0) return err;
  err = MarkBlockMade(fd_, block.readyOffset);
  if (err != 0) {
    *failed = {"pwrite", -1, err};
    return err;
  }
  return NameObject(fd_, &temp_, name_, failed, refused);
}

int CNameUse::__IsOfItsKind(const BlockShape& block, off_t* size) const KL_NOTHROW {
  struct stat status;
  if (PosixShmFStat(fd_, &status) != 0) return -errno;
  *size = status.st_size;
  const int marked = HasBlockMark(fd_, block.readyOffset);
  if (marked != 1) return marked;
  return status.st_size == static_cast<off_t>(block.size) ? 1 : 2;
}

int CNameUse::__UnderTheName(const struct stat& status) const KL_NOTHROW {
  // Without a link the object is surely gone; with one, the link may be
  // another than the name's: a maker killed between giving the object its
  // name and removing its temporary one leaves two.
  if (status.st_nlink == 0) return 0;
  stringEx path;
  if (!ObjectPath(name_, &path)) return 0;  // shm_open took no such name
  struct stat named;
  int result;
  do {
    result = PosixShmLStat(path.c_str(), &named);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == ENOENT ? 0 : -errno;
  return named.st_dev == status.st_dev && named.st_ino == status.st_ino ? 1 : 0;
}

CNameUse::~CNameUse() { End(); }

int CNameUse::End() KL_NOTHROW {
  if (!listed_) return 0;
  int err = 0;
  if (__StartEnding()) {
    LetGoOfSetUpLock(fd_);
    // The shared lock turns exclusive in place (an exclusive one stays): a
    // use taken alone lets no other begin before the names go.
    bool alone = LockUse(fd_, F_WRLCK) == 0;
    if (!alone) {
      // Uses that end at the same moment each find the other's shared lock:
      // each lets go of its own and looks once more, so that the last to
      // let go finds none left (or one that took the byte before it, and
      // removes the names, or a use begun since, which goes on).
      LockUse(fd_, F_UNLCK);
      alone = LockUse(fd_, F_WRLCK) == 0;
    }
    if (alone) RemoveNames(&err);
  }
  __Close();
  return err;
}

void CNameUse::Leave() KL_NOTHROW {
  if (!listed_) return;
  if (__StartEnding()) {
    LetGoOfSetUpLock(fd_);
    LockUse(fd_, F_UNLCK);
  }
  __Close();
}

bool CNameUse::TakeAlone() KL_NOTHROW {
  if (fd_ == -1) return false;
  // Marked under the list's lock, so that no fork leaves its child this
  // descriptor while it holds the byte alone.
  CUsesGuard guard;
  if (shared_) __Unshare();
  alone_ = !shared_ && getpid() == pid_ && LockUse(fd_, F_WRLCK) == 0;
  return alone_;
}

void CNameUse::Share() KL_NOTHROW {
  CUsesGuard guard;
  LockUse(fd_, F_RDLCK);
  alone_ = false;
}

bool CNameUse::RemoveNames(int* companionErr) KL_NOTHROW {
  struct stat status;
  if (PosixShmFStat(fd_, &status) != 0) return false;
  // A name that leads elsewhere is not this object's to remove; one that
  // cannot be looked at is left for whoever comes next.
  const int named = __UnderTheName(status);
  if (named <= 0) return named == 0;
  // No other use is left, and none begins while this one holds the byte: one
  // that opened the object meanwhile finds it no longer under the name and
  // begins again. The companion's name goes first: while the object's name
  // stands no other object can be made under it, so the companion's name is
  // this one's; a remover killed between the two leaves an object whose next
  // user makes its companion again. A companion whose name stays (another user's,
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

void CNameUse::EndSetUp() KL_NOTHROW {
  LetGoOfSetUpLock(fd_);
  CUsesGuard guard;
  begun_ = true;
}

bool CNameUse::Covers(const CShMem& shm) const KL_NOTHROW {
  return fd_ != -1 && SameObject(fd_, DescriptorOf(shm));
}

int CNameUse::__NewUse() const KL_NOTHROW {
  // A new open file of the object, whose lock its holder alone lets go of.
  const int fd = Open(name_, O_RDWR);
  if (fd == -1) return -1;
  if (!SameObject(fd, fd_) || LockUse(fd, F_RDLCK) != 0) {
    PosixShmClose(fd);
    return -1;
  }
  return fd;
}

void CNameUse::__Unshare() KL_NOTHROW {
  const int fd = __NewUse();
  if (fd == -1) return;
  // The shared open file keeps its lock for the other process.
  PosixShmClose(fd_);
  fd_ = fd;
  shared_ = false;
}

// A fork takes a use for the child of every use that is set up and neither
// held alone nor ending, before it forks; the parent closes its descriptors of
// them, and the child's copies of the uses hold them instead of their
// parent's. A use for which none can be had is shared with the child. A child
// closes every other descriptor of its parent's uses, which keeps its
// parent's locks alive.
struct CNameUse::ForkHandlers {
  static const CForkRule rule;

  static bool Prepare() KL_NOTHROW {
    // Until the handler after the fork; its holders never wait for anything.
    if (pthread_mutex_trylock(&g_usesLock) != 0) return false;
    const pid_t self = getpid();
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      use->childFd_ = -1;
      use->childShares_ = false;
      if (!use->begun_ || use->alone_ || use->ending_ || use->fd_ == -1 || use->pid_ != self) {
        continue;
      }
      use->childFd_ = use->__NewUse();
      use->childShares_ = use->childFd_ == -1;
    }
    return true;
  }
  static void InParent() KL_NOTHROW {
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      if (use->childFd_ != -1) PosixShmClose(use->childFd_);
      if (use->childShares_) use->shared_ = true;
      use->childFd_ = -1;
      use->childShares_ = false;
    }
    pthread_mutex_unlock(&g_usesLock);
  }
  static void InChild() KL_NOTHROW {
    const pid_t self = getpid();
    for (CNameUse* use = g_uses; use != nullptr; use = use->next_) {
      if (use->fd_ != -1 && use->pid_ != self) {
        if (use->childShares_) {
          use->shared_ = true;
        } else {
          PosixShmClose(use->fd_);
          use->fd_ = use->childFd_;
        }
        if (use->fd_ != -1) use->pid_ = self;
      }
      use->childFd_ = -1;
      use->childShares_ = false;
    }
    pthread_mutex_unlock(&g_usesLock);  // its own thread's
  }
};

namespace {

void AwaitUsesHolder() { AwaitMutexHolder(&g_usesLock); }
void HoldUses() { pthread_mutex_lock(PassForkGate(&g_usesLock)); }
void LetGoOfUses() { pthread_mutex_unlock(&g_usesLock); }

}  // namespace

const CForkRule CNameUse::ForkHandlers::rule("named-object uses", ForkRule::kWaitForHolder,
                                             fork_rank::kNamedUses,
                                             {Prepare, AwaitUsesHolder, InParent, InChild},
                                             {HoldUses, LetGoOfUses});

bool CNameUse::__OpenListed(bool make, bool temporary, FailedCall* failed) KL_NOTHROW {
  int err = 0;
  {
    CUsesGuard guard;
    const int fd = make ? OpenNewObject(temporary, &temp_, failed) : Open(name_, O_RDWR);
    if (fd == -1) {
      err = errno;
    } else {
      fd_ = fd;
      prev_ = nullptr;
      next_ = g_uses;
      if (g_uses != nullptr) g_uses->prev_ = this;
      g_uses = this;
      listed_ = true;
      begun_ = alone_ = ending_ = shared_ = false;
    }
  }
  errno = err;
  return err == 0;
}

bool CNameUse::__StartEnding() KL_NOTHROW {
  CUsesGuard guard;
  ending_ = true;
  if (shared_) __Unshare();
  return fd_ != -1 && !shared_ && getpid() == pid_;
}

void CNameUse::__Close() KL_NOTHROW {
  // What the making of a new object left, when it failed.
  DropTemporary(&temp_);
  CUsesGuard guard;
  if (fd_ != -1) PosixShmClose(fd_);
  fd_ = -1;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_uses = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

}  // namespace sync_internal
}  // namespace Kelu
