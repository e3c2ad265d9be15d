// The store's block pool: per size, a free list and the rest of a slab per
// thread, and a depot the threads share for what they hand over.
#include "registry/regpool.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>

namespace Kelu {
namespace reg_pool {
namespace {

#ifndef KELU_REG_POOL_HEAP

constexpr size_t kClasses = kMaxBlock / 8 + 1;  // one per multiple of 8 bytes
constexpr size_t kSlabBytes = 256 * 1024;       // above the heap's mmap threshold
constexpr size_t kSlabHeader = 16;              // links the slab into g_slabs
// A thread keeps up to kLocalLimit free blocks of one size; past that it
// hands them all to the depot, so that blocks one thread frees serve another
// that allocates. It takes up to kBatch at a time back.
constexpr uint32_t kLocalLimit = 2048;
constexpr uint32_t kBatch = kLocalLimit / 2;

struct FreeBlock {
  FreeBlock* next;
};

struct LocalClass {
  FreeBlock* head;
  FreeBlock* tail;  // the last block of the list, to hand it over whole
  uint32_t count;
  char* carve;  // the part of a slab not handed out yet
  char* carveEnd;
};

// Zero-initialised and without constructor, so that reaching it costs nothing.
struct ThreadCache {
  LocalClass classes[kClasses];
  bool armed;  // the thread's exit hands the cache to the depot
  bool gone;   // handed over: every call of this thread goes to the depot
};
thread_local ThreadCache t_cache;

// An unused part of a slab, linked through its own first bytes.
struct Range {
  Range* next;
  char* end;
};

// What the threads share, under g_lock: free blocks and slab rests per size,
// and every slab ever made (reachable to the end, linked through its header).
struct DepotClass {
  FreeBlock* head;
  Range* ranges;
};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
DepotClass g_depot[kClasses];
void* g_slabs = nullptr;

// A fork copies the lock as it stands: no other thread holds it meanwhile.
// The handlers are in place before any thread can take the lock.
void LockForFork() { pthread_mutex_lock(&g_lock); }
void UnlockAfterFork() { pthread_mutex_unlock(&g_lock); }
const int g_forkHandlers = pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);

class DepotGuard {
 public:
  DepotGuard() KL_NOTHROW { pthread_mutex_lock(&g_lock); }
  ~DepotGuard() { pthread_mutex_unlock(&g_lock); }
  DepotGuard(const DepotGuard&) = delete;
  DepotGuard& operator=(const DepotGuard&) = delete;
};

size_t ClassOf(size_t size) KL_NOTHROW { return (size + 7) / 8; }

// A new slab for blocks of class c; end takes the end of its last block.
// Requires: g_lock is held.
char* NewSlab(size_t c, char*& end) {
  char* slab = static_cast<char*>(malloc(kSlabBytes));
  if (slab == nullptr) throw std::bad_alloc();
  *reinterpret_cast<void**>(slab) = g_slabs;
  g_slabs = slab;
  const size_t block = c * 8;
  char* begin = slab + kSlabHeader;
  end = begin + (kSlabBytes - kSlabHeader) / block * block;
  return begin;
}

// Takes a slab rest from the depot or else a new slab. Requires: g_lock is
// held.
char* TakeRange(size_t c, char*& end) {
  Range* range = g_depot[c].ranges;
  if (range == nullptr) return NewSlab(c, end);
  g_depot[c].ranges = range->next;
  end = range->end;
  return reinterpret_cast<char*>(range);
}

// Puts the rest [begin, end) of a slab into the depot. Requires: g_lock is
// held.
void KeepRange(size_t c, char* begin, char* end) KL_NOTHROW {
  const size_t rest = static_cast<size_t>(end - begin);
  if (rest < c * 8 || rest < sizeof(Range)) return;
  Range* range = reinterpret_cast<Range*>(begin);
  range->next = g_depot[c].ranges;
  range->end = end;
  g_depot[c].ranges = range;
}

// Hands this thread's free blocks and slab rests to the depot; from then on
// the thread allocates and frees through the depot.
void HandOverCache() KL_NOTHROW {
  DepotGuard guard;
  for (size_t c = 1; c < kClasses; ++c) {
    LocalClass& local = t_cache.classes[c];
    if (local.head != nullptr) {
      local.tail->next = g_depot[c].head;
      g_depot[c].head = local.head;
    }
    if (local.carve != nullptr) KeepRange(c, local.carve, local.carveEnd);
    local = LocalClass();
  }
  t_cache.gone = true;
}

struct CacheReaper {
  ~CacheReaper() { HandOverCache(); }
};

void ArmReaper() {
  static thread_local CacheReaper reaper;
  (void)&reaper;
  t_cache.armed = true;
}

// One block of class c from the depot, for a thread whose cache is gone.
void* AllocateShared(size_t c) {
  DepotGuard guard;
  DepotClass& depot = g_depot[c];
  if (depot.head != nullptr) {
    FreeBlock* block = depot.head;
    depot.head = block->next;
    return block;
  }
  char* end;
  char* begin = TakeRange(c, end);
  KeepRange(c, begin + c * 8, end);
  return begin;
}

// Fills this thread's list of class c from the depot (up to kBatch blocks),
// or else its slab rest from the depot's rests or a new slab.
void Refill(size_t c) {
  if (!t_cache.armed) ArmReaper();
  LocalClass& local = t_cache.classes[c];
  DepotGuard guard;
  DepotClass& depot = g_depot[c];
  if (depot.head != nullptr) {
    FreeBlock* last = depot.head;
    uint32_t count = 1;
    while (count < kBatch && last->next != nullptr) {
      last = last->next;
      ++count;
    }
    local.head = depot.head;
    local.tail = last;
    local.count = count;
    depot.head = last->next;
    last->next = nullptr;
    return;
  }
  local.carve = TakeRange(c, local.carveEnd);
}

#endif  // KELU_REG_POOL_HEAP

}  // namespace

#ifdef KELU_REG_POOL_HEAP

void* Allocate(size_t size) { return ::operator new(size); }
void Free(void* block, size_t) KL_NOTHROW { ::operator delete(block); }

#else

void* Allocate(size_t size) {
  const size_t c = ClassOf(size);
  LocalClass& local = t_cache.classes[c];
  for (;;) {
    FreeBlock* block = local.head;
    if (block != nullptr) {
      local.head = block->next;
      --local.count;
      return block;
    }
    if (local.carve != local.carveEnd) {
      char* at = local.carve;
      local.carve = at + c * 8;
      return at;
    }
    if (t_cache.gone) return AllocateShared(c);
    Refill(c);
  }
}

void Free(void* p, size_t size) KL_NOTHROW {
  const size_t c = ClassOf(size);
  FreeBlock* block = static_cast<FreeBlock*>(p);
  if (t_cache.gone) {
    DepotGuard guard;
    block->next = g_depot[c].head;
    g_depot[c].head = block;
    return;
  }
  LocalClass& local = t_cache.classes[c];
  if (local.head == nullptr) {
    if (!t_cache.armed) ArmReaper();
    local.tail = block;
  }
  block->next = local.head;
  local.head = block;
  if (++local.count <= kLocalLimit) return;
  DepotGuard guard;
  local.tail->next = g_depot[c].head;
  g_depot[c].head = local.head;
  local.head = nullptr;
  local.tail = nullptr;
  local.count = 0;
}

#endif  // KELU_REG_POOL_HEAP

}  // namespace reg_pool
}  // namespace Kelu
