// Cheap facts about the calling thread for the light locks' fast path.
// Thread-safety: may be called from any thread; once the process has created
// a thread, ProcessIsSingleThreaded is false for good.
#ifndef KELU_PLATFORM_THREADING_H_
#define KELU_PLATFORM_THREADING_H_

#include <limits.h>  // Defines the C library's identification macros.
#include <pthread.h>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#include <sys/single_threaded.h>
#define KELU_HAVE_SINGLE_THREADED 1
#endif

namespace Kelu {

// True while no other thread exists (or has ever existed) in the process, so
// that no other thread can see what the caller writes. False when unknown.
inline bool ProcessIsSingleThreaded() {
#ifdef KELU_HAVE_SINGLE_THREADED
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// pthread_self() without the call: on x86-64 with the GNU C library a
// thread's handle is the address of its control block, which the thread
// pointer holds.
inline pthread_t CurrentThreadHandle() {
#if defined(__GLIBC__) && defined(__x86_64__)
  return reinterpret_cast<pthread_t>(__builtin_thread_pointer());
#else
  return pthread_self();
#endif
}

}  // namespace Kelu

#endif  // KELU_PLATFORM_THREADING_H_
