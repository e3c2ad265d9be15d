// The store's block pool: per size, slabs of kSlabBytes placed at multiples
// of their size, each headed by a bitmap of its free blocks. A thread takes
// blocks from the slab it works on, the lowest free address first; a free
// from any thread sets the block's bit and lists its slab as one with room.
// So the blocks of a tree built after another was freed lie in the order they
// are taken, as in fresh memory, whatever order the other tree was freed in.
#include "registry/regpool.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "platform/forkrules.h"
#include "registry/internal/regbudget.h"

namespace Kelu {
namespace reg_pool {
namespace {

#ifndef KELU_REG_POOL_HEAP

constexpr size_t kClasses = kMaxBlock / 8 + 1;  // one per multiple of 8 bytes
constexpr uintptr_t kSlabBytes = 256 * 1024;
constexpr size_t kSlabsPerChunk = 16;  // slabs are cut from chunks of the heap

// The head of a slab, followed by its bitmap (a set bit: a free block) and
// its blocks.
struct Slab {
  Slab* next;                // in its size's list of slabs with room (g_lock)
  std::atomic<bool> listed;  // in that list, or about to be put there
  uint32_t blockSize;
  uint32_t words;  // of the bitmap
  uint32_t first;  // the offset of the first block

  std::atomic<uint64_t>* Bits() KL_NOTHROW {
    return reinterpret_cast<std::atomic<uint64_t>*>(this + 1);
  }
};
static_assert(sizeof(Slab) % 8 == 0, "the bitmap follows the head");

// Where a thread takes blocks of one size: a slab, and the first word of its
// bitmap that may still hold a free block.
struct Cursor {
  Slab* slab;
  uint32_t word;
};
// Zero-initialised and without constructor, so that reaching it costs nothing.
struct ThreadCursors {
  Cursor cursors[kClasses];
  bool armed;  // the thread's exit lists its slabs
  bool gone;   // listed: every allocation of this thread goes through g_lock
};
thread_local ThreadCursors t_cursors;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // fork rule: store pool
Slab* g_listed[kClasses];     // per size, slabs with room
char* g_chunkNext = nullptr;  // the part of the last chunk not cut yet
char* g_chunkEnd = nullptr;

// A fork waits for the lock's holder (who never waits for anything) and
// copies the lock free.
bool TakeForFork() { return pthread_mutex_trylock(&g_lock) == 0; }
void AwaitHolder() { AwaitMutexHolder(&g_lock); }
void Hold() { pthread_mutex_lock(PassForkGate(&g_lock)); }
void LetGo() { pthread_mutex_unlock(&g_lock); }
const CForkRule poolRule("store pool", ForkRule::kWaitForHolder, fork_rank::kStorePool,
                         {TakeForFork, AwaitHolder, LetGo, LetGo}, {Hold, LetGo});

class PoolGuard {
 public:
  PoolGuard() KL_NOTHROW { pthread_mutex_lock(PassForkGate(&g_lock)); }
  ~PoolGuard() { pthread_mutex_unlock(&g_lock); }
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
};

size_t ClassOf(size_t size) KL_NOTHROW { return (size + 7) / 8; }

// A new slab for blocks of class c, every block free; null when the heap
// has no chunk to give. Requires: g_lock is held.
Slab* NewSlab(size_t c) KL_NOTHROW {
  if (g_chunkNext == g_chunkEnd) {
    char* raw = static_cast<char*>(malloc(kSlabBytes * (kSlabsPerChunk + 1)));
    if (raw == nullptr) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kSlabBytes - 1) & ~(kSlabBytes - 1);
    g_chunkNext = reinterpret_cast<char*>(at);
    g_chunkEnd = g_chunkNext + kSlabsPerChunk * kSlabBytes;
  }
  Slab* slab = reinterpret_cast<Slab*>(g_chunkNext);
  g_chunkNext += kSlabBytes;
  const uint32_t size = static_cast<uint32_t>(c * 8);
  const uint32_t words = static_cast<uint32_t>((kSlabBytes / size + 63) / 64);
  const uint32_t first = static_cast<uint32_t>(sizeof(Slab) + words * 8);
  const uint32_t blocks = static_cast<uint32_t>((kSlabBytes - first) / size);
  slab->next = nullptr;
  new (&slab->listed) std::atomic<bool>(false);
  slab->blockSize = size;
  slab->words = words;
  slab->first = first;
  std::atomic<uint64_t>* bits = slab->Bits();
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t from = w * 64;
    const uint64_t word = blocks >= from + 64 ? ~uint64_t(0)
                          : blocks > from     ? (uint64_t(1) << (blocks - from)) - 1
                                              : 0;
    new (&bits[w]) std::atomic<uint64_t>(word);
  }
  return slab;
}

// Lists slab as one with room, unless it is listed. Takes g_lock.
void ListSlab(Slab* slab, size_t c) KL_NOTHROW {
  if (slab->listed.exchange(true)) return;
  PoolGuard guard;
  slab->next = g_listed[c];
  g_listed[c] = slab;
}

// Memory ran out: within a load it fails the load (regExp 4, see
// registry/internal/regbudget.h); elsewhere, as the heap's operator new does,
// the installed new handler runs (the library's ends the process and says
// so) and the caller tries again; without a handler, std::bad_alloc. Called
// without g_lock, so that a handler that frees stores can give their blocks
// back.
void OutOfMemory() {
  if (reg_internal::InLoad()) reg_internal::ThrowLoadMemory();
  const std::new_handler handler = std::get_new_handler();
  if (handler == nullptr) throw std::bad_alloc();
  handler();
}

// A listed slab taken out of the list, or else a new one; null when no new
// one can be had. Its bitmap is read only after it is marked unlisted, and a
// free sets its bit before it looks at the mark (both in one total order): so
// a block freed meanwhile is either seen by the reader or lists the slab
// again. Requires: g_lock is held.
Slab* TakeSlab(size_t c) KL_NOTHROW {
  Slab* slab = g_listed[c];
  if (slab == nullptr) return NewSlab(c);
  g_listed[c] = slab->next;
  slab->listed.store(false);
  return slab;
}

// A free block of slab at or after the word'th word of its bitmap (word moves
// on to where it was found), null when there is none.
void* TakeBlock(Slab* slab, uint32_t& word) KL_NOTHROW {
  std::atomic<uint64_t>* bits = slab->Bits();
  for (uint32_t w = word; w < slab->words; ++w) {
    uint64_t v = bits[w].load();
    while (v != 0) {
      const uint64_t low = v & (~v + 1);
      if (bits[w].compare_exchange_weak(v, v & ~low, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        word = w;
        const size_t index = w * 64 + static_cast<size_t>(__builtin_ctzll(low));
        return reinterpret_cast<char*>(slab) + slab->first + index * slab->blockSize;
      }
    }
  }
  word = slab->words;
  return nullptr;
}

// Lists the slabs this thread was taking blocks from: the room left in them
// serves other threads. From then on the thread's allocations go through
// g_lock.
void ListThreadSlabs() KL_NOTHROW {
  for (size_t c = 1; c < kClasses; ++c) {
    Cursor& cursor = t_cursors.cursors[c];
    if (cursor.slab != nullptr) ListSlab(cursor.slab, c);
    cursor = Cursor();
  }
  t_cursors.gone = true;
}

struct SlabReaper {
  ~SlabReaper() { ListThreadSlabs(); }
};

void ArmReaper() {
  static thread_local SlabReaper reaper;
  (void)&reaper;
  t_cursors.armed = true;
}

// A block of class c for a thread whose slabs are listed: from a slab taken
// from the list, which goes back to it.
void* AllocateShared(size_t c) {
  for (;;) {
    Slab* slab;
    {
      PoolGuard guard;
      slab = TakeSlab(c);
    }
    if (slab == nullptr) {
      OutOfMemory();
      continue;
    }
    uint32_t word = 0;
    void* block = TakeBlock(slab, word);
    if (block == nullptr) continue;
    ListSlab(slab, c);
    return block;
  }
}

// A block of class c from a slab taken from the list (or a new one), which
// becomes this thread's slab for the size.
void* AllocateSlow(size_t c) {
  if (!t_cursors.armed) ArmReaper();
  if (t_cursors.gone) return AllocateShared(c);
  Cursor& cursor = t_cursors.cursors[c];
  for (;;) {
    {
      PoolGuard guard;
      cursor.slab = TakeSlab(c);
    }
    if (cursor.slab == nullptr) {
      OutOfMemory();
      continue;
    }
    cursor.word = 0;
    void* block = TakeBlock(cursor.slab, cursor.word);
    if (block != nullptr) return block;
  }
}

#endif  // KELU_REG_POOL_HEAP

}  // namespace

#ifdef KELU_REG_POOL_HEAP

void* Allocate(size_t size) { return ::operator new(size); }
void Free(void* block, size_t) KL_NOTHROW { ::operator delete(block); }

#else

void* Allocate(size_t size) {
  const size_t c = ClassOf(size);
  Cursor& cursor = t_cursors.cursors[c];
  if (cursor.slab != nullptr) {
    void* block = TakeBlock(cursor.slab, cursor.word);
    if (block != nullptr) return block;
  }
  return AllocateSlow(c);
}

void Free(void* block, size_t size) KL_NOTHROW {
  Slab* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
  const uint32_t offset =
      static_cast<uint32_t>(static_cast<char*>(block) - reinterpret_cast<char*>(slab));
  const uint32_t index = (offset - slab->first) / slab->blockSize;
  slab->Bits()[index / 64].fetch_or(uint64_t(1) << (index % 64));
  if (!slab->listed.load()) ListSlab(slab, ClassOf(size));
}

#endif  // KELU_REG_POOL_HEAP

}  // namespace reg_pool
}  // namespace Kelu
