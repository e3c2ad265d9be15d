// The store's handles and nodes: lifetime, the save on last release, the
// default store with the unit's start-up and exit, and exclusive access.
#include "registry/registry.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "dir/posix_dir.h"
#include "platform/errhnd.h"
#include "platform/forkfence.h"
#include "platform/forkrules.h"
#include "platform/futex.h"
#include "platform/nocancel.h"
#include "platform/procfs.h"
#include "platform/staticstorage.h"
#include "registry/internal/regcore.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "time/time.h"

namespace Kelu {

uint32_t RegSpinCount = 0;
int32_t RegExpandMode = 0;

namespace {

using reg_internal::InvalidObject;
using reg_internal::Spin;

// DEFAULT's handle and its static node live in storage that no constructor
// or destructor of the language touches: the first CFakeRegistryInit builds
// them, the exit handlers take them down, whatever order the units start in.
union DefaultHandleSlot {
  constexpr DefaultHandleSlot() : raw(0) {}
  ~DefaultHandleSlot() {}
  char raw;
  CFakeRegistry handle;
};
union StaticNodeSlot {
  constexpr StaticNodeSlot() : raw(0) {}
  ~StaticNodeSlot() {}
  char raw;
  REG_NODE node;
};

DefaultHandleSlot g_defaultSlot;                    // fork rule: default store
StaticNodeSlot g_staticNodeSlot;                    // fork rule: default store
std::atomic<CFakeRegistry*> g_defaultPtr(nullptr);  // fork rule: default store
int32_t g_initCounter = 0;

void DestroyStaticNode() { g_staticNodeSlot.node.~REG_NODE(); }

// The handle whose destructor's release runs on this thread (the outermost
// one: the releases of the keys below it fail into its own), for
// ReleaseUncaught; null outside such a release.
thread_local const CFakeRegistry* t_releasing = nullptr;

class ReleaseOf {
 public:
  explicit ReleaseOf(const CFakeRegistry* handle) KL_NOTHROW : outer_(t_releasing == nullptr) {
    if (outer_) t_releasing = handle;
  }
  ~ReleaseOf() {
    if (outer_) t_releasing = nullptr;
  }
  ReleaseOf(const ReleaseOf&) = delete;
  ReleaseOf& operator=(const ReleaseOf&) = delete;

 private:
  bool outer_;
};

// Whether exit() is among the callers of the calling function: the thread
// runs inside exit(), in any of its steps (its own thread-local destructors,
// the exit functions, the destructors of statics), whether it called exit()
// itself, from a signal handler, or returned from main. Read from the
// frames' unwind information: a frame without any (code built without
// unwind tables) ends the walk, and exit() is then not seen. A frame is
// exit()'s when it lies in the function at exit()'s address, which needs no
// symbols (a static link has none for the loader to look up); else when the
// loader names it so (where that address is a stub of the program's own).
// quick_exit() is not exit().
_Unwind_Reason_Code LookForExit(struct _Unwind_Context* context, void* found) {
  int beforeCall = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &beforeCall);
  if (pc == 0) return _URC_END_OF_STACK;
  void (*const exitFunction)(int) = exit;
  if (_Unwind_GetRegionStart(context) == reinterpret_cast<uintptr_t>(exitFunction)) {
    *static_cast<bool*>(found) = true;
    return _URC_END_OF_STACK;  // ends the walk
  }
  // A return address: the call before it may be the last instruction of its
  // function (exit() calls what never returns).
  if (beforeCall == 0) --pc;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr &&
      strcmp(info.dli_sname, "exit") == 0) {
    *static_cast<bool*>(found) = true;
    return _URC_END_OF_STACK;  // ends the walk
  }
  return _URC_NO_REASON;
}

bool InsideExit() KL_NOTHROW {
  bool found = false;
  // The unwinder's and dladdr's look-ups hold the loader's lock, which a
  // child's look-up takes: inside the fork fence.
  CForkFenceGuard fence;
  _Unwind_Backtrace(LookForExit, &found);
  return found;
}

// The process's initial thread (the one its start-up ran on, main's), as the
// store's start-up saw it (none where that ran on another thread: a module
// loaded later). The C library destroys its thread-local objects inside
// exit() alone (main's return is exit(); its pthread_exit() destroys none),
// while another thread's are destroyed at its end too. A child forked by
// that thread goes on on it; one forked by another thread, on that one.
pthread_t g_initialThread;
bool g_initialThreadKnown = false;

bool OnInitialThread() KL_NOTHROW {
  return g_initialThreadKnown && pthread_equal(pthread_self(), g_initialThread) != 0;
}

// Set when some thread runs exit() (it never returns), as far as the store
// has seen: by a release that finds exit() among its callers (InsideExit);
// by a thread-local sentinel of the main thread and of each thread that
// bound a store, whose destruction on the initial thread, or finding exit()
// among its callers elsewhere, tells exit() (which destroys the thread-local
// objects of the thread that calls it before it runs any exit function or
// destroys any object of static storage, the sentinel after those the
// thread made later); and by an exit function registered at this process's
// first bind (it runs after the exit functions registered later). A
// sentinel destroyed at its thread's end notes nothing. t_insideExit: the calling
// thread is the one that runs exit(). A fork made by that thread makes a
// child that goes on in exit(); one made by another thread, a child that
// does not (the row below).
std::atomic<bool> g_exitBegun(false);  // fork rule: store exit
std::atomic<bool> g_exitWatched(false);
thread_local bool t_insideExit = false;

void NoteExitBegun() {
  t_insideExit = true;
  g_exitBegun.store(true);
}

void ExitStateInChild() { g_exitBegun.store(t_insideExit); }

const CForkRule exitRule("store exit", ForkRule::kState, fork_rank::kDefaultStore,
                         {nullptr, nullptr, nullptr, ExitStateInChild}, {nullptr, nullptr});

struct ExitSentinel {
  bool armed;
  ~ExitSentinel() {
    if (armed && (OnInitialThread() || InsideExit())) NoteExitBegun();
  }
};
thread_local ExitSentinel t_exitSentinel;
thread_local bool t_sentinelArmed = false;  // read without reaching the sentinel

// Arms the calling thread's sentinel.
void ArmExitSentinel() KL_NOTHROW {
  if (t_sentinelArmed) return;
  t_sentinelArmed = true;
  // A first use registers its destruction, under the loader's lock, which a
  // child's look-up takes: inside the fork fence.
  CForkFenceGuard fence;
  t_exitSentinel.armed = true;
}

// Releases DEFAULT at exit, saving it when it has a working file and changed;
// a failed save ends the process here, through the unexpected-exception
// handler: an exception let out of an exit handler would unwind through
// exit() into whatever code called it. A save that finds the file locked by
// another process writes nothing and is logged instead (ReleaseUncaught).
void ReleaseDefault() KL_NOTHROW {
  CFakeRegistry* handle = g_defaultPtr.exchange(nullptr);
  if (handle != nullptr) handle->~CFakeRegistry();
}

// The unit's start-up, after its own CFakeRegistryInit below.
CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CTimeInit timeInit;
CFakeRegistryInit fakeRegistryInit;

struct StoreStartup {
  StoreStartup() {
    RegExpandMode = 0;
    RegSpinCount = 1400;
    atexit(ReleaseDefault);
    if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) {
      g_initialThread = pthread_self();
      g_initialThreadKnown = true;
    }
    ArmExitSentinel();
  }
} storeStartup;

// A node and its count in one block of the store's pool: they are made and
// freed together. Once the count has gone to 0 nothing reads it again, and
// its word links the node to the nodes waiting to be freed.
struct NodeBlock : REG_NODE {
  union {
    std::atomic<int64_t> Count;
    NodeBlock* NextFree;
  };
  NodeBlock() KL_NOTHROW : Count(1) {}
  static void* operator new(size_t size) { return reg_pool::Allocate(size); }
  static void operator delete(void* block, size_t size) KL_NOTHROW { reg_pool::Free(block, size); }
};
static_assert(sizeof(NodeBlock) == sizeof(REG_NODE) + sizeof(int64_t),
              "the count follows the node in its block");

// Nodes whose last reference went while this thread was destroying another
// node, linked through NextFree: the outermost FreeNode frees them one after
// another, so a tree of any depth comes down in a loop, not a recursion.
thread_local NodeBlock* t_pendingNodes = nullptr;
thread_local bool t_freeingNodes = false;
// Where the outermost FreeNode collects the first failed save of a key whose
// last reference went with the tree, and whether one failed.
thread_local regExp* t_freeFailure = nullptr;
thread_local bool* t_freeFailed = nullptr;

// Notes the failed save of a key released while a tree is freed.
void NoteFreeFailure(const regExp& e) KL_NOTHROW {
  if (t_freeFailed == nullptr || *t_freeFailed) return;
  *t_freeFailure = e;
  *t_freeFailed = true;
}

// A new node with its count of 1.
void NewNode(REG_NODE*& node, std::atomic<int64_t>*& count) {
  NodeBlock* block = new NodeBlock();
  node = block;
  count = &block->Count;
}

// Frees a node and its count; the node's subkey entries are released in turn,
// and each key whose last reference goes with them is saved when it has a
// working file and a change. When such a save fails and failed is still
// false, its failure goes into failure and failed is set; the whole tree is
// freed all the same.
void FreeNode(REG_NODE* node, regExp& failure, bool& failed) KL_NOTHROW {
  NodeBlock* block = static_cast<NodeBlock*>(node);
  if (t_freeingNodes) {
    block->NextFree = t_pendingNodes;
    t_pendingNodes = block;
    return;
  }
  t_freeingNodes = true;
  t_freeFailure = &failure;
  t_freeFailed = &failed;
  delete block;
  while (t_pendingNodes != nullptr) {
    NodeBlock* next = t_pendingNodes;
    t_pendingNodes = next->NextFree;
    delete next;
  }
  t_freeFailure = nullptr;
  t_freeFailed = nullptr;
  t_freeingNodes = false;
}

// The calling thread's exclusive accesses, innermost last. Each record keeps
// a reference to the node it locked, so that node outlives the access even
// when the handle is pointed elsewhere meanwhile.
struct ExclusiveRecord {
  const CFakeRegistry* handle;
  REG_NODE* node;
  CFakeRegistry keep;
};
thread_local std::vector<ExclusiveRecord> t_exclusive;

// The stores' fork gate (reg_internal::LockFor): the threads inside, and
// the events a fork waiting for them looks at (a thread leaves, one starts
// to wait for a lock). The gate itself is one of the fork rules' gates
// (platform/forkrules.h), closed from the moment a fork first looks at it
// until it is made; the threads that gate lets through a closed gate (those
// a fork waits for, and those let in for deadlock's sake) come in only while
// no fork's round has sealed it: from the moment a round found no thread
// inside until that round ends (the fork made, or sent back to wait for a
// later row's holder), nothing may change in a store. A newcomer adds
// itself, then looks at the gate; a fork closes (and seals) the gate, then
// looks at the count: one of the two sees the other. A fork sleeps on the
// events; a newcomer kept out sleeps at the gate, or on the seal.
struct alignas(64) StoreGate {
  std::atomic<uint32_t> inside;
  std::atomic<uint32_t> events;
  std::atomic<uint32_t> sealed;
};
StoreGate g_gate;
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

// The calling thread's levels of store locks, and whether it counts in the
// gate.
thread_local uint32_t t_storeLevels = 0;
thread_local bool t_inGate = false;

uint32_t* Word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

bool GateClosed() {
  return platform_internal::g_closedForkGates.load() != 0 && ForkGateKeepsOut(&g_gate);
}

void WakeFork() {
  g_gate.events.fetch_add(1);
  FutexWakePrivate(Word(g_gate.events), INT32_MAX);
}

// A thread the forks wait for lets go of its last store lock (or steps out
// for work on a file).
void LeaveGate() {
  g_gate.inside.fetch_sub(1);
  if (!ForkGateClosed(&g_gate)) return;
  NoteForkHolderLeft();
  WakeFork();
}

// A newcomer that found the gate closed steps back out.
void StepBack() {
  g_gate.inside.fetch_sub(1);
  WakeFork();
}

bool Sealed() { return g_gate.sealed.load() != 0; }

// Waits while a fork's round seals the gate.
void AwaitUnsealed() {
  for (uint32_t sealed = g_gate.sealed.load(); sealed != 0; sealed = g_gate.sealed.load()) {
    FutexWaitPrivate(Word(g_gate.sealed), sealed);
  }
}

void EnterGate() {
  bool letIn = false;  // through the closed gate, for deadlock's sake
  for (;;) {
    g_gate.inside.fetch_add(1);
    if ((letIn || !GateClosed()) && !Sealed()) return;
    StepBack();
    if (Sealed()) {
      AwaitUnsealed();
    } else {
      letIn = AwaitForkGate(&g_gate);
    }
  }
}

bool InGate() { return t_inGate; }

// The threads that hold a store's lock outside the gate: those that work on
// a file (GateStepOut) and those a fork counted out while they waited for
// one of their locks (below). A fork does not wait for a thread that waits
// for one of theirs. A thread notes itself, or the fork notes it.
constexpr int kOutside = 64;
std::atomic<pthread_t> g_outside[kOutside];
thread_local bool t_outside = false;

bool AddOutside(pthread_t thread) {
  for (std::atomic<pthread_t>& slot : g_outside) {
    pthread_t empty = 0;
    if (slot.compare_exchange_strong(empty, thread)) return true;
  }
  return false;
}

void RemoveOutside(pthread_t thread) {
  for (std::atomic<pthread_t>& slot : g_outside) {
    pthread_t held = thread;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

bool IsOutside(pthread_t thread) {
  for (const std::atomic<pthread_t>& slot : g_outside) {
    if (slot.load() == thread) return true;
  }
  return false;
}

// The calling thread holds store locks outside the gate from now on (false
// when there is no room to say so).
bool GoOutside() {
  if (!t_outside) t_outside = AddOutside(CurrentThreadHandle());
  return t_outside;
}

void ComeInside() {
  if (!t_outside) return;
  RemoveOutside(CurrentThreadHandle());
  t_outside = false;
}

// A thread inside that waits for a store's lock while it holds at most one
// (a handle's, under which it changed nothing but perhaps the node it
// denotes) says so here; a fork may count it out of the gate when the lock's
// holder is outside (working on a file), so that it does not wait for that
// work through it. The waiter then comes back in, through the gate, before
// it goes on. The state word: the use's number, shifted left thrice, and
// kFree, kWaiting, kLooked (a fork reads the lock's holder), kRunning or
// kCountedOut.
enum : uint64_t { kFree = 0, kWaiting = 1, kLooked = 2, kRunning = 3, kCountedOut = 4 };
constexpr uint64_t kStateMask = 7;
struct WaitNote {
  std::atomic<pthread_t> thread;
  std::atomic<const CFastLock*> lock;
  std::atomic<uint64_t> state;
};
constexpr int kWaitNotes = 64;
WaitNote g_waitNotes[kWaitNotes];  // fork rule: default store

// A note for the calling thread's wait for lock, or null when none is free.
WaitNote* BeginWait(const CFastLock& lock) {
  const pthread_t self = CurrentThreadHandle();
  for (WaitNote& note : g_waitNotes) {
    pthread_t empty = 0;
    if (!note.thread.compare_exchange_strong(empty, self)) continue;
    note.lock.store(&lock);
    const uint64_t use = (note.state.load() >> 3) + 1;
    note.state.store(use << 3 | kWaiting);
    // A fork that waits already looks again.
    if (ForkGateClosed(&g_gate)) WakeFork();
    return &note;
  }
  return nullptr;
}

// Ends the wait the note stands for; true when a fork counted the thread out
// of the gate meanwhile (it is then outside, noted so).
bool EndWait(WaitNote* note) {
  if (note == nullptr) return false;
  bool countedOut = false;
  for (;;) {
    uint64_t state = note->state.load();
    if ((state & kStateMask) == kLooked) {
      sched_yield();  // a fork reads the lock's holder: a few loads
      continue;
    }
    countedOut = (state & kStateMask) == kCountedOut;
    if (countedOut ||
        note->state.compare_exchange_strong(state, (state & ~kStateMask) | kRunning)) {
      break;
    }
  }
  note->lock.store(nullptr);
  note->thread.store(0);
  if (countedOut) t_outside = true;
  return countedOut;
}

// The fork's side: counts out of the gate each thread inside that waits for a
// lock whose holder is outside, until none is left to count out (one counted
// out may hold what another waits for). True when it counted one out.
bool CountOutWaitersOfOutsiders() {
  bool any = false;
  for (bool counted = true; counted;) {
    counted = false;
    for (WaitNote& note : g_waitNotes) {
      uint64_t state = note.state.load();
      if ((state & kStateMask) != kWaiting) continue;
      const uint64_t use = state & ~kStateMask;
      // While looked at, the waiter does not return from its wait, so the
      // lock stays.
      if (!note.state.compare_exchange_strong(state, use | kLooked)) continue;
      const CFastLock* lock = note.lock.load();
      const pthread_t holder = lock != nullptr ? lock->GetOwner() : 0;
      const pthread_t waiter = note.thread.load();
      const bool out = holder != 0 && holder != waiter && IsOutside(holder) && AddOutside(waiter);
      note.state.store(use | (out ? kCountedOut : kWaiting));
      if (!out) continue;
      g_gate.inside.fetch_sub(1);
      counted = any = true;
    }
  }
  return any;
}

// A fork waits for the threads that hold any store's lock, as the gate above
// keeps them, and then takes DEFAULT's handle lock, its node's lock and the
// static node's (which copies of DEFAULT made before its first change still
// use) when free: a thread that holds one outside the gate (come for its
// first lock, writing a save's file, or counted out while it waited for a
// lock such a thread holds) changes nothing under it, and the child drops
// the levels of the threads it does not have. So a child finds every store
// whole and free but those (and the other locks those threads hold, which it
// finds held for good). Unless the forking thread holds a store's lock
// itself (an exclusive access, say), which a thread inside may be waiting
// for: then the fork waits for no one (other stores' locks held then stay so
// in the child, whose releases of them touch none). No thread inside forks
// or waits for a thread that does, and none takes a store's lock inside the
// fork fence.
thread_local CForkLockSet t_forkLocks;
thread_local bool t_sealed = false;

void Unseal() {
  if (!t_sealed) return;
  t_sealed = false;
  g_gate.sealed.store(0);
  FutexWakePrivate(Word(g_gate.sealed), INT32_MAX);
}

bool TakeDefaultLocks() {
  if (t_storeLevels == 0) {
    // Closed until the fork is made, whatever rows after this one it waits
    // for meanwhile; sealed while this round finds no one inside.
    CloseForkGate(&g_gate);
    t_sealed = true;
    g_gate.sealed.store(1);
    if (g_gate.inside.load() != 0) {
      Unseal();
      return false;
    }
  }
  t_forkLocks.Begin(false);
  const CFakeRegistry* handle = g_defaultPtr.load();
  if (handle == nullptr) return true;  // released at exit
  handle->__AddForkLocks(t_forkLocks);
  t_forkLocks.Add(&g_staticNodeSlot.node.Lock);
  return true;
}
void AwaitDefaultLocks() KL_NOTHROW {
  // The threads inside pass every gate of the forks meanwhile. A fork
  // handler is no cancellation point.
  CNoCancelGuard noCancel;
  const int mark = PublishForkAwait(InGate);
  for (;;) {
    const uint32_t events = g_gate.events.load();
    CountOutWaitersOfOutsiders();
    if (g_gate.inside.load() == 0) break;
    FutexWaitPrivate(Word(g_gate.events), events);
  }
  WithdrawForkAwait(mark);
}
void ReleaseDefaultLocks() {
  t_forkLocks.Release();
  Unseal();
}
// Plain and atomic stores alone: the child's one thread is the only one
// inside (or outside holding locks), and no fork of the child's is under
// way.
void ResetDefaultLocksInChild() {
  t_forkLocks.ResetInChild();
  g_gate.inside.store(t_inGate ? 1 : 0);
  g_gate.sealed.store(0);
  t_sealed = false;
  for (std::atomic<pthread_t>& slot : g_outside) slot.store(0);
  for (WaitNote& note : g_waitNotes) {
    note.thread.store(0);
    note.state.store(kFree);
  }
  if (t_outside) t_outside = AddOutside(CurrentThreadHandle());
}
// DEFAULT's locks as a writer of DEFAULT holds them.
void HoldDefault() { CFakeRegistry::DEFAULT.BeginExclusiveAccess(); }
void LetGoOfDefault() { CFakeRegistry::DEFAULT.EndExclusiveAccess(); }

const CForkRule defaultRule("default store", ForkRule::kWaitForHolder, fork_rank::kDefaultStore,
                            {TakeDefaultLocks, AwaitDefaultLocks, ReleaseDefaultLocks,
                             ResetDefaultLocksInChild},
                            {HoldDefault, LetGoOfDefault});

}  // namespace

CFakeRegistry& CFakeRegistry::DEFAULT = g_defaultSlot.handle;

namespace reg_internal {

// Each thread draws its stamps from a run of numbers it reserved, so that
// threads that erase or make nodes at once do not meet on one counter.
uint64_t NewStamp() KL_NOTHROW {
  constexpr uint64_t kRun = 1 << 16;
  static std::atomic<uint64_t> reserved(1);
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (next == end) {
    next = reserved.fetch_add(kRun, std::memory_order_relaxed);
    end = next + kRun;
  }
  return next++;
}

namespace {
std::atomic<uint64_t> g_version(0);
}  // namespace

uint64_t NextVersion() KL_NOTHROW {
  if (ProcessIsSingleThreaded()) {
    // No other thread to race with: a plain update saves the locked one.
    const uint64_t next = g_version.load(std::memory_order_relaxed) + 1;
    g_version.store(next, std::memory_order_relaxed);
    return next;
  }
  return g_version.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t CurrentVersion() KL_NOTHROW { return g_version.load(std::memory_order_relaxed); }

regExp InvalidObject(const char* op) {
  return regExp(CErrMsg(stringEx("CFakeRegistry::") + op, "invalid object").OneLine(), 1);
}

regExp MissingSubkey(const stringEx& head, const stringEx& path) {
  return regExp(CErrMsg("CFakeRegistry::ObtainSubkey", "can not find specified subkey")
                    .Label("  next subkey = ", head)
                    .Label("  full path   = ", path)
                    .Text(),
                19);
}

regExp CircularReference(const char* op, const stringEx& name) {
  return regExp(CErrMsg(stringEx("CFakeRegistry::") + op, "circular reference")
                    .Label("  subkey = ", name)
                    .Text(),
                21);
}

regExp TooDeep(const char* op, const char* what) {
  return regExp(CErrMsg(stringEx("CFakeRegistry::") + op, what)
                    .Field("depth limit", static_cast<unsigned long long>(REG_MAX_PATH_DEPTH))
                    .Text(),
                2);
}

namespace {

// Holds lock, waiting without limit (ms kForever) or as TryLock.
constexpr uint32_t kForever = 0xFFFFFFFF;
bool Take(CFastLock& lock, uint32_t ms) {
  if (ms != kForever) return lock.TryLock(ms);
  lock.Lock(Spin());
  return true;
}

// Takes lock as Take does, the wait noted for the forks (BeginWait) should
// it have to wait; countedOut tells (also when a failure of the lock's
// semaphore is thrown) whether a fork counted the thread out meanwhile.
// Requires: the calling thread is inside and holds at most one store lock.
bool TakeNoted(CFastLock& lock, uint32_t ms, bool& countedOut) {
  countedOut = false;
  if (lock.TryLock(0)) return true;
  if (ms == 0) return false;
  if (ms == kForever && FASTLOCK_CAN_SPIN.load(std::memory_order_relaxed) != 0) {
    for (int i = Spin(); i > 0; --i) {
      if (lock.TryLock(0)) return true;
    }
  }
  WaitNote* note = BeginWait(lock);
  bool taken = true;
  try {
    if (ms == kForever) {
      lock.Lock();
    } else {
      taken = lock.TryLock(ms);
    }
  } catch (...) {
    countedOut = EndWait(note);
    throw;
  }
  countedOut = EndWait(note);
  return taken;
}

// A thread counted out while it waited for a lock it now holds comes back
// in, holding it.
void ComeBackIn() {
  EnterGate();
  ComeInside();
  t_inGate = true;
}

// The calling thread's first store lock. DEFAULT's handle lock is waited for
// outside the gate: a fork waits not for its waiters (nor, so, for a save of
// DEFAULT's file they wait for), and the child resets it should the fork be
// made while the thread holds it before it came in. Any other is waited for
// inside, so that no child finds it held by a thread that only came for it;
// unless its holder is outside the gate (working on a file), when a fork
// counts the waiter out (the child then finds that store held).
bool TakeFirst(CFastLock& lock, uint32_t ms, bool always) {
  if (!always && ProcessIsSingleThreaded()) {
    if (!Take(lock, ms)) return false;
    t_storeLevels = 1;
    t_inGate = false;
    return true;
  }
  // A fork may wait for this lock's holder (the installed environment
  // manager's store): newcomers wait for it first. A single attempt does not.
  if (ms != 0) PassForkGate(lock);
  if (&lock != &g_defaultSlot.handle.__GetHandleLock()) {
    EnterGate();
    bool taken = false;
    bool countedOut = false;
    try {
      taken = TakeNoted(lock, ms, countedOut);
    } catch (...) {
      if (countedOut) {
        ComeInside();
      } else {
        LeaveGate();
      }
      throw;
    }
    if (!taken) {
      if (countedOut) {
        ComeInside();
      } else {
        LeaveGate();
      }
      return false;
    }
    t_storeLevels = 1;
    if (countedOut) {
      ComeBackIn();
    } else {
      t_inGate = true;
    }
    return true;
  }
  bool letIn = false;  // through the closed gate, for deadlock's sake
  for (;;) {
    if (!letIn && GateClosed()) letIn = AwaitForkGate(&g_gate);
    if (!Take(lock, ms)) return false;
    g_gate.inside.fetch_add(1);
    if ((letIn || !GateClosed()) && !Sealed()) break;
    StepBack();
    lock.Unlock();
    AwaitUnsealed();
  }
  t_storeLevels = 1;
  t_inGate = true;
  return true;
}

void LeaveStoreLocks() {
  if (--t_storeLevels != 0) return;
  if (t_inGate) {
    t_inGate = false;
    LeaveGate();
  } else {
    ComeInside();
  }
}

// The second lock of a thread inside (a node's, after its handle's):
// taken with its wait noted. False when a timed take ran out.
bool TakeSecond(CFastLock& lock, uint32_t ms) {
  bool countedOut = false;
  bool taken = false;
  try {
    taken = TakeNoted(lock, ms, countedOut);
  } catch (...) {
    if (countedOut) t_inGate = false;
    throw;
  }
  if (!countedOut) return taken;
  t_inGate = false;
  if (taken) ComeBackIn();
  return taken;
}

}  // namespace

void LockFor(CFastLock& lock, bool always) {
  if (t_storeLevels == 0) {
    TakeFirst(lock, kForever, always);
    return;
  }
  if (t_storeLevels == 1 && t_inGate) {
    TakeSecond(lock, kForever);
  } else {
    lock.Lock(Spin());
  }
  ++t_storeLevels;
}

bool TryLockFor(CFastLock& lock, uint32_t ms, bool always) {
  if (t_storeLevels == 0) return TakeFirst(lock, ms, always);
  if (t_storeLevels == 1 && t_inGate) {
    if (!TakeSecond(lock, ms)) return false;
  } else if (!lock.TryLock(ms)) {
    return false;
  }
  ++t_storeLevels;
  return true;
}

void UnlockFor(CFastLock& lock) {
  lock.Unlock();
  LeaveStoreLocks();
}

void WatchExit() KL_NOTHROW {
  ArmExitSentinel();
  if (g_exitWatched.load() || g_exitWatched.exchange(true)) return;
  // atexit holds the C library's lock of the exit handlers, which a child's
  // exit takes: inside the fork fence.
  CForkFenceGuard fence;
  if (atexit(NoteExitBegun) != 0) g_exitWatched.store(false);
}

bool ReleaseUncaught() KL_NOTHROW {
  if (g_exitBegun.load()) return true;
  // DEFAULT's handle lives in static storage too.
  const CFakeRegistry* handle = t_releasing;
  if (handle != nullptr && InStaticStorage(handle)) return true;
  if (!InsideExit()) return false;
  NoteExitBegun();  // for the releases of the other threads from now on
  return true;
}

bool HeldByGoneThread(const CFastLock& lock) KL_NOTHROW {
  if (lock.GetCount() == -1 || lock.GetOwner() == CurrentThreadHandle()) return false;
  if (ProcessIsSingleThreaded()) return true;
  // A forked child of a process with threads is not told it runs on one:
  // the kernel counts its threads (two links of the task directory, one for
  // each thread). Where that cannot be read, the holder is taken for alive.
  if (ForksDownTheLine() == 0) return false;
  const stringEx tasksDir = stringEx(GetProcFsConfig().root) + "/self/task";
  struct stat tasks;
  return GetDirPosixCalls().stat(tasksDir.c_str(), &tasks) == 0 && tasks.st_nlink == 3;
}

GateStepOut::GateStepOut(bool leave) KL_NOTHROW : leave_(leave && t_inGate), out_(false) {
  Out();
}

void GateStepOut::Out() KL_NOTHROW {
  if (!leave_ || out_) return;
  out_ = true;
  // Noted first, so that a fork that looks once this thread has left counts
  // out those who wait for its locks.
  GoOutside();
  t_inGate = false;
  LeaveGate();
}

void GateStepOut::In() KL_NOTHROW {
  if (!out_) return;
  out_ = false;
  ComeBackIn();
}

NodePairLock::NodePairLock(REG_NODE* a, REG_NODE* b) : first_(a), second_(a == b ? nullptr : b) {
  CFastLock* wait = &first_->Lock;
  if (second_ == nullptr) {
    LockFor(*wait);
    return;
  }
  CFastLock* other = &second_->Lock;
  for (;;) {
    LockFor(*wait);
    for (int attempt = Spin(); attempt >= 0; --attempt) {
      if (TryLockFor(*other, 0)) return;
    }
    // Busy: let go and wait for the busy one next, holding nothing meanwhile.
    UnlockFor(*wait);
    std::swap(wait, other);
  }
}

NodePairLock::~NodePairLock() {
  if (second_ != nullptr) UnlockFor(second_->Lock);
  UnlockFor(first_->Lock);
}

}  // namespace reg_internal

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

REG_NODE::REG_NODE() KL_NOTHROW : TimeStamp(CTime::Now()),
                                  Changed(false),
                                  Quota(REG_DEFAULT_QUOTA),
                                  Erasures(reg_internal::NewStamp()),
                                  Edit(0),
                                  SavedAt(0),
                                  SavedBy(0),
                                  SavedEdit(0),
                                  BoundIn(0),
                                  FileSeen(),
                                  BeganIn(ForksDownTheLine()),
                                  Began(nullptr) {}

REG_NODE::~REG_NODE() {
  delete Began;
  // Each entry's node is taken out before the entry goes, so a failed save of
  // a subkey cannot leave the map half erased; the failure goes to the
  // operation that frees the tree (FreeNode).
  while (!Subkeys.empty()) {
    if (reg_internal::HeldByGoneThread(Subkeys.begin()->second.__GetHandleLock())) {
      Subkeys.erase(Subkeys.begin());  // the entry's handle lets its key go untouched
      continue;
    }
    CFakeRegistry held(CFakeRegistry::closed_t{});
    held.__Adopt(Subkeys.begin()->second);
    Subkeys.erase(Subkeys.begin());
    regExp failure(stringEx(), 0);
    if (held.__Release(failure)) NoteFreeFailure(failure);
  }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

CFakeRegistryInit::CFakeRegistryInit() KL_NOTHROW {
  if (g_initCounter++ != 0) return;
  new (&g_staticNodeSlot.node) REG_NODE();
  atexit(DestroyStaticNode);
  new (&g_defaultSlot.handle) CFakeRegistry(CFakeRegistry::closed_t{}, &g_staticNodeSlot.node);
  g_defaultPtr.store(&g_defaultSlot.handle);
}

int32_t* CFakeRegistryInit::GetInitCounter() KL_NOTHROW { return &g_initCounter; }

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

CFakeRegistry::CFakeRegistry(closed_t, REG_NODE* node) KL_NOTHROW : Node(node),
                                                                    RefCount(nullptr),
                                                                    HandleLock() {}

CFakeRegistry::CFakeRegistry() KL_THROWS(regExp) : Node(nullptr), RefCount(nullptr) {
  CFakeRegistry* source = g_defaultPtr.load();
  if (source != nullptr) __Adopt(*source);
}

CFakeRegistry::CFakeRegistry(const CFakeRegistry& other) KL_THROWS(regExp)
    : Node(nullptr), RefCount(nullptr) {
  __Adopt(other);
}

// Takes other's node and count, counting one more reference. Requires: this
// handle is closed and not shared with another thread yet.
void CFakeRegistry::__Adopt(const CFakeRegistry& other) KL_NOTHROW {
  reg_internal::OpLock guard(other.HandleLock);
  Node = other.Node;
  RefCount = other.RefCount;
  if (RefCount == nullptr) return;
  if (ProcessIsSingleThreaded()) {
    // No other thread to race with: a plain update saves the locked one.
    RefCount->store(RefCount->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    RefCount->fetch_add(1, std::memory_order_relaxed);
  }
}

CFakeRegistry& CFakeRegistry::operator=(const CFakeRegistry& other) KL_THROWS(regExp) {
  // A private copy first, so that only one handle's lock is held at a time
  // and two assignments in opposite directions cannot wait for each other.
  CFakeRegistry copy(other);
  {
    reg_internal::StoreLockGuard guard(HandleLock);
    if (Node == copy.Node) {
      regExp unused(stringEx(), 0);
      copy.__Drop(unused);  // another reference of this node: nothing is freed
      return *this;
    }
    std::swap(Node, copy.Node);
    std::swap(RefCount, copy.RefCount);
    // The old reference goes under this lock, unless it is the last: no
    // store lock is taken afresh for it.
    if (copy.__DropShared()) return *this;
  }
  regExp failure(stringEx(), 0);
  if (copy.__Drop(failure)) throw failure;  // the old reference goes without a save
  return *this;
}

// Drops this handle's reference without any save (the last one frees the
// node) and leaves the handle closed. True, with its failure in failure, when
// the save of a key below that went with the node failed.
bool CFakeRegistry::__Drop(regExp& failure) KL_NOTHROW {
  reg_internal::StoreLockGuard guard(HandleLock);
  REG_NODE* node = Node;
  std::atomic<int64_t>* count = RefCount;
  Node = nullptr;
  RefCount = nullptr;
  bool failed = false;
  if (count != nullptr && count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FreeNode(node, failure, failed);
  }
  return failed;
}

void CFakeRegistry::__Materialise() KL_THROWS(regExp) {
  reg_internal::StoreLockGuard guard(HandleLock);
  if (Node == nullptr || RefCount != nullptr) return;
  NewNode(Node, RefCount);
}

CFakeRegistry::~CFakeRegistry() KL_THROWS(regExp) {
  // A closed handle holds nothing: no lock to take. (Only DEFAULT's handle
  // may be used by other threads while it is destroyed, and it is open.)
  if (__PeekNode() == nullptr) return;
  if (reg_internal::HeldByGoneThread(HandleLock)) return;  // as __DropShared
  regExp failure(stringEx(), 0);
  bool failed;
  {
    // Both steps under one taking of the handle's lock: a release the fork
    // waits for does not come to its gate again for the save.
    reg_internal::OpLock guard(HandleLock);
    if (__DropShared()) return;
    ReleaseOf releasing(this);
    failed = __Release(failure);
  }
  if (failed && !std::uncaught_exception()) throw failure;
}

// The destructor's common case: a reference that is not the last one (or
// none) goes, and the handle is left closed; true then. False, with nothing
// changed, when the count reads 1: __Release decides about the last one.
// A handle whose lock a thread this process does not have holds (a forked
// child's copy of a handle another thread of its parent used) is let go as it
// stands: its key is not this process's to end, nor its lock to wait for.
bool CFakeRegistry::__DropShared() KL_NOTHROW {
  if (reg_internal::HeldByGoneThread(HandleLock)) return true;
  reg_internal::OpLock guard(HandleLock);
  std::atomic<int64_t>* count = RefCount;
  if (count != nullptr) {
    int64_t n = count->load(std::memory_order_relaxed);
    if (ProcessIsSingleThreaded()) {
      if (n <= 1) return false;
      count->store(n - 1, std::memory_order_relaxed);
    } else {
      do {
        if (n <= 1) return false;
      } while (!count->compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    }
  }
  Node = nullptr;
  RefCount = nullptr;
  return true;
}

// The destructor's work: the last reference saves and frees the node. Leaves
// the handle closed; true, with the failure in failure, when the save failed,
// or else the save of a key below that went with the node (the tree is freed
// all the same).
bool CFakeRegistry::__Release(regExp& failure) KL_NOTHROW {
  // Its save lets nothing out: a request made meanwhile acts at the caller's
  // next cancellation point.
  CNoCancelGuard noCancel;
  bool failed = false;
  if (reg_internal::HeldByGoneThread(HandleLock)) return false;  // as __DropShared
  reg_internal::StoreLockGuard guard(HandleLock);
  if (Node != nullptr && RefCount != nullptr) {
    // The decrement decides: exactly one of several handles destroyed at once
    // sees the count leave 1, and only that one saves and frees; a node that a
    // thread this process does not have holds is left as it stands.
    REG_NODE* node = Node;
    std::atomic<int64_t>* count = RefCount;
    if (!reg_internal::HeldByGoneThread(node->Lock) &&
        count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      try {
        __Flush(true);
      } catch (regExp& e) {
        failure = e;
        failed = true;
      }
      Node = nullptr;
      RefCount = nullptr;
      FreeNode(node, failure, failed);
    }
  }
  // A handle of the static default node owns nothing and saves nothing.
  Node = nullptr;
  RefCount = nullptr;
  return failed;
}

bool CFakeRegistry::IsOpen() const KL_NOTHROW {
  reg_internal::StoreLockGuard guard(HandleLock);
  return Node != nullptr;
}

void CFakeRegistry::Close(bool save) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard guard(HandleLock);
  if (Node == nullptr) return;
  if (save) Flush();
  regExp failure(stringEx(), 0);
  if (__Drop(failure)) throw failure;
}

void CFakeRegistry::Flush() KL_THROWS(regExp) {
  // A request held off by an earlier release acts before the save.
  TakeUpCancellation();
  __Flush(false);
}

void CFakeRegistry::__Flush(bool release) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard guard(HandleLock);
  if (Node == nullptr) return;
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  if (Node->WorkingFile.empty()) return;
  stringEx file = Node->WorkingFile;
  if (release && Node->BoundIn != reg_internal::ThisProcess()) {
    // A forked child holds its parent's pending changes too: its release
    // leaves them to the process that bound the node (which may save them,
    // or give them up) and to those forked between, while one of them lives;
    // then, as a daemon's whose parents exited, saves, but only over the
    // file as its copy last saw it, or over a save of exactly the state its
    // copy began from (the parent's release at exit saved what it had
    // pending at the fork): never over a newer one.
    if (!HasChanged(true) || !reg_internal::BinderAndHeirsEnded(Node->BoundIn)) return;
    const REG_FILE_SEEN seen = Node->FileSeen;
    __SaveByName(file, 0, &seen, true, true);
    return;
  }
  if (!HasChanged(true)) return;
  __SaveByName(file, 0, nullptr, false, release);
}

void CFakeRegistry::Reset() KL_THROWS(regExp) {
  regExp failure(stringEx(), 0);
  if (__Reset(failure)) throw failure;
}

bool CFakeRegistry::__Reset(regExp& failure) KL_THROWS(regExp) {
  CFakeRegistry old(closed_t{});
  NewNode(old.Node, old.RefCount);
  {
    reg_internal::StoreLockGuard guard(HandleLock);
    __Exchange(old);
    // The old reference goes under this lock unless it is the last (whose
    // release frees a tree, and may save keys of it).
    if (old.__DropShared()) return false;
  }
  return old.__Drop(failure);
}

void CFakeRegistry::__Exchange(CFakeRegistry& held) KL_NOTHROW {
  reg_internal::StoreLockGuard guard(HandleLock);
  std::swap(Node, held.Node);
  std::swap(RefCount, held.RefCount);
}

bool CFakeRegistry::__AddForkLocks(CForkLockSet& set) const KL_NOTHROW {
  if (!set.Add(&HandleLock)) return false;
  return set.Add(Node != nullptr ? &Node->Lock : nullptr);
}

// ---------------------------------------------------------------------------
// Exclusive access
// ---------------------------------------------------------------------------

bool CFakeRegistry::__InExclusiveAccess() KL_NOTHROW { return !t_exclusive.empty(); }

void CFakeRegistry::BeginExclusiveAccess() KL_THROWS(regExp) {
  // Held across the caller's code, which may start threads: in the gate even
  // while the process runs on one.
  reg_internal::LockFor(HandleLock, true);
  if (Node == nullptr) {
    reg_internal::UnlockFor(HandleLock);
    throw InvalidObject("BeginExclusiveAccess");
  }
  reg_internal::LockFor(Node->Lock);
  t_exclusive.push_back(ExclusiveRecord{this, Node, *this});
}

bool CFakeRegistry::BeginExclusiveAccess(uint32_t ms) KL_THROWS(regExp) {
  // Held across the caller's code, which may start threads: in the gate even
  // while the process runs on one.
  if (!reg_internal::TryLockFor(HandleLock, ms, true)) return false;
  if (Node == nullptr) {
    reg_internal::UnlockFor(HandleLock);
    throw InvalidObject("BeginExclusiveAccess");
  }
  if (!reg_internal::TryLockFor(Node->Lock, ms)) {
    reg_internal::UnlockFor(HandleLock);
    return false;
  }
  t_exclusive.push_back(ExclusiveRecord{this, Node, *this});
  return true;
}

void CFakeRegistry::EndExclusiveAccess() KL_THROWS(regExp) {
  // Only what this thread took through BeginExclusiveAccess on this handle is
  // released: the node locked then, even if the handle denotes another now.
  for (size_t i = t_exclusive.size(); i-- > 0;) {
    if (t_exclusive[i].handle != this) continue;
    REG_NODE* node = t_exclusive[i].node;
    CFakeRegistry keep(closed_t{});
    keep.__Exchange(t_exclusive[i].keep);
    t_exclusive.erase(t_exclusive.begin() + static_cast<std::ptrdiff_t>(i));
    // The record's reference goes while the access still holds its locks,
    // so that ending it takes no store lock afresh (a fork that waits for
    // this access would keep this thread out for it). Only the last
    // reference (the handle was pointed elsewhere meanwhile) goes after
    // them, as any release: it saves and frees the node.
    keep.__DropShared();
    reg_internal::UnlockFor(node->Lock);
    reg_internal::UnlockFor(HandleLock);
    return;  // keep goes here, outside both locks
  }
  throw regExp(CErrMsg("CFakeRegistry::EndExclusiveAccess", "no exclusive access held").OneLine(),
               2);
}

}  // namespace Kelu
