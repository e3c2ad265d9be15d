// The store's block pool: the nodes and the entries of the keys' maps come
// in a few fixed sizes by the million, so they are cut from large slabs
// without a header per block, and a freed block is taken again lowest address
// first, so that a tree lies in memory in the order it was built. The slabs
// stay with the process.
// Thread-safety: any thread may allocate, and free a block any thread
// allocated.
#ifndef KELU_REGISTRY_REGPOOL_H_
#define KELU_REGISTRY_REGPOOL_H_

#include <stddef.h>

#include <memory>

#include "string/throws.h"

// Under AddressSanitizer every block is the heap's own, so that a block used
// after it was freed, or never freed, is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define KELU_REG_POOL_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELU_REG_POOL_HEAP 1
#endif
#endif

namespace Kelu {
namespace reg_pool {

#ifdef KELU_REG_POOL_HEAP
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// The largest block the pool keeps.
constexpr size_t kMaxBlock = 512;

// A block of size bytes (1 to kMaxBlock), aligned to 8. When memory runs
// out during a load on the thread, the load fails (regExp 4, see
// registry/regimage.h); otherwise the installed new handler runs, as for
// operator new (the library's ends the process, saying so), and without one
// it throws std::bad_alloc.
void* Allocate(size_t size);
// Takes back a block Allocate(size) gave, from any thread.
void Free(void* block, size_t size) KL_NOTHROW;

}  // namespace reg_pool

// An allocator whose single objects come from the pool (arrays and objects it
// cannot hold from operator new), for the node-based containers of the store.
template <class T>
class RegPoolAllocator {
 public:
  typedef T value_type;

  RegPoolAllocator() KL_NOTHROW {}
  template <class U>
  RegPoolAllocator(const RegPoolAllocator<U>&) KL_NOTHROW {}

  T* allocate(size_t n) {
    if (Pooled(n)) return static_cast<T*>(reg_pool::Allocate(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) KL_NOTHROW {
    if (Pooled(n)) {
      reg_pool::Free(p, sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

 private:
  static constexpr bool Pooled(size_t n) KL_NOTHROW {
    return n == 1 && sizeof(T) <= reg_pool::kMaxBlock && alignof(T) <= 8;
  }
};

template <class T, class U>
bool operator==(const RegPoolAllocator<T>&, const RegPoolAllocator<U>&) KL_NOTHROW {
  return true;
}
template <class T, class U>
bool operator!=(const RegPoolAllocator<T>&, const RegPoolAllocator<U>&) KL_NOTHROW {
  return false;
}

}  // namespace Kelu

#endif  // KELU_REGISTRY_REGPOOL_H_
