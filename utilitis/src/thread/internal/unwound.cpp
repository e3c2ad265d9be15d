#include "thread/internal/unwound.h"

#include <pthread.h>

// AddressSanitizer's runtime, when the program has one (null otherwise).
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size)
    __attribute__((weak));

namespace Kelu {
namespace thread_internal {

void CUnwoundStack::Note() KL_NOTHROW {
  if (__asan_unpoison_memory_region == nullptr) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    low_ = static_cast<char*>(low);
    size_ = size;
  }
  pthread_attr_destroy(&attr);
}

// Runs where stale marks may lie below its frame: unchecked, and nothing of
// its own on the stack that a check would meet.
__attribute__((no_sanitize_address, noinline)) void CUnwoundStack::Clear() const KL_NOTHROW {
  if (size_ != 0) __asan_unpoison_memory_region(low_, size_);
}

}  // namespace thread_internal
}  // namespace Kelu
