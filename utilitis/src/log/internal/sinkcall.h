// The loggers of a log let nothing out (a logger's own code may not pass a
// cancellation's unwinding): a log calls each with its thread's cancellation
// held off, CSinkCall. The library's file loggers wait for their file (a pipe
// or FIFO whose reader stopped) in a way that lets the unwinding pass, and do
// so as a cancellation point where the log that called them lets it pass too
// (a synchronous write on a thread whose cancellation was on): CSinkWait,
// around their write, opens that window.
// Thread-safety: the state is the calling thread's own.
#ifndef KELU_LOG_INTERNAL_SINKCALL_H_
#define KELU_LOG_INTERNAL_SINKCALL_H_

#include <pthread.h>

#include "string/throws.h"

namespace Kelu {
namespace log_internal {

// Whether the logger being called may let a wait of its own act on a
// cancellation (set by CSinkCall, taken by CSinkWait).
extern thread_local bool t_sinkWaitsMayCancel;

// Holds cancellation off around one call of a logger. With waitsMayCancel,
// and only where the caller's cancellation was on, the logger's CSinkWait
// may let it act again.
class CSinkCall {
 public:
  explicit CSinkCall(bool waitsMayCancel) KL_NOTHROW : saved_(t_sinkWaitsMayCancel) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
    t_sinkWaitsMayCancel = waitsMayCancel && state_ == PTHREAD_CANCEL_ENABLE;
  }
  ~CSinkCall() {
    t_sinkWaitsMayCancel = saved_;
    int ignored;
    pthread_setcancelstate(state_, &ignored);
  }
  CSinkCall(const CSinkCall&) = delete;
  CSinkCall& operator=(const CSinkCall&) = delete;

 private:
  int state_;
  bool saved_;
};

// Around a library file logger's write: lets a cancellation act in its waits
// where the logger's CSinkCall allows it; a logger it calls in turn (a log
// written from inside) gets no such window.
class CSinkWait {
 public:
  CSinkWait() KL_NOTHROW : open_(t_sinkWaitsMayCancel) {
    if (!open_) return;
    t_sinkWaitsMayCancel = false;
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
  }
  ~CSinkWait() {
    if (!open_) return;
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    t_sinkWaitsMayCancel = true;
  }
  CSinkWait(const CSinkWait&) = delete;
  CSinkWait& operator=(const CSinkWait&) = delete;

 private:
  bool open_;
};

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_SINKCALL_H_
