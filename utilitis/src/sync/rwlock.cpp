// The read/write locks' slow paths: everything that waits, wakes or hands the
// lock between a group of readers and a writer, under the internal lock.
//
// Sleepers register under the internal lock (count and kGateWaiters flag)
// and then wait on the gate with the internal lock let go. The flag is set
// only while the state still bars the sleeper. Every change that can let a
// sleeper in (the last read or the writer leaving, a reader taking back its
// try, the last waiting writer giving up) sees the flag in the state it
// leaves and then, under the internal lock, clears it and posts one unit per
// registered sleeper when the state still admits one of them. A woken sleeper
// looks at the state again and registers anew when it is still barred, so no
// wake-up has to pick the right
// thread. Until every posted unit is picked up, nobody starts a new wait on
// the gate: a newcomer could take a unit meant for an earlier sleeper, which
// would then sleep on while nothing is left to wake it.
#include "sync/rwlock.h"

#include <chrono>

#include "platform/nocancel.h"
#include "thread/threadutil.h"

namespace Kelu {

namespace {

// Every take of the internal lock first makes this many attempts on
// multi-processor machines.
const int kInternalSpin = 800;

// A blocked acquisition watches the state this many times (multi-processor
// machines only) before it sleeps on the gate: holds are mostly short, and a
// sleep and its wake-up cost far more.
const int kWaitSpins = 1000;

// Watches state until admits(state) or the budget is spent; the caller then
// looks again under the internal lock. Spends nothing on one processor.
template <typename Admits>
void SpinUntil(const std::atomic<int64_t>& state, int& budget, Admits admits) {
  if (FASTLOCK_CAN_SPIN.load(std::memory_order_relaxed) == 0) {
    budget = 0;
    return;
  }
  // Looks less and less often (every 1, 2, 4 ... 32 pauses), so that the
  // watchers do not keep taking the state's cache line from its users.
  int gap = 1;
  while (budget > 0) {
    if (admits(state.load(std::memory_order_relaxed))) return;
    for (int i = 0; i < gap && budget > 0; ++i, --budget) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (gap < 32) gap *= 2;
  }
}

}  // namespace

// The internal lock, taken at construction, let go to wait and taken again.
template <typename Gate>
class TRWLock<Gate>::InternalHold {
 public:
  explicit InternalHold(CFastLock& lock) KL_THROWS(syncExp) : lock_(lock), held_(false) {
    Take();
  }
  ~InternalHold() KL_THROWS(syncExp) {
    if (!held_) return;
    try {
      lock_.Unlock();
    } catch (syncExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }
  InternalHold(const InternalHold&) = delete;
  InternalHold& operator=(const InternalHold&) = delete;

  void Take() KL_THROWS(syncExp) {
    lock_.Lock(kInternalSpin);
    held_ = true;
  }
  void LetGo() KL_THROWS(syncExp) {
    held_ = false;
    lock_.Unlock();
  }
  bool IsHeld() const KL_NOTHROW { return held_; }

 private:
  CFastLock& lock_;
  bool held_;
};

// The end of a timed acquisition's gate waits, on the monotonic clock.
template <typename Gate>
class TRWLock<Gate>::Deadline {
 public:
  explicit Deadline(uint32_t ms) KL_NOTHROW
      : unlimited_(ms > kLongestWait),
        end_(Clock::now() + std::chrono::milliseconds(unlimited_ ? 0 : ms)) {}

  bool IsUnlimited() const KL_NOTHROW { return unlimited_; }
  // Whole milliseconds left, rounded up; 0 once the time is up.
  uint32_t Left() const KL_NOTHROW {
    const Clock::duration left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        left + std::chrono::milliseconds(1) - Clock::duration(1));
    return static_cast<uint32_t>(ms.count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool unlimited_;
  Clock::time_point end_;
};

template <typename Gate>
bool TRWLock<Gate>::__LockSharedSlow(uint32_t ms) KL_THROWS(syncExp) {
  // An acquisition is no cancellation point: a thread unwound while it
  // waits would stay counted among the sleepers or the waiting writers.
  CNoCancelGuard noCancel;
  __AfterDrop(state_.fetch_sub(kReader) - kReader);  // Takes back the fast path's try.
  const pthread_t me = CurrentThreadHandle();
  if (writer_.load(std::memory_order_relaxed) == me) {
    // The writer's read is one more exclusive level.
    depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
  }
  const Deadline deadline(ms);
  const auto admitted = [](int64_t s) { return (s & (kWriterHolds | kWriterWaiting)) == 0; };
  // Joining needs no internal lock; only a sleep on the gate does.
  int spins = kWaitSpins;
  do {
    SpinUntil(state_, spins, admitted);
    int64_t seen = state_.load();
    while (admitted(seen)) {
      if (state_.compare_exchange_weak(seen, seen + kReader)) {
        __SetMine(1);
        return true;
      }
    }
  } while (spins > 0);
  InternalHold hold(lock_);
  for (;;) {
    int64_t seen = state_.load();
    if (admitted(seen)) {
      if (!state_.compare_exchange_strong(seen, seen + kReader)) continue;
      __SetMine(1);
      return true;
    }
    if (!__AwaitGate(hold, seen, deadline)) return false;
  }
}

template <typename Gate>
bool TRWLock<Gate>::__LockExclusiveSlow(uint32_t ms) KL_THROWS(syncExp) {
  CNoCancelGuard noCancel;  // as __LockSharedSlow
  const pthread_t me = CurrentThreadHandle();
  const Deadline deadline(ms);
  int64_t pollLeft = ms;   // An upgrade's checks, 10 ms apart, until this runs out.
  bool counted = false;    // Among the waiting writers.
  bool upgrading = false;  // The one upgrade that waits for others' reads.
  intptr_t givenUp = 0;    // Reads let go so that another upgrade can finish.
  int spins = kWaitSpins;  // Before the first sleep on the gate.
  if (__Mine() == 0) {
    // A moment without readers is usually near: watch for one before
    // holding new readers back, which stalls every reader until we are done.
    int politeSpins = kWaitSpins;
    const auto free = [](int64_t s) { return (s & kWriterHolds) == 0 && (s >> kReaderShift) == 0; };
    for (;;) {
      SpinUntil(state_, politeSpins, free);
      int64_t seen = state_.load();
      if (free(seen) && state_.compare_exchange_strong(seen, seen | kWriterHolds)) {
        writer_.store(me, std::memory_order_relaxed);
        depth_.store(1, std::memory_order_relaxed);
        return true;
      }
      if (politeSpins == 0) break;
    }
  }
  InternalHold hold(lock_);
  try {
    for (;;) {
      int64_t seen = state_.load();
      if ((seen & kWriterHolds) != 0) {
        if (writer_.load(std::memory_order_relaxed) == me) {
          depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          return true;
        }
        __JoinWaitingWriters(counted);
        if (spins > 0) {
          hold.LetGo();
          SpinUntil(state_, spins, [](int64_t s) { return (s & kWriterHolds) == 0; });
          hold.Take();
          continue;
        }
        if (!__AwaitGate(hold, seen, deadline)) break;
        continue;
      }
      const intptr_t mine = __Mine();
      if ((seen >> kReaderShift) == mine) {
        // Free, or every read is the caller's: the reads (and those given up
        // on the way) become exclusive levels, plus the new one.
        int64_t next = (seen - mine * kReader) | kWriterHolds;
        if (counted && waitingWriters_.load(std::memory_order_relaxed) == 1) {
          next &= ~kWriterWaiting;
        }
        if (!state_.compare_exchange_strong(seen, next)) continue;
        writer_.store(me, std::memory_order_relaxed);
        depth_.store(mine + givenUp + 1, std::memory_order_relaxed);
        if (counted) waitingWriters_.fetch_sub(1, std::memory_order_relaxed);
        if (upgrading) upgrader_ = 0;
        if (mine > 0) __SetMine(0);
        return true;
      }
      __JoinWaitingWriters(counted);
      if (mine > 0) {  // Others read as well.
        if (!upgrading && upgrader_ == 0) {
          upgrader_ = me;
          upgrading = true;
        }
        if (!upgrading && deadline.IsUnlimited()) {
          // Another upgrade waits for our reads while we would wait for its
          // own: let ours go and wait as a plain writer.
          __DropReadersLocked(mine);
          __SetMine(0);
          givenUp += mine;
          continue;
        }
        if (!__PollForUpgrade(hold, ms, pollLeft)) break;
        continue;
      }
      if (spins > 0) {
        hold.LetGo();
        SpinUntil(state_, spins, [mine](int64_t s) {
          return (s & kWriterHolds) == 0 && (s >> kReaderShift) == mine;
        });
        hold.Take();
        continue;
      }
      if (!__AwaitGate(hold, seen, deadline)) break;
    }
  } catch (syncExp&) {
    try {
      if (!hold.IsHeld()) hold.Take();
      __LeaveWaitingWriters(counted, upgrading);
    } catch (syncExp&) {
    }
    throw;
  }
  __LeaveWaitingWriters(counted, upgrading);  // The time ran out.
  return false;
}

template <typename Gate>
void TRWLock<Gate>::__WakeIfAdmitted() KL_THROWS(syncExp) {
  InternalHold hold(lock_);
  __WakeIfAdmittedLocked();
}

// Under the internal lock: when threads sleep on the gate and one of them
// could come in at the present state, clears the flag and wakes them all.
template <typename Gate>
void TRWLock<Gate>::__WakeIfAdmittedLocked() KL_THROWS(syncExp) {
  int64_t seen = state_.load();
  for (;;) {
    if ((seen & kGateWaiters) == 0 || !__Admits(seen)) return;
    if (state_.compare_exchange_weak(seen, seen & ~kGateWaiters)) break;
  }
  __WakeSleepers();
}

template <typename Gate>
void TRWLock<Gate>::__DropReadersLocked(intptr_t count) KL_THROWS(syncExp) {
  state_.fetch_sub(count * kReader);
  __WakeIfAdmittedLocked();
}

template <typename Gate>
bool TRWLock<Gate>::__AwaitGate(InternalHold& hold, int64_t seen, const Deadline& deadline)
    KL_THROWS(syncExp) {
  const bool unlimited = deadline.IsUnlimited();
  const uint32_t left = unlimited ? 0 : deadline.Left();
  if (!unlimited && left == 0) return false;
  if (unpicked_ > 0) {
    // Units posted for earlier sleepers are still in the gate: a wait now
    // could take one, leaving its sleeper without. Let them through first.
    hold.LetGo();
    ShortSleep();
    hold.Take();
    return true;
  }
  // Set only while the state still bars us; when it moved, look again.
  if ((seen & kGateWaiters) == 0 && !state_.compare_exchange_strong(seen, seen | kGateWaiters)) {
    return true;
  }
  gateWaiters_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t round = wakeRound_;
  hold.LetGo();
  bool woken = true;
  try {
    if (unlimited) {
      gate_.Wait();
    } else {
      woken = gate_.Wait(left);
    }
  } catch (syncExp&) {
    hold.Take();
    if (!__LeaveSleepers(round)) --unpicked_;
    throw;
  }
  hold.Take();
  if (woken) {
    --unpicked_;
    return true;
  }
  if (__LeaveSleepers(round)) return false;
  // A wake-up posted a unit for us as the time ran out: take it out of the
  // gate, and look once more.
  gate_.Wait(0);
  --unpicked_;
  return true;
}

// Under the internal lock, for a sleeper that registered in the given wake-up
// round and no longer waits: true when it was still registered (it leaves),
// false when a unit has already been posted for it.
template <typename Gate>
bool TRWLock<Gate>::__LeaveSleepers(uint64_t round) KL_NOTHROW {
  if (round != wakeRound_) return false;
  if (gateWaiters_.fetch_sub(1, std::memory_order_relaxed) == 1) state_.fetch_and(~kGateWaiters);
  return true;
}

template <typename Gate>
bool TRWLock<Gate>::__PollForUpgrade(InternalHold& hold, uint32_t ms, int64_t& left)
    KL_THROWS(syncExp) {
  if (ms > kLongestWait) {
    hold.LetGo();
    ShortSleep();
  } else {
    if (left <= 0) return false;
    hold.LetGo();
    Sleep(10);
    left -= 10;
  }
  hold.Take();
  return true;
}

template <typename Gate>
void TRWLock<Gate>::__JoinWaitingWriters(bool& counted) KL_NOTHROW {
  if (counted) return;
  counted = true;
  if (waitingWriters_.fetch_add(1, std::memory_order_relaxed) == 0) {
    state_.fetch_or(kWriterWaiting);
  }
}

template <typename Gate>
void TRWLock<Gate>::__LeaveWaitingWriters(bool counted, bool upgrading) KL_THROWS(syncExp) {
  if (upgrading) upgrader_ = 0;
  if (!counted || waitingWriters_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  // The last waiting writer gives up: readers it held back may come in.
  state_.fetch_and(~kWriterWaiting);
  __WakeIfAdmittedLocked();
}

template <typename Gate>
void TRWLock<Gate>::__WakeSleepers() KL_THROWS(syncExp) {
  const int32_t sleepers = gateWaiters_.exchange(0, std::memory_order_relaxed);
  ++wakeRound_;
  if (sleepers <= 0) return;
  unpicked_ += sleepers;
  gate_.Post(static_cast<uint32_t>(sleepers));
}

template class TRWLock<rwlock_internal::SemGate>;
template class TRWLock<rwlock_internal::FastSemGate>;
template class TRWLock<rwlock_internal::SpinGate>;

}  // namespace Kelu
