// The light locks: CFastLock, a recursive lock that costs one atomic addition
// to take and one to release when uncontended and makes a wait semaphore only
// the first time two threads meet on it; CFastLockGuard, which holds one for a
// scope; and CFastSem, the light counting semaphore built the same way.
// Neither's wait is a cancellation point, as the C library's mutexes' is not.
// Thread-safety: every operation may be called from any thread; a lock must
// outlive its users. Both classes have constexpr constructors, so a static
// lock is constant-initialised and usable from any static initialiser.
//
//   static CFastLock cacheLock;
//   { CFastLockGuard guard(cacheLock); ...use the cache... }
#ifndef KELU_SYNC_FASTLOCK_H_
#define KELU_SYNC_FASTLOCK_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <exception>

#include "platform/nocancel.h"
#include "platform/threading.h"
#include "string/klexp.h"
#include "string/throws.h"
#include "sync/sem.h"

namespace Kelu {

// Non-zero lets CFastLock::Lock(spinCount) and CFastLock::TryLock spin before
// they sleep (resp. FASTSEM_CAN_SPIN for CFastSem). Both are 0 at load; the
// synchronisation unit's start-up sets them when the machine has more than
// one processor.
extern std::atomic<int64_t> FASTLOCK_CAN_SPIN;
extern std::atomic<int64_t> FASTSEM_CAN_SPIN;

class CFastLock {
 public:
  // A free lock: count -1, recursion 0, no owner, no wait semaphore.
  constexpr CFastLock() KL_NOTHROW : count_(-1), recursion_(0), owner_(0), waitSem_(nullptr) {}
  // Frees the wait semaphore when one was made; does not look at whether the
  // lock is held. Throws semExp code 3 when destroying the semaphore fails.
  ~CFastLock() KL_THROWS(syncExp) {
    if (waitSem_.load(std::memory_order_relaxed) != nullptr) __FreeWaitSem(waitSem_);
  }

  CFastLock(const CFastLock&) = delete;
  CFastLock& operator=(const CFastLock&) = delete;

  // Takes the lock (again, when the caller holds it), waiting as long as
  // needed. Throws semExp (a syncExp) when the wait semaphore fails.
  void Lock() KL_THROWS(syncExp) {
    const pthread_t self = CurrentThreadHandle();
    if (ProcessIsSingleThreaded() && __LockAlone(self)) return;
    if (count_.fetch_add(1) != -1) {
      if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return;
      }
      // Taking a lock is no cancellation point: a waiter unwound here would
      // stay counted, and the lock would never be free again.
      CNoCancelGuard noCancel;
      __GetWaitSem(waitSem_)->P();  // Unlock hands the lock over to us.
    }
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
  }

  // As Lock(), but when spinning is allowed first makes up to spinCount
  // attempts without sleeping.
  void Lock(int spinCount) KL_THROWS(syncExp) {
    const pthread_t self = CurrentThreadHandle();
    if (ProcessIsSingleThreaded() && __LockAlone(self)) return;
    if (FASTLOCK_CAN_SPIN.load(std::memory_order_relaxed) != 0) {
      for (int i = 0; i < spinCount; ++i) {
        if (__TryAcquire(self)) return;
      }
    }
    Lock();
  }

  // Takes the lock if it can within about ms milliseconds: 0 makes one
  // attempt, above 0x7FFFFFFE waits without limit; otherwise tries in 10 ms
  // rounds. Throws semExp (a syncExp) when the wait semaphore fails.
  bool TryLock(uint32_t ms) KL_THROWS(syncExp) {
    if (ms == 0) return __TryAcquire(CurrentThreadHandle());
    if (ms > 0x7FFFFFFE) {
      Lock();
      return true;
    }
    return __TryLockRounds(ms);
  }

  // Releases one level of the lock, handing it to a waiting thread when it
  // becomes free. Requires: the caller holds the lock.
  void Unlock() KL_THROWS(syncExp) {
    if (ProcessIsSingleThreaded()) {
      __UnlockAlone();
      return;
    }
    if (--recursion_ > 0) {
      count_.fetch_sub(1);
      return;
    }
    owner_.store(0, std::memory_order_relaxed);
    if (count_.fetch_sub(1) > 0) __GetWaitSem(waitSem_)->V(1);
  }

  // The wait semaphore, made and installed first when missing. Throws semExp
  // code 1 when it cannot be made.
  CSem* GetWaitSem() KL_THROWS(syncExp) { return __GetWaitSem(waitSem_); }

  // For a fork handler in a child forked from a process with threads: only
  // the calling thread went on into the child, so the levels it holds stay
  // and the lock is otherwise free; whatever another thread of the parent
  // held or waited for is dropped, and a wake the semaphore kept for such a
  // waiter is taken back. Requires: the child runs on the calling thread
  // alone, and what the lock guards is whole (no other thread was changing
  // it, or the caller does not need it to be).
  void __ResetInChild() KL_NOTHROW {
    if (owner_.load(std::memory_order_relaxed) == CurrentThreadHandle() && recursion_ > 0) {
      count_.store(recursion_ - 1);
    } else {
      owner_.store(0, std::memory_order_relaxed);
      recursion_ = 0;
      count_.store(-1);
    }
    CSem* sem = waitSem_.load();
    try {
      while (sem != nullptr && sem->TryP()) {
      }
    } catch (...) {
    }
  }

  // Observers of the lock's words, for diagnostics and tests; only the owner
  // reads a stable recursion depth.
  int64_t GetCount() const KL_NOTHROW { return count_.load(); }
  int64_t GetRecursion() const KL_NOTHROW { return recursion_; }
  pthread_t GetOwner() const KL_NOTHROW { return owner_.load(std::memory_order_relaxed); }
  bool HasWaitSem() const KL_NOTHROW { return waitSem_.load() != nullptr; }

  // Shared by CFastLock and CFastSem: returns the semaphore installed in
  // slot, installing a new CSem(0, 1) first when there is none (the loser of
  // a race destroys its own); frees the installed one.
  static CSem* __GetWaitSem(std::atomic<CSem*>& slot) KL_THROWS(semExp) {
    CSem* sem = slot.load();
    return sem != nullptr ? sem : __InstallWaitSem(slot);
  }
  static CSem* __InstallWaitSem(std::atomic<CSem*>& slot) KL_THROWS(semExp);
  static void __FreeWaitSem(std::atomic<CSem*>& slot) KL_THROWS(semExp);

 private:
  // Lock and Unlock while the process runs on one thread: no other thread can
  // see the lock or wait for it (pthread_create orders these plain updates
  // before anything a new thread reads), so the count follows the recursion
  // depth and is stored, not added to, as the C library's own mutexes do.
  // False when the lock is held by a thread that is gone (a fork of a process
  // with threads): the caller then waits as usual.
  bool __LockAlone(pthread_t self) KL_NOTHROW {
    const int64_t count = count_.load(std::memory_order_relaxed);
    if (count == -1) {
      count_.store(0, std::memory_order_relaxed);
      owner_.store(self, std::memory_order_relaxed);
      recursion_ = 1;
      return true;
    }
    if (owner_.load(std::memory_order_relaxed) != self) return false;
    count_.store(count + 1, std::memory_order_relaxed);
    ++recursion_;
    return true;
  }
  void __UnlockAlone() KL_NOTHROW {
    const int64_t depth = --recursion_;
    if (depth == 0) owner_.store(0, std::memory_order_relaxed);
    count_.store(depth - 1, std::memory_order_relaxed);
  }

  // One attempt that never waits: takes the free lock or re-enters our own.
  bool __TryAcquire(pthread_t self) KL_NOTHROW {
    int64_t expected = -1;
    if (count_.load(std::memory_order_relaxed) == -1 &&
        count_.compare_exchange_strong(expected, 0)) {
      owner_.store(self, std::memory_order_relaxed);
      recursion_ = 1;
      return true;
    }
    if (owner_.load(std::memory_order_relaxed) == self) {
      count_.fetch_add(1);
      ++recursion_;
      return true;
    }
    return false;
  }
  bool __TryLockRounds(uint32_t ms) KL_THROWS(syncExp);

  // -1 when free; +1 for every acquisition through the counting path
  // (re-entries and waiters included), -1 for every release.
  std::atomic<int64_t> count_;
  // Levels held by the owner; read and written by the owner only.
  int64_t recursion_;
  // The owning thread, 0 when free; written by the owner only.
  std::atomic<pthread_t> owner_;
  // Made on first contention, kept until the lock is destroyed.
  std::atomic<CSem*> waitSem_;
};

static_assert(sizeof(CFastLock) == 32, "CFastLock is four 64-bit words");

// A process-wide CFastLock that is never destroyed, for static storage:
// constant-initialised, so usable from any static initialiser, and kept
// (with its wait semaphore) to the end of the process, as a thread may still
// take it while exit() runs the static destructors in another.
union CLastingFastLock {
  constexpr CLastingFastLock() KL_NOTHROW : lock() {}
  ~CLastingFastLock() {}
  CFastLock lock;
};

// Holds one level of a CFastLock from construction to Release or destruction.
class CFastLockGuard {
 public:
  explicit CFastLockGuard(CFastLock& lock) KL_THROWS(syncExp) : lock_(&lock), held_(true) {
    lock.Lock();
  }
  CFastLockGuard(CFastLock& lock, int spinCount) KL_THROWS(syncExp) : lock_(&lock), held_(true) {
    lock.Lock(spinCount);
  }
  // Unlocks when still held; a failure of Unlock is dropped while another
  // exception propagates and passes out otherwise.
  ~CFastLockGuard() KL_THROWS(syncExp) {
    if (!held_) return;
    try {
      lock_->Unlock();
    } catch (syncExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }

  CFastLockGuard(const CFastLockGuard&) = delete;
  CFastLockGuard& operator=(const CFastLockGuard&) = delete;

  // Lets the lock go before the end of the scope.
  void Release() KL_THROWS(syncExp) {
    if (held_) {
      held_ = false;
      lock_->Unlock();
    }
  }

 private:
  CFastLock* lock_;
  bool held_;
};

// The light counting semaphore: a count of -N for N free units decides, and a
// CSem made on first need carries the waits.
class CFastSem {
 public:
  constexpr explicit CFastSem(int64_t freeUnits) KL_NOTHROW : count_(-freeUnits),
                                                              waitSem_(nullptr) {}
  // Frees the wait semaphore when one was made. Throws semExp code 3.
  ~CFastSem() KL_THROWS(semExp) {
    if (waitSem_.load(std::memory_order_relaxed) != nullptr) CFastLock::__FreeWaitSem(waitSem_);
  }

  CFastSem(const CFastSem&) = delete;
  CFastSem& operator=(const CFastSem&) = delete;

  // Takes a unit, waiting as long as needed; no cancellation point, as a
  // waiter unwound here would stay counted. Throws semExp.
  void P() KL_THROWS(semExp) {
    if (count_.fetch_add(1) >= 0) {
      CNoCancelGuard noCancel;
      CFastLock::__GetWaitSem(waitSem_)->P();
    }
  }

  // As P(), but when spinning is allowed first makes spinCount attempts
  // without sleeping; spinCount 0 then busy-waits without ever blocking.
  void P(int spinCount) KL_THROWS(semExp) {
    if (FASTSEM_CAN_SPIN.load(std::memory_order_relaxed) != 0) {
      if (spinCount == 0) {
        while (!__TryTake()) {
        }
        return;
      }
      for (int i = 0; i < spinCount; ++i) {
        if (__TryTake()) return;
      }
    }
    P();
  }

  // Takes a unit if it can within about ms milliseconds: 0 makes one
  // attempt, above 0x7FFFFFFE waits without limit; otherwise tries in 10 ms
  // rounds. Throws semExp.
  bool TimedWait(uint32_t ms) KL_THROWS(semExp) {
    if (ms == 0) return __TryTake();
    if (ms > 0x7FFFFFFE) {
      P();
      return true;
    }
    return __TimedWaitRounds(ms);
  }

  // Returns one unit, waking one waiter if there is one. Throws semExp.
  void V() KL_THROWS(semExp) {
    if (count_.fetch_sub(1) > 0) CFastLock::__GetWaitSem(waitSem_)->V(1);
  }

  // The wait semaphore, made and installed first when missing.
  CSem* GetWaitSem() KL_THROWS(semExp) { return CFastLock::__GetWaitSem(waitSem_); }

  // -N while N units are free; the number of waiters when positive.
  int64_t GetCount() const KL_NOTHROW { return count_.load(); }
  bool HasWaitSem() const KL_NOTHROW { return waitSem_.load() != nullptr; }

 private:
  // One attempt that never waits: takes a free unit when there is one.
  bool __TryTake() KL_NOTHROW {
    int64_t count = count_.load();
    return count < 0 && count_.compare_exchange_strong(count, count + 1);
  }
  bool __TimedWaitRounds(uint32_t ms) KL_THROWS(semExp);

  std::atomic<int64_t> count_;
  std::atomic<CSem*> waitSem_;
};

static_assert(sizeof(CFastSem) == 16, "CFastSem is two 64-bit words");

}  // namespace Kelu

#endif  // KELU_SYNC_FASTLOCK_H_
