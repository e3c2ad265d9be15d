#include "sync/procmutex.h"

#include <errno.h>
#include <stddef.h>

#include <exception>

#include "platform/errhnd.h"
#include "platform/futex.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/internal/links.h"
#include "sync/internal/mutexcore.h"
#include "sync/internal/namedblock.h"
#include "sync/posix_named.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

}  // namespace

// The shared memory of a named mutex: the mutex, the ready mark, and the
// count of lockers that may sleep in the mutex.
struct CProcMutex::Block {
  pthread_mutex_t mutex;
  uint32_t ready;
  uint32_t sleepers;
};

namespace {

// Counts the calling thread among the lockers that may sleep in a mutex for
// its lifetime. One killed meanwhile stays counted, which costs every later
// unlock a needless wake.
class CSleeperCount {
 public:
  explicit CSleeperCount(uint32_t* count) : count_(count) {
    __atomic_add_fetch(count_, 1u, __ATOMIC_SEQ_CST);
  }
  ~CSleeperCount() { __atomic_sub_fetch(count_, 1u, __ATOMIC_SEQ_CST); }
  CSleeperCount(const CSleeperCount&) = delete;
  CSleeperCount& operator=(const CSleeperCount&) = delete;

 private:
  uint32_t* count_;
};

}  // namespace

CProcMutex::CProcMutex(bool lockNow, const char* name) KL_THROWS(mutexExp) try
    : _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr), _ownerDied(0) {
  if (!__Setup(lockNow)) __ThrowNotReady(sync_internal::ShownName(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::CProcMutex(bool lockNow, const wchar_t* name) KL_THROWS(mutexExp) try
    : _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr), _ownerDied(0) {
  if (!__Setup(lockNow)) __ThrowNotReady(sync_internal::ShownName(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::CProcMutex(const char* name) KL_THROWS(mutexExp) try
    : _shm(sync_internal::SizeUnsizedObject(name, sizeof(Block)), SHMEM_READ_WRITE, nullptr),
      _ownerDied(0) {
  if (!__Setup(false)) __ThrowNotReady(sync_internal::ShownName(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::CProcMutex(const wchar_t* name) KL_THROWS(mutexExp) try
    : _shm(sync_internal::SizeUnsizedObject(name, sizeof(Block)), SHMEM_READ_WRITE, nullptr),
      _ownerDied(0) {
  if (!__Setup(false)) __ThrowNotReady(sync_internal::ShownName(name));
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open shared memory", sync_internal::ShownName(name), e);
}

CProcMutex::~CProcMutex() KL_THROWS(mutexExp) try {
  if (!_shm.IsCreator()) return;
  Block* block = __Block();
  sync_internal::MarkBlockGone(&block->ready);
  const int err = PosixMutexDestroy(&block->mutex);
  if (err != 0 && !std::uncaught_exception()) {
    sync_internal::ThrowDestroyFailure("CProcMutex::~CProcMutex", err);
  }
} catch (const shmemExp& e) {
  // The shared memory let go of badly (it says nothing while another
  // exception propagates): a failure of the mutex's own.
  throw mutexExp(CErrMsg("CProcMutex::~CProcMutex", "failed close mutex").Inner(e).Text(), 3);
}

void CProcMutex::__Disown() KL_NOTHROW { sync_internal::DisownShMem(_shm); }

CProcMutex::Block* CProcMutex::__Block() const KL_NOTHROW {
  return static_cast<Block*>(_shm.GetAddress());
}

bool CProcMutex::__Setup(bool lockNow) KL_THROWS(mutexExp) {
  Block* block = __Block();
  // Normally the creator sets the mutex up; whoever comes next does when the
  // creator died before it had.
  if (!sync_internal::SetUpBlock(_shm, sizeof(Block), offsetof(Block, ready), [block] {
        sync_internal::InitRecursiveMutex(&block->mutex, true, "CreateNamedMutex");
      })) {
    return false;
  }
  if (lockNow) {
    try {
      Lock();
    } catch (...) {
      // The destructor does not run for a failed constructor.
      if (_shm.IsCreator()) {
        sync_internal::MarkBlockGone(&block->ready);
        PosixMutexDestroy(&block->mutex);
      }
      throw;
    }
  }
  return true;
}

void CProcMutex::__ThrowNotReady(const stringEx& shownName) KL_THROWS(mutexExp) {
  ThrowError<mutexExp>(CErrMsg("CProcMutex::CProcMutex", "named mutex not initialised by its creator")
                           .Field("name", shownName),
                       EAGAIN, 1);
}

void CProcMutex::__ThrowWrapped(const char* what, const stringEx& shownName,
                                const shmemExp& inner) KL_THROWS(mutexExp) {
  throw mutexExp(CErrMsg("CProcMutex::CProcMutex", what).Field("name", shownName).Inner(inner).Text(),
                 1);
}

bool CProcMutex::__LockFailed(const char* where, int err) KL_THROWS(mutexExp) {
  if (err != EOWNERDEAD) sync_internal::ThrowLockFailure(where, err);
  sync_internal::MendMutex(GetHandle(), where, &_ownerDied);
  return true;
}

void CProcMutex::__ThrowUnlockFailure(int err) KL_THROWS(mutexExp) {
  sync_internal::ThrowUnlockFailure("CProcMutex::Unlock", err);
}

uint32_t* CProcMutex::__Sleepers() const KL_NOTHROW { return &__Block()->sleepers; }

bool CProcMutex::Lock() KL_THROWS(mutexExp) {
  int err;
  {
    CSleeperCount counted(__Sleepers());
    err = GetSyncPosixCalls().pthread_mutex_lock(GetHandle());
  }
  return err == 0 || __LockFailed("CProcMutex::Lock", err);
}

void CProcMutex::Unlock() KL_THROWS(mutexExp) {
  const int err = GetSyncPosixCalls().pthread_mutex_unlock(GetHandle());
  if (err != 0) __ThrowUnlockFailure(err);
  // The C library's unlock wakes a sleeper only when the mutex is marked as
  // having some. A locker woken to take it and killed before it did takes
  // that wake with it, and one that took the mutex meanwhile marked none: so
  // while any locker may sleep, the unlock wakes one as well.
  if (__atomic_load_n(__Sleepers(), __ATOMIC_SEQ_CST) != 0) {
    PosixFutexWakeOne(MutexFutexWord(GetHandle()));
  }
}

bool CProcMutex::TryLock() KL_THROWS(mutexExp) {
  return sync_internal::TryLockMutex(GetHandle(), "CProcMutex::TryLock", &_ownerDied);
}

bool CProcMutex::TimedLock(uint32_t ms) KL_THROWS(mutexExp) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFF) return Lock();
  return TimedLock(sync_internal::DeadlineAfter(ms));
}

bool CProcMutex::TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp) {
  CSleeperCount counted(__Sleepers());
  return sync_internal::TimedLockMutex(GetHandle(), deadline, &_ownerDied);
}

}  // namespace Kelu
