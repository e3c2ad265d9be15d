// The read/write locks' slow paths: everything that waits, wakes or hands the
// lock between a group of readers and a writer, under the internal lock.
//
// Sleepers register under the internal lock (count and kGateWaiters flag)
// and then wait on the gate with the internal lock let go. The flag is set
// only while the state still bars the sleeper, and every change that can let
// a sleeper in (the hold count reaching 0, the last waiting writer leaving)
// either happens under the internal lock or, on a fast path, fails its
// compare-and-swap once the flag is set; it then clears the flag and posts one
// unit per registered sleeper. A woken sleeper looks at the state again and
// registers anew when it is still barred, so no wake-up has to pick the right
// thread. Until every posted unit is picked up, nobody starts a new wait on
// the gate: a newcomer could take a unit meant for an earlier sleeper, which
// would then sleep on while nothing is left to wake it.
#include "sync/rwlock.h"

#include <chrono>

#include "thread/threadutil.h"

namespace Kelu {

namespace {

// Every take of the internal lock first makes this many attempts on
// multi-processor machines.
const int kInternalSpin = 800;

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
  const pthread_t me = CurrentThreadHandle();
  const Deadline deadline(ms);
  InternalHold hold(lock_);
  for (;;) {
    int64_t seen = state_.load();
    const int64_t holds = seen >> kHoldShift;
    if (holds < 0 && writer_.load(std::memory_order_relaxed) == me) {
      state_.fetch_sub(kHold);  // The writer's read is one more exclusive level.
      return true;
    }
    if (__Mine() > 0) {  // Already reading: admitted even while writers wait.
      state_.fetch_add(kHold);
      __SetMine(__Mine() + 1);
      return true;
    }
    if (holds >= 0 && (seen & kWriterWaiting) == 0) {
      if (!state_.compare_exchange_strong(seen, seen + kHold)) continue;
      __SetMine(1);
      return true;
    }
    if (!__AwaitGate(hold, seen, deadline)) return false;
  }
}

template <typename Gate>
bool TRWLock<Gate>::__LockExclusiveSlow(uint32_t ms) KL_THROWS(syncExp) {
  const pthread_t me = CurrentThreadHandle();
  const Deadline deadline(ms);
  int64_t pollLeft = ms;   // An upgrade's checks, 10 ms apart, until this runs out.
  bool counted = false;    // Among the waiting writers.
  bool upgrading = false;  // The one upgrade that waits for others' reads.
  intptr_t givenUp = 0;    // Reads let go so that another upgrade can finish.
  InternalHold hold(lock_);
  try {
    for (;;) {
      int64_t seen = state_.load();
      const int64_t holds = seen >> kHoldShift;
      if (holds < 0 && writer_.load(std::memory_order_relaxed) == me) {
        state_.fetch_sub(kHold);
        return true;
      }
      const intptr_t mine = __Mine();
      if (holds == 0 || holds == mine) {
        // Free, or every read is the caller's: the reads (and those given up
        // on the way) become exclusive levels, plus the new one.
        int64_t flags = seen & kFlags;
        if (counted && waitingWriters_.load(std::memory_order_relaxed) == 1) {
          flags &= ~kWriterWaiting;
        }
        const int64_t levels = mine + givenUp + 1;
        if (!state_.compare_exchange_strong(seen, -levels * kHold + flags)) continue;
        writer_.store(me, std::memory_order_relaxed);
        if (counted) waitingWriters_.fetch_sub(1, std::memory_order_relaxed);
        if (upgrading) upgrader_ = 0;
        if (mine > 0) __SetMine(0);
        return true;
      }
      __JoinWaitingWriters(counted);
      if (holds > 0 && mine > 0) {  // Others read as well.
        if (!upgrading && upgrader_ == 0) {
          upgrader_ = me;
          upgrading = true;
        }
        if (!upgrading && deadline.IsUnlimited()) {
          // Another upgrade waits for our reads while we would wait for its
          // own: let ours go and wait as a plain writer.
          __GiveUpReads(mine);
          givenUp += mine;
          continue;
        }
        if (!__PollForUpgrade(hold, ms, pollLeft)) break;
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
void TRWLock<Gate>::__ReleaseSlow() KL_THROWS(syncExp) {
  InternalHold hold(lock_);
  // The sign cannot change under us: a negative count belongs to the caller,
  // and a positive one includes the caller's read.
  const int64_t holds = state_.load() >> kHoldShift;
  if (holds == 0) return;
  if (holds == -1) writer_.store(0, std::memory_order_relaxed);
  __AddHolds(holds > 0 ? -1 : 1);
  if (holds > 0) __SetMine(__Mine() - 1);
}

template <typename Gate>
void TRWLock<Gate>::__AddHolds(int64_t delta) KL_THROWS(syncExp) {
  int64_t seen = state_.load();
  for (;;) {
    int64_t next = seen + delta * kHold;
    const bool wake = (next >> kHoldShift) == 0 && (next & kGateWaiters) != 0;
    if (wake) next &= ~kGateWaiters;
    if (state_.compare_exchange_weak(seen, next)) {
      if (wake) __WakeSleepers();
      return;
    }
  }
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
void TRWLock<Gate>::__GiveUpReads(intptr_t mine) KL_THROWS(syncExp) {
  __AddHolds(-mine);
  __SetMine(0);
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
  int64_t seen = state_.load();
  for (;;) {
    int64_t next = seen & ~kWriterWaiting;
    const bool wake = (next >> kHoldShift) >= 0 && (next & kGateWaiters) != 0;
    if (wake) next &= ~kGateWaiters;
    if (state_.compare_exchange_weak(seen, next)) {
      if (wake) __WakeSleepers();
      return;
    }
  }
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
