#include "platform/forkrules.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "platform/futex.h"
#include "platform/internal/forkhandlers.h"
#include "platform/nocancel.h"

namespace Kelu {

namespace {

// The rows in rank order; built by static initialisers, read by the handlers.
CForkRule* g_first = nullptr;

// Forks try the locks they wait for one at a time, and a fork that finds one
// busy gives the turn up while it waits for the holder (who may be a thread
// that forks from inside an exclusive access, waiting for the turn): so
// forks made at once do not all wake at each release.
std::atomic<uint32_t> g_waitTurn(0);

std::atomic<uint64_t> g_forksDown(0);

// The closed gates: each slot holds a lock one fork waits for, or has waited
// for, until that fork is made (a lock may fill several slots, one per fork).
// A fork closes a gate by filling a slot, then counting it; a taker that
// finds the count above 0 looks at the slots, and one kept out sleeps on the
// count of openings, which a fork raises after it emptied slots. A fork that
// finds no slot free waits for the lock without gate, as before.
constexpr int kGates = 64;
std::atomic<const void*> g_gates[kGates];
std::atomic<uint32_t> g_gatesOpened(0);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");
// The slots the calling thread's fork filled, and where in the order of a
// fork's round (its row's rank, then the lock's place in its row) the lock of
// each comes.
thread_local uint64_t t_gates = 0;
thread_local int t_gatePlace[kGates];
// The rank of the row whose holder the calling thread's fork is about to wait
// for.
thread_local int t_awaitRank = 0;

constexpr long kGateRoundNs = 100 * 1000 * 1000;

bool GateClosed(const void* lock) {
  for (const std::atomic<const void*>& gate : g_gates) {
    if (gate.load() == lock) return true;
  }
  return false;
}

// Where in a fork's round the index-th lock of the row of rank comes.
int PlaceOf(int rank, int index) { return rank * static_cast<int>(CForkLockSet::kMax) + index; }

// Opens the calling thread's gates of the locks that come after place.
void OpenGatesAfter(int place) {
  bool opened = false;
  for (int i = 0; i < kGates; ++i) {
    if ((t_gates >> i & 1) == 0 || t_gatePlace[i] <= place) continue;
    g_gates[i].store(nullptr);
    platform_internal::g_closedForkGates.fetch_sub(1);
    t_gates &= ~(uint64_t(1) << i);
    opened = true;
  }
  if (!opened) return;
  g_gatesOpened.fetch_add(1);
  // Takers sleep with a deadline: the form of the futex that takes one.
  FutexWakeAll(reinterpret_cast<uint32_t*>(&g_gatesOpened));
}

void OpenGates() { OpenGatesAfter(-1); }

// Before the fork waits for the holder of lock, the index-th lock of its row:
// the gates of the locks the fork takes before it stay closed (their holders
// were waited for, and a holder of lock takes none of them); those of the
// locks after it open, as a holder of lock may be about to take one.
void CloseGate(const void* lock, int index) {
  const int place = PlaceOf(t_awaitRank, index);
  OpenGatesAfter(place);
  for (int i = 0; i < kGates; ++i) {
    if ((t_gates >> i & 1) != 0 && g_gates[i].load() == lock) return;
  }
  for (int i = 0; i < kGates; ++i) {
    const void* empty = nullptr;
    if (g_gates[i].compare_exchange_strong(empty, lock)) {
      t_gates |= uint64_t(1) << i;
      t_gatePlace[i] = place;
      platform_internal::g_closedForkGates.fetch_add(1);
      return;
    }
  }
}

void BeforeFork() { CForkRule::__BeforeFork(); }
void AfterForkInParent() { CForkRule::__AfterForkInParent(); }
void AfterForkInChild() { CForkRule::__AfterForkInChild(); }

// Registered with the first row, before any thread can fork.
void RegisterHandlers() {
  static bool registered = false;  // static initialisers run on one thread
  if (registered) return;
  registered = true;
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

}  // namespace

namespace platform_internal {

// A line of its own: every taker reads it, and no write elsewhere moves it.
alignas(64) std::atomic<uint32_t> g_closedForkGates(0);

void AwaitForkGate(const void* lock) KL_NOTHROW {
  if (!GateClosed(lock)) return;
  // The timed sleep is a cancellation point, which taking a lock is not.
  CNoCancelGuard noCancel;
  const struct timespec deadline = FutexDeadlineAfterNs(kGateRoundNs);
  for (;;) {
    const uint32_t opened = g_gatesOpened.load();
    if (!GateClosed(lock)) break;
    const int rc = FutexWait(reinterpret_cast<const uint32_t*>(&g_gatesOpened), opened, &deadline);
    if (rc == ETIMEDOUT || rc == EINVAL) break;
  }
}

}  // namespace platform_internal

void AwaitMutexHolder(pthread_mutex_t* mutex) KL_NOTHROW {
  CloseGate(mutex, 0);
  pthread_mutex_lock(mutex);
  pthread_mutex_unlock(mutex);
}

CForkRule::CForkRule(const char* name, ForkRule rule, int rank, CALLS calls, HOLD hold) KL_NOTHROW
    : name_(name),
      rule_(rule),
      rank_(rank),
      calls_(calls),
      hold_(hold),
      next_(nullptr) {
  RegisterHandlers();
  CForkRule** at = &g_first;
  while (*at != nullptr && (*at)->rank_ <= rank) at = &(*at)->next_;
  next_ = *at;
  *at = this;
}

const CForkRule* CForkRule::First() KL_NOTHROW { return g_first; }

void CForkRule::__BeforeFork() KL_NOTHROW {
  // The locks the fork waits for, all or none: a row that finds one busy has
  // let go of its own, the rows before it let go of theirs, and the fork
  // waits for that lock's holder holding none of them, then begins again.
  for (;;) {
    platform_internal::TakeTurn(g_waitTurn);
    const CForkRule* busy = nullptr;
    for (const CForkRule* r = g_first; r != nullptr && r->rank_ < fork_rank::kFence; r = r->next_) {
      if (r->calls_.before != nullptr && !r->calls_.before()) {
        busy = r;
        break;
      }
    }
    if (busy == nullptr) break;
    for (const CForkRule* r = g_first; r != busy; r = r->next_) {
      if (r->rule_ == ForkRule::kWaitForHolder && r->calls_.parent != nullptr) r->calls_.parent();
    }
    platform_internal::GiveTurn(g_waitTurn);
    // The holders of the busy row's locks may be about to take those of the
    // rows after it: their gates open (the row's own, as its await closes
    // its gate).
    t_awaitRank = busy->rank_;
    OpenGatesAfter(PlaceOf(busy->rank_, static_cast<int>(CForkLockSet::kMax) - 1));
    if (busy->calls_.awaitHolder != nullptr) busy->calls_.awaitHolder();
  }
  for (const CForkRule* r = g_first; r != nullptr; r = r->next_) {
    if (r->rank_ >= fork_rank::kFence && r->calls_.before != nullptr) r->calls_.before();
  }
}

void CForkRule::__AfterForkInParent() KL_NOTHROW {
  __Backwards(g_first, false);
  OpenGates();
  platform_internal::GiveTurn(g_waitTurn);
}

void CForkRule::__AfterForkInChild() KL_NOTHROW {
  g_forksDown.fetch_add(1, std::memory_order_relaxed);
  // No fork of the child's is under way, and no thread waits at a gate.
  for (std::atomic<const void*>& gate : g_gates) gate.store(nullptr);
  platform_internal::g_closedForkGates.store(0);
  t_gates = 0;
  __Backwards(g_first, true);
  g_waitTurn.store(0);  // the child's one thread's
}

uint64_t ForksDownTheLine() KL_NOTHROW { return g_forksDown.load(std::memory_order_relaxed); }

// After the fork the rows run in the reverse of their order.
void CForkRule::__Backwards(const CForkRule* r, bool child) KL_NOTHROW {
  if (r == nullptr) return;
  __Backwards(r->next_, child);
  void (*call)() = child ? r->calls_.child : r->calls_.parent;
  if (call != nullptr) call();
}

// ---------------------------------------------------------------------------
// Lock sets and single locks
// ---------------------------------------------------------------------------

bool TakeLockIfFree(CFastLock& lock) KL_NOTHROW {
  try {
    return lock.TryLock(0);
  } catch (...) {
    return false;
  }
}

void ReleaseTakenLock(CFastLock& lock) KL_NOTHROW {
  try {
    lock.Unlock();
  } catch (...) {
  }
}

void ResetLockInChild(CFastLock& lock, bool taken) KL_NOTHROW {
  lock.__ResetInChild();
  if (taken) ReleaseTakenLock(lock);
}

void CForkLockSet::Begin(bool wait) KL_NOTHROW {
  count_ = 0;
  busy_ = nullptr;
  wait_ = wait;
}

bool CForkLockSet::Add(CFastLock* lock) KL_NOTHROW {
  if (lock == nullptr || count_ == kMax) return true;
  const bool taken = TakeLockIfFree(*lock);
  if (!taken && wait_) {
    busyIndex_ = static_cast<int>(count_);
    Release();
    busy_ = lock;
    return false;
  }
  locks_[count_] = lock;
  taken_[count_] = taken;
  ++count_;
  return true;
}

void CForkLockSet::Await() KL_NOTHROW {
  CFastLock* lock = busy_;
  busy_ = nullptr;
  if (lock == nullptr) return;
  CloseGate(lock, busyIndex_);
  try {
    lock->Lock();
    lock->Unlock();
  } catch (...) {
  }
}

void CForkLockSet::Release() KL_NOTHROW {
  while (count_ > 0) {
    --count_;
    if (taken_[count_]) ReleaseTakenLock(*locks_[count_]);
  }
}

void CForkLockSet::ResetInChild() KL_NOTHROW {
  while (count_ > 0) {
    --count_;
    ResetLockInChild(*locks_[count_], taken_[count_]);
  }
}

}  // namespace Kelu
