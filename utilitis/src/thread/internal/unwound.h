// The marks AddressSanitizer leaves on a thread's stack when the C library
// unwinds the thread by force (a cancellation, pthread_exit). The sanitizer
// clears the marks of the frames a C++ throw leaves, but it never sees that
// unwinding: the redzones of every frame it leaves stay marked. Code that
// runs later in that part of the stack then reports a fault where there is
// none: the sanitizer's own calls at the rethrow of the unwinding and at
// the thread's end, and code instrumented by g++ (which marks only the
// redzones of a frame it enters). The start routine of the library's
// threads clears them once the unwinding reaches it, before it rethrows.
// Whether the program runs under the sanitizer is asked of the program
// itself (its runtime's interface), so a library built without it serves a
// program built with it; elsewhere nothing is noted or cleared.
// Thread-safety: one object per thread, used by that thread only.
#ifndef KELU_THREAD_INTERNAL_UNWOUND_H_
#define KELU_THREAD_INTERNAL_UNWOUND_H_

#include <stddef.h>

#include "string/throws.h"

namespace Kelu {
namespace thread_internal {

class CUnwoundStack {
 public:
  // Notes the calling thread's stack. Requires: no frame of the thread has
  // been left by a forced unwinding yet (the start of the thread).
  void Note() KL_NOTHROW;
  // Clears the marks of the whole stack noted (the live frames' too: the
  // unwinding ends them all).
  void Clear() const KL_NOTHROW;

 private:
  char* low_ = nullptr;
  size_t size_ = 0;
};

}  // namespace thread_internal
}  // namespace Kelu

#endif  // KELU_THREAD_INTERNAL_UNWOUND_H_
