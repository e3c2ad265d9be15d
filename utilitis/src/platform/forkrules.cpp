#include "platform/forkrules.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
// count of openings, which a fork raises after it emptied slots (and after
// anything else that may let a kept-out thread through). A fork that finds
// no slot free waits for the lock without gate, as before.
constexpr int kGates = 64;
std::atomic<const void*> g_gates[kGates];
std::atomic<uint32_t> g_gatesOpened(0);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");
// The slots the calling thread's fork filled.
thread_local uint64_t t_gates = 0;

// What the forks wait for now, one slot per waiting fork: a CFastLock or a
// mutex (its holder passes every gate), or a row whose holders are a set
// (holds says who is a member).
enum class AwaitKind : int { kFastLock, kMutex, kSet };
struct AwaitSlot {
  std::atomic<const void*> what;
  std::atomic<AwaitKind> kind;
  std::atomic<bool (*)()> holds;
};
AwaitSlot g_awaits[kGates];
const char g_reserved = 0;  // a slot being filled

// The threads kept out at gates now, a slot each while it waits there: by
// handle and by kernel id (OwnKernelKey), whether a holder the forks wait
// for lets it in, being about to wait for a lock it holds, and, for the
// let-ins by time, since when it is kept out (0: not told yet) and whether
// the forks waited for it already.
struct KeptOut {
  std::atomic<uint64_t> handle;  // 0: a free slot
  std::atomic<uint64_t> id;
  std::atomic<bool> letIn;
  std::atomic<int64_t> since;
  std::atomic<bool> waited;
};
KeptOut g_keptOut[kGates];

// Rounds of closings: one begins when a gate closes while none was closed. A
// thread marks the round in which a fork waited for it (or let it in by
// time), plus one, so that no mark is the zero it starts with.
std::atomic<uint32_t> g_epoch(0);
thread_local uint32_t t_waitedIn = 0;
// When the threads the forks wait for last let go (or a fork began to wait),
// and when a thread was last let in by time: monotonic nanoseconds.
std::atomic<int64_t> g_progressNs(0);
std::atomic<int64_t> g_letInByTimeNs(0);

constexpr int64_t kGateRoundNs = 100 * 1000 * 1000;
// Longer than any access the holders of a long one would not get back in for,
// and than a loaded machine keeps a woken thread waiting.
constexpr int64_t kWaitedRoundNs = 20 * kGateRoundNs;

// The calling thread's kernel id, read once (the child's thread gets its own).
thread_local pid_t t_kernelId = 0;
uint64_t OwnKernelKey() {
  if (t_kernelId == 0) t_kernelId = static_cast<pid_t>(syscall(SYS_gettid));
  return static_cast<uint64_t>(t_kernelId) << 1 | 1;
}
uint64_t HandleKey(pthread_t handle) { return static_cast<uint64_t>(handle); }
// The kernel id of a mutex's holder, as OwnKernelKey gives it (0: free).
uint64_t MutexOwnerKey(const pthread_mutex_t* mutex) {
  const pid_t owner = MutexOwnerId(mutex);
  return owner == 0 ? 0 : static_cast<uint64_t>(owner) << 1 | 1;
}

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void NoteProgress() { g_progressNs.store(NowNs()); }

void WakeGateSleepers() {
  g_gatesOpened.fetch_add(1);
  // Takers sleep with a deadline: the form of the futex that takes one.
  FutexWakeAll(reinterpret_cast<uint32_t*>(&g_gatesOpened));
}

bool GateClosed(const void* lock) {
  for (const std::atomic<const void*>& gate : g_gates) {
    if (gate.load() == lock) return true;
  }
  return false;
}

// Whether the calling thread is one the forks wait for now.
bool AwaitedHolder() {
  for (AwaitSlot& slot : g_awaits) {
    const void* what = slot.what.load();
    if (what == nullptr || what == &g_reserved) continue;
    switch (slot.kind.load()) {
      case AwaitKind::kFastLock:
        if (static_cast<const CFastLock*>(what)->GetOwner() == CurrentThreadHandle()) return true;
        break;
      case AwaitKind::kMutex:
        if (MutexOwnerKey(static_cast<const pthread_mutex_t*>(what)) == OwnKernelKey()) return true;
        break;
      case AwaitKind::kSet: {
        bool (*holds)() = slot.holds.load();
        if (holds != nullptr && holds()) return true;
        break;
      }
    }
  }
  return false;
}

bool KeepsOut(const void* lock) { return GateClosed(lock) && !AwaitedHolder(); }

// A holder the forks wait for is about to wait for who (0: the lock is
// free): who is let in, should it be kept out at a gate.
void LetInOwner(uint64_t who) {
  if (who == 0 || !AwaitedHolder()) return;
  for (KeptOut& slot : g_keptOut) {
    if (slot.handle.load() != who && slot.id.load() != who) continue;
    slot.letIn.store(true);
    WakeGateSleepers();
  }
}

// Whether a thread kept out since keptOutSince may be let in by time now,
// the forks' holders stalled since stalledSince: kept out for a round, and
// no progress for a round (twenty for a thread they waited for already).
bool MayGoByTime(int64_t now, int64_t keptOutSince, int64_t stalledSince, bool waited) {
  return now - keptOutSince >= kGateRoundNs &&
         now - stalledSince >= (waited ? kWaitedRoundNs : kGateRoundNs);
}

// Whether another thread, kept out before mine (the earlier slot first of
// two kept out at once), may be let in by time now: it goes first.
bool OlderMayGo(const KeptOut* mine, int64_t keptOutSince, int64_t now, int64_t stalledSince) {
  for (const KeptOut& other : g_keptOut) {
    if (&other == mine || other.handle.load() == 0) continue;
    const int64_t since = other.since.load();
    if (since == 0 || since > keptOutSince || (since == keptOutSince && &other > mine)) continue;
    if (MayGoByTime(now, since, stalledSince, other.waited.load())) return true;
  }
  return false;
}

// Lets the calling thread in by time, when it was kept out for a round and
// the threads the forks wait for made no progress for long enough (a round;
// twenty for a thread they waited for already): one thread a round, the one
// kept out longest of those that may go. A thread that finds an older one
// may go leaves the round to it (which wakes at the latest a round later):
// else a thread kept out anew after each let-go of its own, whose wake-ups
// so fall just after each round's end, would take every round.
bool LetInByTime(KeptOut* slot, int64_t keptOutSince) {
  const int64_t now = NowNs();
  const uint32_t round = g_epoch.load() + 1;
  const bool waited = t_waitedIn == round;
  if (slot != nullptr) slot->waited.store(waited);
  int64_t last = g_letInByTimeNs.load();
  const int64_t stalledSince = std::max(g_progressNs.load(), last);
  if (!MayGoByTime(now, keptOutSince, stalledSince, waited)) return false;
  if (OlderMayGo(slot, keptOutSince, now, stalledSince)) return false;
  if (!g_letInByTimeNs.compare_exchange_strong(last, now)) return false;
  t_waitedIn = round;
  return true;
}

// Waits while lock's gate keeps the calling thread out; true when it goes on
// while the gate is still closed (let in by a holder, or by time).
bool AwaitGate(const void* lock) {
  if (!KeepsOut(lock)) return false;
  // The timed sleep is a cancellation point, which taking a lock is not.
  CNoCancelGuard noCancel;
  KeptOut* slot = nullptr;
  const uint64_t handle = HandleKey(CurrentThreadHandle());
  const int64_t keptOutSince = NowNs();
  for (KeptOut& free : g_keptOut) {
    uint64_t empty = 0;
    if (!free.handle.compare_exchange_strong(empty, handle)) continue;
    free.id.store(OwnKernelKey());
    free.waited.store(t_waitedIn == g_epoch.load() + 1);
    free.since.store(keptOutSince);
    slot = &free;
    break;
  }
  bool letIn = false;
  for (;;) {
    const uint32_t opened = g_gatesOpened.load();
    if (!KeepsOut(lock)) break;
    if ((slot != nullptr && slot->letIn.load()) || LetInByTime(slot, keptOutSince)) {
      letIn = true;
      break;
    }
    const struct timespec deadline = FutexDeadlineAfterNs(kGateRoundNs);
    if (FutexWait(reinterpret_cast<const uint32_t*>(&g_gatesOpened), opened, &deadline) == EINVAL) {
      letIn = true;  // no sleep to be had: go on rather than spin
      break;
    }
  }
  if (slot != nullptr) {
    slot->since.store(0);
    slot->id.store(0);
    slot->letIn.store(false);
    slot->handle.store(0);
  }
  return letIn;
}

// Opens the calling thread's gates.
void OpenGates() {
  if (t_gates == 0) return;
  for (int i = 0; i < kGates; ++i) {
    if ((t_gates >> i & 1) == 0) continue;
    g_gates[i].store(nullptr);
    platform_internal::g_closedForkGates.fetch_sub(1);
  }
  t_gates = 0;
  WakeGateSleepers();
}

// Closes lock's gate for the calling thread's fork (once), the forks'
// progress counted from now on.
void CloseGate(const void* lock) {
  NoteProgress();
  for (int i = 0; i < kGates; ++i) {
    if ((t_gates >> i & 1) != 0 && g_gates[i].load() == lock) return;
  }
  for (int i = 0; i < kGates; ++i) {
    const void* empty = nullptr;
    if (g_gates[i].compare_exchange_strong(empty, lock)) {
      t_gates |= uint64_t(1) << i;
      if (platform_internal::g_closedForkGates.fetch_add(1) == 0) g_epoch.fetch_add(1);
      return;
    }
  }
}

// Publishes what the calling thread's fork waits for; the slot, or -1. The
// slot is reserved first (readers pass over the mark), then filled.
int PublishAwait(const void* what, AwaitKind kind, bool (*holds)()) {
  for (int i = 0; i < kGates; ++i) {
    const void* empty = nullptr;
    if (!g_awaits[i].what.compare_exchange_strong(empty, &g_reserved)) continue;
    g_awaits[i].kind.store(kind);
    g_awaits[i].holds.store(holds);
    g_awaits[i].what.store(what);
    // A holder may sleep at a gate already.
    WakeGateSleepers();
    return i;
  }
  return -1;
}

void WithdrawAwait(int slot) {
  if (slot < 0) return;
  g_awaits[slot].what.store(nullptr);
  NoteProgress();
}

// The C library's fork handlers: nothing unwinds through fork. The rows'
// calls run with cancellation held off (a request made meanwhile acts at the
// forking thread's next cancellation point or take-up).
void BeforeFork() KL_NOTHROW {
  CNoCancelGuard noCancel;
  CForkRule::__BeforeFork();
}
void AfterForkInParent() KL_NOTHROW {
  CNoCancelGuard noCancel;
  CForkRule::__AfterForkInParent();
}
void AfterForkInChild() KL_NOTHROW {
  CNoCancelGuard noCancel;
  CForkRule::__AfterForkInChild();
}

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

void AwaitForkGate(const CFastLock& lock) KL_NOTHROW {
  LetInOwner(HandleKey(lock.GetOwner()));
  AwaitGate(&lock);
}

void AwaitForkGate(pthread_mutex_t* mutex) KL_NOTHROW {
  LetInOwner(MutexOwnerKey(mutex));
  AwaitGate(mutex);
}

}  // namespace platform_internal

void CloseForkGate(const void* gate) KL_NOTHROW { CloseGate(gate); }

bool ForkGateClosed(const void* gate) KL_NOTHROW {
  return platform_internal::g_closedForkGates.load() != 0 && GateClosed(gate);
}

bool ForkGateKeepsOut(const void* gate) KL_NOTHROW {
  return platform_internal::g_closedForkGates.load() != 0 && KeepsOut(gate);
}

bool AwaitForkGate(const void* gate) KL_NOTHROW { return AwaitGate(gate); }

int PublishForkAwait(bool (*holds)()) KL_NOTHROW {
  return PublishAwait(reinterpret_cast<const void*>(holds), AwaitKind::kSet, holds);
}

void WithdrawForkAwait(int mark) KL_NOTHROW { WithdrawAwait(mark); }

void NoteForkHolderLeft() KL_NOTHROW {
  NoteProgress();
  t_waitedIn = g_epoch.load() + 1;
}

void AwaitMutexHolder(pthread_mutex_t* mutex) KL_NOTHROW {
  CloseGate(mutex);
  const int slot = PublishAwait(mutex, AwaitKind::kMutex, nullptr);
  pthread_mutex_lock(mutex);
  pthread_mutex_unlock(mutex);
  WithdrawAwait(slot);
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
    // The gates closed so far stay closed: the holders of the busy row's
    // locks pass them, should they take those locks.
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
  for (AwaitSlot& slot : g_awaits) slot.what.store(nullptr);
  for (KeptOut& slot : g_keptOut) {
    slot.since.store(0);
    slot.id.store(0);
    slot.letIn.store(false);
    slot.handle.store(0);
  }
  platform_internal::g_closedForkGates.store(0);
  t_gates = 0;
  t_kernelId = 0;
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
  CloseGate(lock);
  const int slot = PublishAwait(lock, AwaitKind::kFastLock, nullptr);
  try {
    lock->Lock();
    lock->Unlock();
  } catch (...) {
  }
  WithdrawAwait(slot);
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
