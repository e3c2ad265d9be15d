// Changes of the shared reference count of the string storage. While the
// process has never started a second thread (glibc's __libc_single_threaded,
// which turns false for good when the first thread is created), the count is
// changed with plain loads and stores of the atomic; afterwards with atomic
// read-modify-write operations. Private to the string component.
#ifndef KELU_STRING_INTERNAL_REFCOUNT_H_
#define KELU_STRING_INTERNAL_REFCOUNT_H_

#include <atomic>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KELU_HAVE_SINGLE_THREADED 1
#endif
#endif

namespace Kelu {
namespace internal {

using ref_counter = std::atomic<int64_t>;

inline bool process_single_threaded() {
#ifdef KELU_HAVE_SINGLE_THREADED
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// Count + 1.
inline void ref_add(ref_counter* c) {
  if (process_single_threaded())
    c->store(c->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  else
    c->fetch_add(1, std::memory_order_relaxed);
}

// Count - 1; true when it reached 0 (the caller frees the storage).
inline bool ref_drop(ref_counter* c) {
  // A count of 1 belongs to the caller alone: no other holder can change it.
  const int64_t now = c->load(std::memory_order_acquire);
  if (now == 1) return true;
  if (process_single_threaded()) {
    c->store(now - 1, std::memory_order_relaxed);
    return false;
  }
  return c->fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_REFCOUNT_H_
