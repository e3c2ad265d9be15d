// The read/write locks: any number of threads hold a shared (read) lock at
// once, or one thread holds an exclusive (write) lock. Both kinds are
// recursive. A thread that holds every read on a lock turns them into
// exclusive access by asking for it (its reads become exclusive levels); a
// writer that asks for a read gets one more exclusive level. Writers are
// preferred: while a writer waits, a thread that holds no read waits behind
// it, while a thread that already reads is admitted at once (it could not
// finish otherwise). A writer that finds readers first watches a few
// microseconds for a moment without any before it holds new readers back.
//
// Three variants differ only in what a blocked thread waits on (the gate):
//   CRWLock      a CSem;                    timed acquisitions
//   CFastRWLock  a CFastSem;                timed acquisitions
//   CSpinRWLock  a CFastSem with a spin count set by the creator; untimed only
// Locks are taken and released through CRWLockGuard<Lock>, one level per guard.
//
// Joining or leaving a group of readers, and taking or leaving a free lock,
// cost one atomic operation on the lock's state word (plus a read and a store
// of the caller's read count); the internal light lock is taken only by a
// thread that must sleep, wake sleepers or take the lock as a writer that had
// to wait. A blocked thread first watches the state for a short while on
// multi-processor machines, then sleeps on the gate; nobody waits on the gate
// while holding the internal lock. No acquisition is a cancellation point.
//
// Upgrades: a reader that asks for exclusive access while others read keeps
// its reads, counts as a waiting writer (holding back new readers) and checks
// every short while until only its own reads remain. Only one such upgrade
// waits at a time: a second reader that asks while one waits would wait for
// the first for ever, so an untimed LockExclusive gives its reads up and waits
// as a plain writer (on success it holds its reads as exclusive levels again;
// others may have written meanwhile), while TryLockExclusive keeps its reads
// and fails when its time runs out.
//
// Thread-safety: every operation may be called from any thread; a guard is
// used by the thread that made it, and a lock must outlive its guards. Each
// lock holds one thread-specific key (the system has about a thousand).
//
//   CRWLock lock;
//   { CRWLockGuard<CRWLock> reading(lock); reading.LockShared(); ...read... }
//   { CRWLockGuard<CRWLock> writing(lock); writing.TryLockExclusive(50);
//     if (writing.IsHeld()) ...write... }
#ifndef KELU_SYNC_RWLOCK_H_
#define KELU_SYNC_RWLOCK_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <exception>

#include "platform/threading.h"
#include "string/klexp.h"
#include "string/throws.h"
#include "sync/fastlock.h"
#include "sync/sem.h"
#include "thread/tlsslot.h"

namespace Kelu {

namespace rwlock_internal {

// The gates. Each starts without a free unit: a unit is posted only for a
// thread that has registered to wait.
class SemGate {
 public:
  SemGate() KL_THROWS(semExp) : sem_(0, 0x7FFFFFFF) {}
  void Wait() KL_THROWS(semExp) { sem_.P(); }
  bool Wait(uint32_t ms) KL_THROWS(semExp) { return sem_.TimedWait(ms); }
  void Post(uint32_t units) KL_THROWS(semExp) { sem_.V(units); }

 private:
  CSem sem_;
};

class FastSemGate {
 public:
  FastSemGate() KL_NOTHROW : sem_(0) {}
  void Wait() KL_THROWS(semExp) { sem_.P(); }
  bool Wait(uint32_t ms) KL_THROWS(semExp) { return sem_.TimedWait(ms); }
  void Post(uint32_t units) KL_THROWS(semExp) {
    for (; units > 0; --units) sem_.V();
  }

 private:
  CFastSem sem_;
};

// Every wait spins spinCount times first (0: spins without limit) while
// FASTSEM_CAN_SPIN is set. The timed wait only takes back a unit that may
// already be there (see TRWLock::__AwaitGate).
class SpinGate {
 public:
  explicit SpinGate(int32_t spinCount) KL_NOTHROW : sem_(0), spinCount_(spinCount) {}
  void Wait() KL_THROWS(semExp) { sem_.P(spinCount_); }
  bool Wait(uint32_t ms) KL_THROWS(semExp) {
    if (ms == 0) return sem_.TimedWait(0);
    sem_.P(spinCount_);
    return true;
  }
  void Post(uint32_t units) KL_THROWS(semExp) {
    for (; units > 0; --units) sem_.V();
  }
  int32_t GetSpinCount() const KL_NOTHROW { return spinCount_; }

 private:
  CFastSem sem_;
  int32_t spinCount_;
};

}  // namespace rwlock_internal

// The algorithm the three locks share, over the gate they wait on. The
// operations are reached through CRWLockGuard.
template <typename Gate>
class TRWLock {
 public:
  // ms above this waits without limit.
  static const uint32_t kLongestWait = 0x7FFFFFFE;

  TRWLock(const TRWLock&) = delete;
  TRWLock& operator=(const TRWLock&) = delete;

  // Observers for diagnostics and tests. The state: 0 free, n read holds,
  // -d exclusive levels.
  int64_t GetState() const KL_NOTHROW {
    const int64_t seen = state_.load();
    return (seen & kWriterHolds) != 0 ? -depth_.load(std::memory_order_relaxed)
                                      : seen >> kReaderShift;
  }
  // The calling thread's read holds on this lock.
  intptr_t GetReadCount() const KL_NOTHROW { return __Mine(); }
  // The writing thread while a writer holds the lock, else 0.
  pthread_t GetWriter() const KL_NOTHROW { return writer_.load(std::memory_order_relaxed); }
  // Threads inside an exclusive acquisition that wait for others.
  int32_t GetWaitingWriters() const KL_NOTHROW {
    return waitingWriters_.load(std::memory_order_relaxed);
  }
  // Threads registered to sleep on the gate until the next wake-up.
  int32_t GetGateWaiters() const KL_NOTHROW {
    return gateWaiters_.load(std::memory_order_relaxed);
  }

  // One read hold; false when ms (above kLongestWait: no limit) ran out.
  bool __LockShared(uint32_t ms) KL_THROWS(syncExp) {
    const intptr_t mine = __Mine();
    // A thread that already reads is admitted whatever waits; others only
    // while no writer holds or waits (else the slow path takes it back).
    const int64_t before = state_.fetch_add(kReader);
    if (mine > 0 || (before & (kWriterHolds | kWriterWaiting)) == 0) {
      __SetMine(mine + 1);
      return true;
    }
    return __LockSharedSlow(ms);
  }

  // One exclusive level; false when ms ran out.
  bool __LockExclusive(uint32_t ms) KL_THROWS(syncExp) {
    const pthread_t me = CurrentThreadHandle();
    int64_t seen = 0;
    if (state_.compare_exchange_strong(seen, kWriterHolds)) {
      writer_.store(me, std::memory_order_relaxed);
      depth_.store(1, std::memory_order_relaxed);
      return true;
    }
    if ((seen & kWriterHolds) != 0 && writer_.load(std::memory_order_relaxed) == me) {
      depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return true;
    }
    return __LockExclusiveSlow(ms);
  }

  // Gives back one level: one of the caller's read holds when it has any,
  // else an exclusive level when it writes (a writer keeps no read holds: its
  // reads are exclusive levels).
  void __Release() KL_THROWS(syncExp) {
    const intptr_t mine = __Mine();
    if (mine > 0) {
      const int64_t after = state_.fetch_sub(kReader) - kReader;
      __SetMine(mine - 1);
      __AfterDrop(after);
      return;
    }
    if (writer_.load(std::memory_order_relaxed) != CurrentThreadHandle()) return;  // Holds nothing.
    const int64_t depth = depth_.load(std::memory_order_relaxed);
    depth_.store(depth - 1, std::memory_order_relaxed);
    if (depth > 1) return;
    writer_.store(0, std::memory_order_relaxed);
    __AfterDrop(state_.fetch_sub(kWriterHolds) - kWriterHolds);
  }

 protected:
  // A free lock; the arguments go to the gate.
  template <typename... GateArgs>
  explicit TRWLock(GateArgs... gateArgs) KL_THROWS(syncExp, tlsExp)
      : state_(0),
        writer_(0),
        depth_(0),
        gate_(gateArgs...),
        waitingWriters_(0),
        gateWaiters_(0),
        wakeRound_(0),
        unpicked_(0),
        upgrader_(0) {}
  ~TRWLock() KL_THROWS(syncExp, tlsExp) {}

  const Gate& __GetGate() const KL_NOTHROW { return gate_; }

 private:
  // The state word: the number of read holds (transient ones included: a
  // reader that may not come in adds itself and takes itself back) above
  // three flags. A writer's levels are counted in depth_.
  static const int kReaderShift = 3;
  static const int64_t kReader = int64_t{1} << kReaderShift;
  static const int64_t kGateWaiters = 1;    // threads sleep on the gate
  static const int64_t kWriterWaiting = 2;  // new readers must wait
  static const int64_t kWriterHolds = 4;    // a writer holds the lock

  // True when a thread sleeping on the gate could come in at state s.
  static bool __Admits(int64_t s) KL_NOTHROW {
    return (s & kWriterHolds) == 0 && ((s >> kReaderShift) == 0 || (s & kWriterWaiting) == 0);
  }
  // After a drop of holds that left state `after`: wakes the sleepers when
  // one of them could come in now.
  void __AfterDrop(int64_t after) KL_THROWS(syncExp) {
    if ((after & kGateWaiters) != 0 && __Admits(after)) __WakeIfAdmitted();
  }

  class InternalHold;
  class Deadline;

  intptr_t __Mine() const KL_NOTHROW {
    return reinterpret_cast<intptr_t>(readCounts_.GetValue());
  }
  // Stores straight into the key on the fast paths; a failure goes through
  // CTlsSlot::SetValue again, which reports it.
  void __SetMine(intptr_t count) KL_THROWS(tlsExp) {
    void* const value = reinterpret_cast<void*>(count > 0 ? count : 0);
    if (pthread_setspecific(readCounts_.GetKey(), value) != 0) readCounts_.SetValue(value);
  }

  bool __LockSharedSlow(uint32_t ms) KL_THROWS(syncExp);
  bool __LockExclusiveSlow(uint32_t ms) KL_THROWS(syncExp);
  bool __AwaitGate(InternalHold& hold, int64_t seen, const Deadline& deadline) KL_THROWS(syncExp);
  bool __LeaveSleepers(uint64_t round) KL_NOTHROW;
  bool __PollForUpgrade(InternalHold& hold, uint32_t ms, int64_t& left) KL_THROWS(syncExp);
  void __WakeIfAdmitted() KL_THROWS(syncExp);
  void __WakeIfAdmittedLocked() KL_THROWS(syncExp);
  void __DropReadersLocked(intptr_t count) KL_THROWS(syncExp);
  void __JoinWaitingWriters(bool& counted) KL_NOTHROW;
  void __LeaveWaitingWriters(bool counted, bool upgrading) KL_THROWS(syncExp);
  void __WakeSleepers() KL_THROWS(syncExp);

  // Internal lock: guards every field below but the state, the writer and
  // its depth, and every change of the state's flags but kWriterHolds.
  CFastLock lock_;
  std::atomic<int64_t> state_;
  // The writer while kWriterHolds is set; cleared by its last release.
  std::atomic<pthread_t> writer_;
  // The writer's levels; written by the writer only.
  std::atomic<int64_t> depth_;
  Gate gate_;
  // Writers that wait for others (upgrades included); kWriterWaiting is set
  // while this is not 0.
  std::atomic<int32_t> waitingWriters_;
  // Registered sleepers since the last wake-up; kGateWaiters is set while
  // this is not 0.
  std::atomic<int32_t> gateWaiters_;
  // Counts wake-ups, so that a sleeper whose time ran out knows whether a unit
  // was posted for it.
  uint64_t wakeRound_;
  // Units posted whose sleepers have not taken the internal lock back yet.
  int32_t unpicked_;
  // The reader whose upgrade waits, or 0.
  pthread_t upgrader_;
  // Per thread: the read holds this thread has on the lock.
  CTlsSlot readCounts_;
};

// The lock whose threads wait on a CSem; timed acquisitions.
class CRWLock : public TRWLock<rwlock_internal::SemGate> {
 public:
  static const bool kTimedAcquisitions = true;
  // Throws semExp (a syncExp) when the gate cannot be made, tlsExp when no
  // thread-specific key is left.
  CRWLock() KL_THROWS(syncExp, tlsExp) {}
};

// The lock whose threads wait on a CFastSem; timed acquisitions.
class CFastRWLock : public TRWLock<rwlock_internal::FastSemGate> {
 public:
  static const bool kTimedAcquisitions = true;
  // Throws tlsExp when no thread-specific key is left.
  CFastRWLock() KL_THROWS(syncExp, tlsExp) {}
};

// The lock whose threads wait on a CFastSem with gateSpinCount attempts
// before sleeping (0: spinning without limit) on multi-processor machines.
class CSpinRWLock : public TRWLock<rwlock_internal::SpinGate> {
 public:
  static const bool kTimedAcquisitions = false;
  explicit CSpinRWLock(int32_t gateSpinCount) KL_THROWS(syncExp, tlsExp)
      : TRWLock(gateSpinCount) {}
  int32_t GetGateSpinCount() const KL_NOTHROW { return __GetGate().GetSpinCount(); }
};

// Holds one level of a read/write lock: a read hold or an exclusive level,
// taken by one of the acquisitions (one per guard) and released by the
// destructor. The acquisitions report through IsHeld.
template <typename TLock>
class CRWLockGuard {
 public:
  explicit CRWLockGuard(TLock& lock) KL_NOTHROW : lock_(&lock), held_(false) {}
  // Releases the level when one is held; a failure is dropped while another
  // exception propagates and passes out otherwise.
  ~CRWLockGuard() KL_THROWS(syncExp) {
    if (!held_) return;
    try {
      lock_->__Release();
    } catch (syncExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }

  CRWLockGuard(const CRWLockGuard&) = delete;
  CRWLockGuard& operator=(const CRWLockGuard&) = delete;

  // Takes one read hold, waiting as long as needed.
  void LockShared() KL_THROWS(syncExp) { held_ = lock_->__LockShared(0xFFFFFFFF); }
  // Takes one exclusive level, waiting as long as needed.
  void LockExclusive() KL_THROWS(syncExp) { held_ = lock_->__LockExclusive(0xFFFFFFFF); }
  // As LockShared, giving up after about ms milliseconds of waiting (0: no
  // wait; above 0x7FFFFFFE: no limit).
  void TryLockShared(uint32_t ms) KL_THROWS(syncExp) {
    static_assert(TLock::kTimedAcquisitions, "this lock has no timed acquisitions");
    held_ = lock_->__LockShared(ms);
  }
  // As LockExclusive, giving up after about ms milliseconds. A reader that
  // waits for others' reads to end checks every 10 ms.
  void TryLockExclusive(uint32_t ms) KL_THROWS(syncExp) {
    static_assert(TLock::kTimedAcquisitions, "this lock has no timed acquisitions");
    held_ = lock_->__LockExclusive(ms);
  }

  // True while the guard holds its level.
  bool IsHeld() const KL_NOTHROW { return held_; }

 private:
  TLock* lock_;
  bool held_;
};

}  // namespace Kelu

#endif  // KELU_SYNC_RWLOCK_H_
