#include "platform/forkrules.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "platform/internal/forkhandlers.h"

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
    if (busy->calls_.awaitHolder != nullptr) busy->calls_.awaitHolder();
  }
  for (const CForkRule* r = g_first; r != nullptr; r = r->next_) {
    if (r->rank_ >= fork_rank::kFence && r->calls_.before != nullptr) r->calls_.before();
  }
}

void CForkRule::__AfterForkInParent() KL_NOTHROW {
  __Backwards(g_first, false);
  platform_internal::GiveTurn(g_waitTurn);
}

void CForkRule::__AfterForkInChild() KL_NOTHROW {
  g_forksDown.fetch_add(1, std::memory_order_relaxed);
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
