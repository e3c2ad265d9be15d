// The store's handles and nodes: lifetime, the save on last release, the
// default store with the unit's start-up and exit, and exclusive access.
#include "registry/registry.h"

#include <stdlib.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "platform/errhnd.h"
#include "platform/forkrules.h"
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

// Releases DEFAULT at exit, saving it when it has a working file and changed;
// a failed save ends the process here, through the unexpected-exception
// handler: an exception let out of an exit handler would unwind through
// exit() into whatever code called it.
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

// A fork waits for the holders of DEFAULT's handle lock, its node's lock
// and the static node's (which copies of DEFAULT made before its first
// change still use), so that a child finds DEFAULT whole and free; unless the
// forking thread is inside an exclusive access, whose locks such a holder may
// be waiting for: then they are taken when free, and the child drops the
// levels of the threads it does not have. Their holders never fork and never
// take them inside the fork fence.
thread_local CForkLockSet t_forkLocks;

bool TakeDefaultLocks() {
  t_forkLocks.Begin(!CFakeRegistry::__InExclusiveAccess());
  const CFakeRegistry* handle = g_defaultPtr.load();
  if (handle == nullptr) return true;  // released at exit
  return handle->__AddForkLocks(t_forkLocks) && t_forkLocks.Add(&g_staticNodeSlot.node.Lock);
}
void AwaitDefaultLocks() { t_forkLocks.Await(); }
void ReleaseDefaultLocks() { t_forkLocks.Release(); }
void ResetDefaultLocksInChild() { t_forkLocks.ResetInChild(); }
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

void LockFor(CFastLock& lock) { lock.Lock(Spin()); }
void UnlockFor(CFastLock& lock) { lock.Unlock(); }

NodePairLock::NodePairLock(REG_NODE* a, REG_NODE* b) : first_(a), second_(a == b ? nullptr : b) {
  CFastLock* wait = &first_->Lock;
  if (second_ == nullptr) {
    wait->Lock(Spin());
    return;
  }
  CFastLock* other = &second_->Lock;
  for (;;) {
    wait->Lock(Spin());
    for (int attempt = Spin(); attempt >= 0; --attempt) {
      if (other->TryLock(0)) return;
    }
    // Busy: let go and wait for the busy one next, holding nothing meanwhile.
    wait->Unlock();
    std::swap(wait, other);
  }
}

NodePairLock::~NodePairLock() {
  if (second_ != nullptr) second_->Lock.Unlock();
  first_->Lock.Unlock();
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
                                  FileSeen() {}

REG_NODE::~REG_NODE() {
  // Each entry's node is taken out before the entry goes, so a failed save of
  // a subkey cannot leave the map half erased; the failure goes to the
  // operation that frees the tree (FreeNode).
  while (!Subkeys.empty()) {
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
    CFastLockGuard guard(HandleLock, Spin());
    if (Node == copy.Node) {
      regExp unused(stringEx(), 0);
      copy.__Drop(unused);  // another reference of this node: nothing is freed
      return *this;
    }
    std::swap(Node, copy.Node);
    std::swap(RefCount, copy.RefCount);
  }
  regExp failure(stringEx(), 0);
  if (copy.__Drop(failure)) throw failure;  // the old reference goes without a save
  return *this;
}

// Drops this handle's reference without any save (the last one frees the
// node) and leaves the handle closed. True, with its failure in failure, when
// the save of a key below that went with the node failed.
bool CFakeRegistry::__Drop(regExp& failure) KL_NOTHROW {
  CFastLockGuard guard(HandleLock, Spin());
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
  CFastLockGuard guard(HandleLock, Spin());
  if (Node == nullptr || RefCount != nullptr) return;
  NewNode(Node, RefCount);
}

CFakeRegistry::~CFakeRegistry() KL_THROWS(regExp) {
  if (__DropShared()) return;
  regExp failure(stringEx(), 0);
  if (__Release(failure) && !std::uncaught_exception()) throw failure;
}

// The destructor's common case: a reference that is not the last one (or
// none) goes, and the handle is left closed; true then. False, with nothing
// changed, when the count reads 1: __Release decides about the last one.
bool CFakeRegistry::__DropShared() KL_NOTHROW {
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
  bool failed = false;
  CFastLockGuard guard(HandleLock, Spin());
  if (Node != nullptr && RefCount != nullptr) {
    // The decrement decides: exactly one of several handles destroyed at once
    // sees the count leave 1, and only that one saves and frees.
    REG_NODE* node = Node;
    std::atomic<int64_t>* count = RefCount;
    if (count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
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
  CFastLockGuard guard(HandleLock, Spin());
  return Node != nullptr;
}

void CFakeRegistry::Close(bool save) KL_THROWS(regExp) {
  CFastLockGuard guard(HandleLock, Spin());
  if (Node == nullptr) return;
  if (save) Flush();
  regExp failure(stringEx(), 0);
  if (__Drop(failure)) throw failure;
}

void CFakeRegistry::Flush() KL_THROWS(regExp) { __Flush(false); }

void CFakeRegistry::__Flush(bool release) KL_THROWS(regExp) {
  CFastLockGuard guard(HandleLock, Spin());
  if (Node == nullptr) return;
  CFastLockGuard nodeGuard(Node->Lock, Spin());
  if (Node->WorkingFile.empty()) return;
  stringEx file = Node->WorkingFile;
  if (release && Node->BoundIn != reg_internal::ThisProcess()) {
    // A forked child holds its parent's pending changes too: its release
    // leaves them to the process that bound the node (which may save them,
    // or give them up) and to those forked between, while one of them lives;
    // then, as a daemon's whose parents exited, saves, but never over a file
    // saved since its copy was made.
    if (!HasChanged(true) || !reg_internal::BinderAndHeirsEnded(Node->BoundIn)) return;
    const REG_FILE_SEEN seen = Node->FileSeen;
    __SaveByName(file, 0, &seen);
    return;
  }
  if (!HasChanged(true)) return;
  Save(file, 0);
}

void CFakeRegistry::Reset() KL_THROWS(regExp) {
  regExp failure(stringEx(), 0);
  if (__Reset(failure)) throw failure;
}

bool CFakeRegistry::__Reset(regExp& failure) KL_THROWS(regExp) {
  CFakeRegistry old(closed_t{});
  NewNode(old.Node, old.RefCount);
  __Exchange(old);
  return old.__Drop(failure);
}

void CFakeRegistry::__Exchange(CFakeRegistry& held) KL_NOTHROW {
  CFastLockGuard guard(HandleLock, Spin());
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
  HandleLock.Lock(Spin());
  if (Node == nullptr) {
    HandleLock.Unlock();
    throw InvalidObject("BeginExclusiveAccess");
  }
  Node->Lock.Lock(Spin());
  t_exclusive.push_back(ExclusiveRecord{this, Node, *this});
}

bool CFakeRegistry::BeginExclusiveAccess(uint32_t ms) KL_THROWS(regExp) {
  if (!HandleLock.TryLock(ms)) return false;
  if (Node == nullptr) {
    HandleLock.Unlock();
    throw InvalidObject("BeginExclusiveAccess");
  }
  if (!Node->Lock.TryLock(ms)) {
    HandleLock.Unlock();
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
    keep.__Adopt(t_exclusive[i].keep);
    t_exclusive.erase(t_exclusive.begin() + static_cast<std::ptrdiff_t>(i));
    node->Lock.Unlock();
    HandleLock.Unlock();
    return;  // keep goes here, outside both locks
  }
  throw regExp(CErrMsg("CFakeRegistry::EndExclusiveAccess", "no exclusive access held").OneLine(),
               2);
}

}  // namespace Kelu
