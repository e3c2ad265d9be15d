// The fork rules: what a fork does with each process-wide lock of the
// library, so that a child forked from any thread, beside any library work,
// can call any library function. Each lock (or the locks of one object that
// are taken together) has one row, a CForkRule made by its unit's static
// initialiser; the library's one set of fork handlers (pthread_atfork) walks
// the rows in the order of their ranks (fork_rank below), before the fork
// from the first to the last, after it from the last to the first. A lock
// without a row is a fault: scripts/check_fork_rules.py fails on one, and
// tests/process/fork_rules_test.cpp holds each row's locks while another
// thread forks and has the child take them.
//
// The rules:
//  - kWaitForHolder: the fork waits for the holder. Before the fork fence
//    closes, the fork takes every such row's locks, all of them or none: a
//    row that finds one busy lets go of what it took (so do the rows before
//    it), the fork waits for that lock's holder holding none of them, and
//    begins again. After the fork both processes let go of them (the child
//    drops the waiters it does not have). Forks made at once try them in
//    turn, a turn given up while a fork waits for a holder. So the fork
//    never holds one of these (nor the turn) while it waits, and it never
//    waits for one inside the fence. Once a fork waits for a lock, the
//    lock's gate (PassForkGate below) keeps the threads that come to take
//    it out until the fork is made, so that new takers cannot starve it: it
//    waits for the holders of that moment, once each. (The stores' row,
//    registry.cpp, closes one gate for all of the stores' locks and waits
//    for the threads that hold one: a row whose holders are a set,
//    PublishForkAwait.) A holder may convert text or take any lock, as long
//    as it never forks while it holds the lock and never takes it inside a
//    fence section.
//    Where the forking thread itself may hold a lock that a holder waits for
//    (the store's exclusive access, which callers hold across their own
//    code), the row takes its locks only when free and the child drops the
//    levels of the threads it does not have.
//  - kFenceSections: the fork fence (forkfence.h): the fork waits for the
//    sections under way; their locks are taken inside them alone.
//  - kResetInChild: nothing is waited for; the child finds the lock as its one
//    thread held it, the levels of the threads it does not have dropped. For
//    locks under which nothing is left half made for another holder to find:
//    they order work (a start of a child) or guard what is made once and
//    published whole.
//  - kNone: needs no rule; the row's comment says why.
//  - kState: no lock of the library; state made right around the fork
//    (counts of threads the child does not have, the local zone read before
//    the fork so that no child needs the C library's zone lock).
//
// Thread-safety: rows are made by static initialisers only (one thread) and
// never removed; the handlers run on the forking thread, any number of
// threads may fork at once.
#ifndef KELU_PLATFORM_FORKRULES_H_
#define KELU_PLATFORM_FORKRULES_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/threading.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

enum class ForkRule { kWaitForHolder, kFenceSections, kResetInChild, kState, kNone };

// The order of the rows: the locks a fork waits for in the library's lock
// order (outer first), then the fence, then the rest.
namespace fork_rank {
constexpr int kNone = 0;               // rows that need no rule
constexpr int kExitTable = 100;        // process/exittbl.cpp: creation, then table lock
constexpr int kDefaultStore = 200;     // registry/registry.cpp: stores' holders, DEFAULT's locks
constexpr int kEnvManager = 300;       // envMgr/envmgr.cpp: holder, manager, its store
constexpr int kInterrupts = 400;       // misc/syscmd.cpp: the shell commands' dispositions
constexpr int kStoreFiles = 500;       // registry/regfile.cpp: locked store files
constexpr int kNamedUses = 600;        // sync/internal/nameuse.cpp: uses of named objects
constexpr int kLogs = 700;             // log/internal/logfork.cpp: the chain of logs
constexpr int kStorePool = 800;        // registry/regpool.cpp: the store's block pool
constexpr int kKeptViews = 900;        // sync/internal/views.cpp: views a robust list reaches
constexpr int kFence = 1000;           // platform/forkfence.cpp
constexpr int kLocalZone = 1050;       // time/time.cpp: read in the fork's turn
constexpr int kProcessLock = 1100;     // platform/procinit.cpp
constexpr int kSpawn = 1200;           // process/create.cpp: starts of children
constexpr int kChildStarts = 1250;     // platform/childstarts.cpp: after the waits
constexpr int kReapHolds = 1300;       // process/exittbl.cpp, misc/childreap.cpp
}  // namespace fork_rank

class CForkRule {
 public:
  // What the fork handlers call; any may be null.
  struct CALLS {
    // kWaitForHolder: takes the row's locks if all are free (true), else
    // takes none (false). Other rules: the work before the fork; never waits
    // for another thread's lock; true.
    bool (*before)();
    // kWaitForHolder: returns once the lock that before() found busy has been
    // free (it waits for the holder), its gate closed (CForkLockSet::Await,
    // AwaitMutexHolder); never waits for a thread that came after it began.
    void (*awaitHolder)();
    // After the fork in the parent, and after a before() whose row or a later
    // one found a lock busy.
    void (*parent)();
    // After the fork in the child, on its one thread (only what is safe in a
    // child of a process with threads).
    void (*child)();
  };
  // How a holder takes and lets go of the row's locks, on one thread; null
  // for kState and kNone.
  struct HOLD {
    void (*take)();
    void (*release)();
  };

  // Adds the row. Requires: a static initialiser makes it; rank per fork_rank.
  CForkRule(const char* name, ForkRule rule, int rank, CALLS calls, HOLD hold) KL_NOTHROW;
  CForkRule(const CForkRule&) = delete;
  CForkRule& operator=(const CForkRule&) = delete;

  const char* Name() const KL_NOTHROW { return name_; }
  ForkRule Rule() const KL_NOTHROW { return rule_; }
  int Rank() const KL_NOTHROW { return rank_; }
  const HOLD& Hold() const KL_NOTHROW { return hold_; }

  // The rows in rank order.
  static const CForkRule* First() KL_NOTHROW;
  const CForkRule* Next() const KL_NOTHROW { return next_; }

  // The handlers (what pthread_atfork calls), for tests that run them.
  static void __BeforeFork() KL_NOTHROW;
  static void __AfterForkInParent() KL_NOTHROW;
  static void __AfterForkInChild() KL_NOTHROW;

 private:
  static void __Backwards(const CForkRule* r, bool child) KL_NOTHROW;

  const char* name_;
  ForkRule rule_;
  int rank_;
  CALLS calls_;
  HOLD hold_;
  CForkRule* next_;
};

// The CFastLocks of one kWaitForHolder row, taken before a fork on the
// forking thread (each row keeps one per thread). Add takes a lock when it
// is free; a busy one is noted for Await, unless the set is told not to
// wait, when it is left to the child's reset.
class CForkLockSet {
 public:
  static constexpr size_t kMax = 8;

  constexpr CForkLockSet() : locks_(), taken_(), count_(0), busy_(nullptr), wait_(true) {}

  // Starts a new round; wait false: busy locks are not waited for.
  void Begin(bool wait) KL_NOTHROW;
  // Takes lock (null: nothing) when free, or when the calling thread holds
  // it already; false when it is busy and the set waits, the set then
  // having let go of all it took.
  bool Add(CFastLock* lock) KL_NOTHROW;
  // Closes the busy lock's gate and waits until it has been free.
  void Await() KL_NOTHROW;
  // Lets go of what was taken.
  void Release() KL_NOTHROW;
  // In the child: each lock as the child's thread holds it, less what the
  // set took.
  void ResetInChild() KL_NOTHROW;

 private:
  CFastLock* locks_[kMax];
  bool taken_[kMax];
  size_t count_;
  CFastLock* busy_;
  bool wait_;
};

// The gates of the locks forks wait for. A fork that waits for a lock's
// holder (CForkLockSet::Await, AwaitMutexHolder) closes the lock's gate, and
// every gate it closed stays closed until it is made; every taker of a lock
// a fork may wait for passes its gate first, and one that does not hold the
// lock waits there while the gate is closed. Passing costs an atomic load
// while no fork waits. The threads a fork waits for pass every gate: the
// holder of the lock it waits for (in turn each thread that takes that lock
// before the fork gets it), and, while it waits for a row whose holders are
// a set, the members of the set. The thread such a holder is about to wait
// for at a gate's lock (its owner, should it be kept out at another gate) is
// let in too. Where a holder waits for a thread kept out in a way the
// library cannot see (a lock or condition of the program's own), that
// thread is let in by time: once none of the threads the forks wait for has
// let go for a round (100 ms), the thread kept out longest goes on, one a
// round; a thread the fork waited for already (or let in so already) only
// once none has let go for twenty rounds, so that the holders of long
// accesses do not get back in. Of those that may go, the one kept out
// longest goes first, whichever wakes first: a thread that comes back after
// each of its own let-goes takes no round from one kept out before it.
//
//   CFastLockGuard guard(PassForkGate(tableLock));
//   pthread_mutex_lock(PassForkGate(&listLock));
namespace platform_internal {
extern std::atomic<uint32_t> g_closedForkGates;
void AwaitForkGate(const CFastLock& lock) KL_NOTHROW;
void AwaitForkGate(pthread_mutex_t* mutex) KL_NOTHROW;
}  // namespace platform_internal

inline CFastLock& PassForkGate(CFastLock& lock) KL_NOTHROW {
  if (platform_internal::g_closedForkGates.load(std::memory_order_acquire) != 0 &&
      lock.GetOwner() != CurrentThreadHandle()) {
    platform_internal::AwaitForkGate(lock);
  }
  return lock;
}
inline pthread_mutex_t* PassForkGate(pthread_mutex_t* mutex) KL_NOTHROW {
  if (platform_internal::g_closedForkGates.load(std::memory_order_acquire) != 0) {
    platform_internal::AwaitForkGate(mutex);
  }
  return mutex;
}

// For a row whose gate is its own (the stores' row, which waits for the
// threads that hold any of many locks), named by gate: closes it for the
// calling thread's fork until that fork is made (once, however often called).
void CloseForkGate(const void* gate) KL_NOTHROW;
// Whether a fork has closed the gate; whether it keeps the calling thread
// out now (closed, and the thread is none of those let through).
bool ForkGateClosed(const void* gate) KL_NOTHROW;
bool ForkGateKeepsOut(const void* gate) KL_NOTHROW;
// Waits while the gate keeps the calling thread out; true when the thread was
// let in by time while the gate is still closed (it then counts among those
// the fork waits for).
bool AwaitForkGate(const void* gate) KL_NOTHROW;
// While the calling thread's fork waits for a row whose holders are a set:
// holds (on any thread) tells whether the calling thread is a member, which
// then passes every gate. Returns the mark for WithdrawForkAwait (-1: none
// was free, the members then wait at gates as others do).
int PublishForkAwait(bool (*holds)()) KL_NOTHROW;
void WithdrawForkAwait(int mark) KL_NOTHROW;
// A thread a fork waits for let go (of the set's locks): the forks made
// progress, and the calling thread counts as one they waited for until a
// fork closes a gate while none is closed.
void NoteForkHolderLeft() KL_NOTHROW;

// For the awaitHolder call of a row whose lock is a mutex: closes its gate
// and returns once the mutex has been free.
void AwaitMutexHolder(pthread_mutex_t* mutex) KL_NOTHROW;

// The forks that made this process, counted down its line: a child counts one
// more than its parent did when it forked. No process counts as many as one
// of its forebears, even where it was given that one's number again.
uint64_t ForksDownTheLine() KL_NOTHROW;

// One attempt at lock that never waits (false also when its semaphore fails).
bool TakeLockIfFree(CFastLock& lock) KL_NOTHROW;
// Lets go of one level taken by TakeLockIfFree.
void ReleaseTakenLock(CFastLock& lock) KL_NOTHROW;
// In the child: the lock as the child's one thread holds it, less the level
// taken (when taken) before the fork.
void ResetLockInChild(CFastLock& lock, bool taken) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_FORKRULES_H_
