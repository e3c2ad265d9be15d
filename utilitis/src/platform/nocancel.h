// CNoCancelGuard: holds off the cancellation of the calling thread for a
// scope. A cancellation point reached inside (a close, a write, a wait) does
// not act on a request; the request stays pending and acts at the first
// cancellation point after the scope. For the places no unwinding may pass
// (a function that declares that nothing leaves it, a destructor, a fork
// handler) and the steps an unwinding would leave half done (a lock taken
// and not yet given back without a guard, an object half made, a descriptor
// whose close may or may not have happened). Nested guards restore the state
// each found. Costs two compare-and-swaps on the thread's own control block.
// Not for a signal handler that returns: the thread it interrupts may be
// inside a blocking call of the C library, where its cancellation acts at
// once, and giving it back there would act on a pending request inside the
// handler. Such a handler makes no call that is a cancellation point, and is
// installed with AddReservedSignals in its mask (below).
// A request held off by a guard is taken up by TakeUpCancellation, called
// by the nearest function out of the guard that may unwind.
// Thread-safety: the state is the calling thread's own.
//
//   int PosixClose(int fd) KL_NOTHROW {
//     CNoCancelGuard noCancel;
//     return ::close(fd);
//   }
//   void CThing::Close() KL_THROWS(thingExp) {
//     ...PosixClose(fd)...
//     TakeUpCancellation();
//   }
#ifndef KELU_PLATFORM_NOCANCEL_H_
#define KELU_PLATFORM_NOCANCEL_H_

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/single_threaded.h>

#include <cxxabi.h>

#include <exception>

#include "string/throws.h"

namespace Kelu {

class CNoCancelGuard {
 public:
  CNoCancelGuard() KL_NOTHROW { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CNoCancelGuard() {
    int ignored;
    pthread_setcancelstate(state_, &ignored);
  }

  CNoCancelGuard(const CNoCancelGuard&) = delete;
  CNoCancelGuard& operator=(const CNoCancelGuard&) = delete;

 private:
  int state_;
};

// Acts on a cancellation of the calling thread that was requested while it
// was held off: the thread unwinds from here. Nothing happens while
// cancellation is off (an outer guard takes the request up), while another
// exception unwinds, or inside a handler of one (a catch (...) within that
// handler would take the unwinding and end the process): the next take-up
// acts. Only where an unwinding may pass.
inline void TakeUpCancellation() KL_CANCELS {
  if (!std::uncaught_exception() && abi::__cxa_current_exception_type() == nullptr) {
    pthread_testcancel();
  }
}

// Whether the calling thread's cancellation is held off (by a guard, or by
// the program): a request cannot act on it now. For a wait that has a form
// that acts on a request and one that keeps the system's own queue.
inline bool CancellationHeldOff() KL_NOTHROW {
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  int ignored;
  pthread_setcancelstate(state, &ignored);
  return state == PTHREAD_CANCEL_DISABLE;
}

// Whether a request could act on the calling thread inside a call it makes
// now: its cancellation is on and the process has another thread that could
// make one (a process that never started a second thread has none, and the
// thread's own request made before the call was taken up). For a choice that
// costs a look: a call that may wait for a peer is made as a cancellation
// point, one that cannot is held off, and where no request can come the look
// is skipped and the call held off.
inline bool CancellationCanArrive() KL_NOTHROW {
  return __libc_single_threaded == 0 && !CancellationHeldOff();
}

// Adds to a signal handler's mask the C library's own signals, the real-time
// signals below SIGRTMIN (its cancellation's and its set-id broadcast's), so
// that the system holds them while the handler runs: a cancellation that
// comes meanwhile (the thread interrupted inside a blocking call, where its
// cancellation acts at once) acts when the handler has returned, in the
// interrupted call, never inside the handler. sigaddset refuses those
// numbers; the bits are set in the kernel's layout of the set (one bit per
// signal, from bit 0 for signal 1, in words of the machine), which is the
// C library's sigset_t here.
//   struct sigaction action = ...; AddReservedSignals(&action.sa_mask);
inline void AddReservedSignals(sigset_t* mask) KL_NOTHROW {
  const int bits = 8 * sizeof(unsigned long);
  unsigned long words[sizeof(sigset_t) / sizeof(unsigned long)];
  static_assert(sizeof(words) == sizeof(sigset_t), "a signal set of whole words");
  memcpy(words, mask, sizeof words);
  for (int signo = __SIGRTMIN; signo < SIGRTMIN; ++signo) {
    words[(signo - 1) / bits] |= 1UL << ((signo - 1) % bits);
  }
  memcpy(mask, words, sizeof words);
}

}  // namespace Kelu

#endif  // KELU_PLATFORM_NOCANCEL_H_
