#include "sync/procmutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <stddef.h>

#include <exception>
#include <type_traits>

#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/futex.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/internal/links.h"
#include "sync/internal/mutexcore.h"
#include "sync/internal/namedblock.h"
#include "sync/internal/pidns.h"
#include "sync/internal/robustwait.h"
#include "sync/internal/shmemerr.h"
#include "sync/internal/views.h"
#include "sync/posix_named.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

}  // namespace

// The shared memory of a named mutex: the mutex, the ready mark, the count
// of lockers that may sleep in the mutex (with the mark of a mutex left
// held, below), the present hold, and the PID namespace the mutex is used
// from (its setter-up's). The hold is written by its holder as it takes the
// mutex afresh (from nobody, or from a holder that died): the number of
// holds taken so far, which tells an object whether the levels it took are
// still held, and the holder's process id (in that namespace). A lock that
// takes the mutex over from a holder that died holding it marks that
// holder's death (holderDied, 1) until a lock finds that holder's process
// ended; it keeps the dead holder's process id meanwhile.
struct CProcMutex::Block {
  pthread_mutex_t mutex;
  uint32_t ready;
  uint32_t sleepers;
  uint64_t hold;
  uint32_t holderProcess;
  uint32_t holderDied;
  PidNamespace pidNamespace;
};

namespace {

// The mark, in the sleepers word, of a mutex let go of by an object that
// went while its thread held it: set while that thread still holds it,
// taken off by the next lock, which tells its caller (TakeOwnerDied).
const uint32_t kLeftHeld = ~sync_internal::kSleeperCount;

template <class Word>
Word Load(const Word& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <class Word>
void Store(Word& word, typename std::remove_reference<Word>::type value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

// Whether a holder's death is marked in a named mutex's block (read by the
// lock that holds the mutex). A template, so that it is inlined where a
// member would not be (the library is position-independent code).
template <class MutexBlock>
bool HolderDiedIn(const MutexBlock* block) {
  return Load(block->holderDied) != 0;
}

// The kernel id of the mutex's holder, from its lock word (0: none).
pid_t Holder(pthread_mutex_t* mutex) {
  return static_cast<pid_t>(__atomic_load_n(MutexFutexWord(mutex), __ATOMIC_ACQUIRE) &
                            FUTEX_TID_MASK);
}

}  // namespace

// A use that cannot begin fails as the mutex's shared memory would, or as
// the mutex's own construction when it cannot be locked or is of another
// kind (as a mutex never set up is) or layout; and so do a set-up that was
// not done and a refused PID namespace.
class CProcMutex::UseFailure : public sync_internal::CShMemUseFailure {
 public:
  explicit UseFailure(const char* name) : narrow_(name), wide_(nullptr) {}
  explicit UseFailure(const wchar_t* name) : narrow_(nullptr), wide_(name) {}
  [[noreturn]] void CannotUse(int err, const char* call) const override {
    if (err == 0) NotReady();
    ThrowError<mutexExp>(CErrMsg("CProcMutex::CProcMutex", "failed lock named mutex")
                             .Field("name", Shown())
                             .Field("failed call", call)
                             .SysError(err, nullptr, 0),
                         err, 1);
  }
  [[noreturn]] void OfAnotherLayout(off_t size, size_t expected) const override {
    ThrowError<mutexExp>(CErrMsg("CProcMutex::CProcMutex", "named mutex of another layout")
                             .Field("name", Shown())
                             .Field("its size", static_cast<long long>(size))
                             .Field("this build's size", expected),
                         EPROTO, 1);
  }
  [[noreturn]] void NotReady() const {
    ThrowError<mutexExp>(
        CErrMsg("CProcMutex::CProcMutex", "named mutex not initialised by its creator")
            .Field("name", Shown()),
        EAGAIN, 1);
  }
  [[noreturn]] void OtherPidNamespace(const PidNamespace& its, const PidNamespace& mine) const {
    ThrowError<mutexExp>(
        CErrMsg("CProcMutex::CProcMutex", "named mutex used from another PID namespace")
            .Field("name", Shown())
            .Field("its PID namespace", ShownPidNamespace(its))
            .Field("this PID namespace", ShownPidNamespace(mine)),
        EXDEV, 1);
  }

 private:
  stringEx Shown() const {
    return wide_ != nullptr ? sync_internal::ShownName(wide_) : sync_internal::ShownName(narrow_);
  }

  const char* narrow_;
  const wchar_t* wide_;
};

// Every constructor begins its use of the name before it maps anything: the
// use keeps the name from being removed while the others map the object, and
// makes the object when the name has none (holding its set-up lock).
CProcMutex::CProcMutex(bool lockNow, const char* name) KL_THROWS(mutexExp) try
    : _use(sync_internal::ObjectSystemName(name), stringEx(), nullptr, true,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure(name), true),
      _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _creator(false),
      _ownerDied(0),
      _held(0),
      _hold(0),
      _forks(ForksDownTheLine()) {
  __Setup(lockNow, UseFailure(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::CProcMutex(bool lockNow, const wchar_t* name) KL_THROWS(mutexExp) try
    : _use(sync_internal::ObjectSystemName(name, SHMEM_ERR_CREATE), stringEx(), nullptr, true,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure(name), true),
      _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _creator(false),
      _ownerDied(0),
      _held(0),
      _hold(0),
      _forks(ForksDownTheLine()) {
  __Setup(lockNow, UseFailure(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create shared memory", sync_internal::ShownName(name), e);
}

// An opener sets the block up only when its creator died before it had.
CProcMutex::CProcMutex(const char* name) KL_THROWS(mutexExp) try
    : _use(sync_internal::ObjectSystemName(name), stringEx(), nullptr, false,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure(name), true),
      _shm(name, SHMEM_READ_WRITE, nullptr),
      _creator(false),
      _ownerDied(0),
      _held(0),
      _hold(0),
      _forks(ForksDownTheLine()) {
  __Setup(false, UseFailure(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::CProcMutex(const wchar_t* name) KL_THROWS(mutexExp) try
    : _use(sync_internal::ObjectSystemName(name, SHMEM_ERR_OPEN), stringEx(), nullptr, false,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure(name), true),
      _shm(name, SHMEM_READ_WRITE, nullptr),
      _creator(false),
      _ownerDied(0),
      _held(0),
      _hold(0),
      _forks(ForksDownTheLine()) {
  __Setup(false, UseFailure(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open shared memory", sync_internal::ShownName(name), e);
}

// The use, destroyed last, removes the name when it was the last. Levels
// still held through this object go first.
CProcMutex::~CProcMutex() KL_THROWS(mutexExp) try {
  const bool keep = __LetGoOfLevels();
  const int err = __Retire(!keep);
  if (err != 0 && !std::uncaught_exception()) {
    sync_internal::ThrowDestroyFailure("CProcMutex::~CProcMutex", err);
  }
} catch (const shmemExp& e) {
  // The shared memory let go of badly (it says nothing while another
  // exception propagates): a failure of the mutex's own.
  throw mutexExp(CErrMsg("CProcMutex::~CProcMutex", "failed close mutex").Inner(e).Text(), 3);
}

int CProcMutex::__Retire(bool destroy) KL_NOTHROW {
  // Alone, the use lets no other process begin one until the name is gone,
  // and the name goes before the mutex: whoever comes by the name afterwards
  // makes a new mutex, and a process killed before the name went leaves the
  // mutex whole under it. A name that cannot be removed (another user's)
  // keeps its mutex for whoever comes next.
  if (!_use.TakeAlone() || !_use.RemoveNames()) return 0;
  Block* block = __Block();
  sync_internal::MarkBlockGone(&block->ready);
  return destroy ? PosixMutexDestroy(&block->mutex) : 0;
}

bool CProcMutex::__LetGoOfLevels() KL_NOTHROW {
  // Levels a forebear held when this process was forked are not its own.
  uint32_t held = Load(_held);
  if (held == 0 || __atomic_load_n(&_forks, __ATOMIC_RELAXED) != ForksDownTheLine()) return false;
  // Nor are those of a hold that is over (its thread ended holding it, or
  // let go of it through another object): whoever holds the mutex now took
  // it afresh, through another object or this one, and keeps it.
  if (Load(__Block()->hold) != Load(_hold)) return false;
  pthread_mutex_t* mutex = GetHandle();
  const pid_t self = PosixGetTid();
  const pid_t holder = Holder(mutex);
  if (holder == 0) return false;
  if (holder != self) {
    // Another thread of this process holds it through this object: the
    // mutex is on that thread's list of robust mutexes at this view's
    // address, so the view is kept for that thread (until it ends); the
    // mutex is handed on to the next locker then (it ends holding it, as
    // nothing can let go of it through this object any more).
    sync_internal::KeepViewForThread(_shm, holder);
    return true;
  }
  // Marked while still held, so whoever takes it next is told.
  uint32_t* sleepers = __Sleepers();
  __atomic_or_fetch(sleepers, kLeftHeld, __ATOMIC_SEQ_CST);
  for (; held != 0 && PosixMutexUnlock(mutex) == 0; --held) {
  }
  Store(_held, 0);
  if (Holder(mutex) == self) {
    // Still held through another object of the thread: not left. The view
    // stays mapped while the mutex is on the thread's list at its address
    // (it was first taken through this object): the shared memory sees to
    // that as it goes.
    __atomic_and_fetch(sleepers, sync_internal::kSleeperCount, __ATOMIC_SEQ_CST);
  } else if ((__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) & sync_internal::kSleeperCount) != 0) {
    PosixFutexWakeOne(MutexFutexWord(mutex));  // as Unlock does
  }
  return false;
}

void CProcMutex::__Taken(pid_t before) KL_NOTHROW {
  Block* block = __Block();
  // The word names the calling thread now; when it named another thread or
  // none before, the hold is a new one.
  if (Holder(&block->mutex) != before) {
    const uint64_t hold = Load(block->hold) + 1;
    Store(block->hold, hold);
    Store(block->holderProcess, static_cast<uint32_t>(_use.Pid()));
    Store(_hold, hold);
    Store(_held, 1);
  } else if (Load(_hold) == Load(block->hold)) {
    Store(_held, Load(_held) + 1);
  } else {
    Store(_hold, Load(block->hold));
    Store(_held, 1);
  }
  uint32_t* sleepers = __Sleepers();
  if ((Load(*sleepers) & kLeftHeld) != 0) {
    __atomic_and_fetch(sleepers, sync_internal::kSleeperCount, __ATOMIC_SEQ_CST);
    __atomic_store_n(&_ownerDied, 1u, __ATOMIC_RELAXED);
  }
}

CProcMutex::Block* CProcMutex::__Block() const KL_NOTHROW {
  return static_cast<Block*>(_shm.GetAddress());
}

void CProcMutex::__Setup(bool lockNow, const UseFailure& failure) KL_THROWS(mutexExp) {
  Block* block = __Block();
  // A block this use did not make stays as it was found when the set-up
  // fails: it may be another program's object, and its name theirs.
  auto abandon = [this] {
    if (!_use.Made()) _use.Leave();
  };
  PidNamespace mine;
  bool ready;
  try {
    sync_internal::LookAtPidNamespace("CProcMutex::CProcMutex", 1, &mine);
    // Normally the creator sets the mutex up; whoever comes next does when
    // the creator died before it had.
    ready = sync_internal::SetUpBlock(
        _shm, sizeof(Block), offsetof(Block, ready),
        [this, block, &mine] {
          sync_internal::InitRecursiveMutex(&block->mutex, true, "CreateNamedMutex");
          block->pidNamespace = mine;
          _creator = true;
        },
        _use.Descriptor());
  } catch (...) {
    abandon();
    throw;
  }
  if (!ready) {
    _use.EndSetUp();
    abandon();
    failure.NotReady();
  }
  // Asked while no other use begins (each begins under the set-up lock). A
  // refused use is this process's use all the same: it ends as any does,
  // with the constructor, and removes the name when it is the last.
  const bool ours = __TakePidNamespace(mine);
  _use.EndSetUp();
  if (!ours) failure.OtherPidNamespace(block->pidNamespace, mine);
  try {
    // A cancellation of the thread held off while the use began and the
    // block was set up acts here, before the mutex is taken; so does one
    // held off by a named object let go of before (a loop of them ends).
    TakeUpCancellation();
    if (lockNow) Lock();
  } catch (...) {
    // The destructor does not run for a failed constructor; nor for a
    // cancelled one, whose wait for the mutex took nothing.
    __Retire(true);
    throw;
  }
}

bool CProcMutex::__TakePidNamespace(const PidNamespace& mine) KL_NOTHROW {
  Block* block = __Block();
  if (SamePidNamespace(block->pidNamespace, mine)) return true;
  // A use of the other namespace left (every process that has the mutex
  // holds one): refused. None left (its users died, with their namespace
  // too): alone, this use lets no other begin until it has taken the mutex
  // over, as after any death: a holder that died holding it left it to the
  // next lock (EOWNERDEAD, TakeOwnerDied), and nobody sleeps in it any more.
  if (!_use.TakeAlone()) return false;
  block->pidNamespace = mine;
  // A holder's death still marked is told as a mutex left held: its id is
  // one of the other namespace, whose processes have all gone.
  if (Load(block->holderDied) != 0) {
    __atomic_or_fetch(&block->sleepers, kLeftHeld, __ATOMIC_SEQ_CST);
  }
  Store(block->holderProcess, 0);
  Store(block->holderDied, 0);
  __atomic_and_fetch(&block->sleepers, kLeftHeld, __ATOMIC_SEQ_CST);
  _use.Share();
  return true;
}

void CProcMutex::__RequirePidNamespace(const PidNamespace& mine, const char* where)
    KL_THROWS(mutexExp) {
  const PidNamespace& its = __Block()->pidNamespace;
  if (SamePidNamespace(its, mine)) return;
  ThrowError<mutexExp>(CErrMsg(where, "named mutex used from another PID namespace")
                           .Field("its PID namespace", ShownPidNamespace(its))
                           .Field("this PID namespace", ShownPidNamespace(mine)),
                       EXDEV, 4);
}

void CProcMutex::__CheckForked(const char* where) KL_THROWS(mutexExp) {
  const uint64_t forks = ForksDownTheLine();
  if (__atomic_load_n(&_forks, __ATOMIC_RELAXED) == forks) return;
  // A child forked into a PID namespace of its own, after an unshare, is a
  // user of another namespace.
  PidNamespace mine;
  sync_internal::LookAtPidNamespace(where, 4, &mine);
  __RequirePidNamespace(mine, where);
  // The levels counted were a forebear's, held by a thread this process
  // does not have.
  Store(_held, 0);
  __atomic_store_n(&_forks, forks, __ATOMIC_RELAXED);
  // A cancellation held off while the namespace was read acts before the
  // lock.
  TakeUpCancellation();
}

void CProcMutex::__ThrowWrapped(const char* what, const stringEx& shownName,
                                const shmemExp& inner) KL_THROWS(mutexExp) {
  throw mutexExp(CErrMsg("CProcMutex::CProcMutex", what).Field("name", shownName).Inner(inner).Text(),
                 1);
}

bool CProcMutex::__LockFailed(const char* where, int err) KL_THROWS(mutexExp) {
  if (err != EOWNERDEAD) sync_internal::ThrowLockFailure(where, err);
  // Made consistent at once, so that it can be let go of as any; the death
  // is marked, and told once the dead holder's process has ended
  // (__PassDeadHolder).
  uint32_t told = 0;
  sync_internal::MendMutex(GetHandle(), where, &told);
  Store(__Block()->holderDied, 1);
  return true;
}

bool CProcMutex::__PassDeadHolder(pid_t before, DeadHolder deadHolder,
                                  const struct timespec* deadline) KL_CANCELS {
  Block* block = __Block();
  // Held before (a level more): nothing to wait for.
  if (Holder(&block->mutex) == before) return true;
  // Held meanwhile, so that nobody takes it before that process has ended;
  // given back as it was (its holder's death still marked) when a wait runs
  // out or is cancelled.
  class GiveBack {
   public:
    explicit GiveBack(CProcMutex* owner) : owner_(owner), armed_(true) {}
    ~GiveBack() {
      if (armed_) owner_->__GiveBack();
    }
    void Disarm() { armed_ = false; }

   private:
    CProcMutex* owner_;
    bool armed_;
  } giveBack(this);
  const uint32_t process = Load(block->holderProcess);
  const bool ended = deadHolder == kLookAtDeadHolder
                         ? !sync_internal::DeadHolderEnding(process)
                         : sync_internal::AwaitDeadHolder(process, deadline) == 0;
  if (!ended) return false;
  giveBack.Disarm();
  Store(block->holderDied, 0);
  __atomic_store_n(&_ownerDied, 1u, __ATOMIC_RELAXED);
  return true;
}

void CProcMutex::__GiveBack() KL_NOTHROW {
  pthread_mutex_t* mutex = GetHandle();
  PosixMutexUnlock(mutex);
  if ((__atomic_load_n(__Sleepers(), __ATOMIC_SEQ_CST) & sync_internal::kSleeperCount) != 0) {
    PosixFutexWakeOne(MutexFutexWord(mutex));  // as Unlock does
  }
}

void CProcMutex::__ThrowUnlockFailure(int err) KL_THROWS(mutexExp) {
  sync_internal::ThrowUnlockFailure("CProcMutex::Unlock", err);
}

uint32_t* CProcMutex::__Sleepers() const KL_NOTHROW { return &__Block()->sleepers; }

bool CProcMutex::Lock() KL_THROWS(mutexExp) {
  __CheckForked("CProcMutex::Lock");
  pthread_mutex_t* mutex = GetHandle();
  const pid_t before = Holder(mutex);
  int err = PosixMutexTryLock(mutex);
  if (err == EBUSY) err = sync_internal::WaitForRobustMutex(mutex, __Sleepers(), nullptr);
  if (err != 0) __LockFailed("CProcMutex::Lock", err);
  if (HolderDiedIn(static_cast<Block*>(_shm.GetAddress()))) {
    __PassDeadHolder(before, kAwaitDeadHolder, nullptr);
  }
  __Taken(before);
  return true;
}

void CProcMutex::Unlock() KL_THROWS(mutexExp) {
  // Counted down while still held, as it was counted up; only a level of
  // the present hold.
  const uint32_t held = Load(_held);
  const bool counted =
      held != 0 && Load(_hold) == Load(static_cast<Block*>(_shm.GetAddress())->hold);
  if (counted) Store(_held, held - 1);
  const int err = PosixMutexUnlock(GetHandle());
  if (err != 0) {
    if (counted) Store(_held, held);
    __ThrowUnlockFailure(err);
  }
  // The C library's unlock wakes a sleeper only when the mutex is marked as
  // having some. A locker woken to take it and killed before it did takes
  // that wake with it, and one that took the mutex by a try cleared the
  // mark: so while any locker may sleep, the unlock wakes one as well.
  if ((__atomic_load_n(__Sleepers(), __ATOMIC_SEQ_CST) & sync_internal::kSleeperCount) != 0) {
    PosixFutexWakeOne(MutexFutexWord(GetHandle()));
  }
}

bool CProcMutex::TryLock() KL_THROWS(mutexExp) {
  __CheckForked("CProcMutex::TryLock");
  pthread_mutex_t* mutex = GetHandle();
  const pid_t before = Holder(mutex);
  const int err = PosixMutexTryLock(mutex);
  if (err == EBUSY) return false;
  if (err != 0) __LockFailed("CProcMutex::TryLock", err);
  if (HolderDiedIn(static_cast<Block*>(_shm.GetAddress())) &&
      !__PassDeadHolder(before, kLookAtDeadHolder, nullptr)) {
    TakeUpCancellation();  // held off while the dead holder's process was looked at
    return false;
  }
  __Taken(before);
  return true;
}

bool CProcMutex::TimedLock(uint32_t ms) KL_THROWS(mutexExp) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFF) return Lock();
  return TimedLock(sync_internal::DeadlineAfter(ms));
}

bool CProcMutex::TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp) {
  __CheckForked("TimedLock");
  pthread_mutex_t* mutex = GetHandle();
  const pid_t before = Holder(mutex);
  int err = PosixMutexTryLock(mutex);
  if (err == EBUSY) err = sync_internal::WaitForRobustMutex(mutex, __Sleepers(), &deadline);
  if (err == ETIMEDOUT) return false;
  if (err != 0) __LockFailed("TimedLock", err);
  if (HolderDiedIn(static_cast<Block*>(_shm.GetAddress())) &&
      !__PassDeadHolder(before, kAwaitDeadHolder, &deadline)) {
    return false;
  }
  __Taken(before);
  return true;
}

}  // namespace Kelu
