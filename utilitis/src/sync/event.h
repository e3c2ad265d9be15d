// CEvent, the in-process manual-reset event: a raised flag kept under a
// recursive CMutex and a condition variable on which threads wait for it.
// Raise sets the flag and wakes every waiter; the flag stays set until Reset,
// and while it is set every wait returns true at once. Each wait comes plain,
// with an outer CMutex, or with an outer CFastLock: the caller holds the outer
// lock, the wait gives up one level of it while it sleeps and holds it again,
// at the same depth, when it returns normally (a failed wait, code 4, returns
// with that level given up).
//
// A wait returns true only for a Raise: a wake-up that no Raise caused sends
// the waiter back to sleep (a timed wait keeps its first deadline), while a
// waiter woken by Raise returns true even when a Reset follows before it runs.
//
// A waiter takes its outer lock back after it has given up the event's own
// mutex, so a thread may call into the event while it holds the outer lock.
//
// Thread-safety: every operation may be called from any thread. Requires: no
// thread waits when the event is destroyed.
//
//   CEvent done;                 // not raised
//   worker: ...; done.Raise();
//   owner:  if (!done.TimedWait(500)) { ...time-out... }
#ifndef KELU_SYNC_EVENT_H_
#define KELU_SYNC_EVENT_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/fastlock.h"
#include "sync/mutex.h"

namespace Kelu {

class CEvent {
 public:
  // A failure of the event's own mutex is the operation's own: eventExp with
  // the operation's head and code, whose message ends with "@ " and the
  // mutex's (Reset: code 7, "ResetEvent"; TryWait: code 4, "WaitEvent"). An
  // outer lock's failure passes as its own exception.

  // A raised event when initialState, else not raised. Throws eventExp code 1.
  explicit CEvent(bool initialState = false) KL_THROWS(eventExp);
  // Throws eventExp code 3 (EBUSY: a thread waits), except while another
  // exception propagates: then the failure is dropped.
  ~CEvent() KL_THROWS(eventExp);

  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Raises the event and wakes every waiter. Throws eventExp code 7 (the event
  // stays raised).
  void Raise() KL_THROWS(eventExp);
  // Clears the raised flag.
  void Reset() KL_THROWS(eventExp);

  // Whether the event is raised; never waits. The outer lock is not touched.
  bool TryWait() KL_THROWS(eventExp);
  bool TryWait(CMutex& outer) KL_THROWS(mutexExp, eventExp);
  bool TryWait(CFastLock& outer) KL_THROWS(syncExp);

  // Waits without limit until the event is raised; true. Throws eventExp
  // code 4 ("WaitEvent"); the outer forms also what the outer lock throws.
  bool Wait() KL_THROWS(eventExp);
  bool Wait(CMutex& outer) KL_THROWS(mutexExp, eventExp);
  bool Wait(CFastLock& outer) KL_THROWS(syncExp);

  // Waits until ms milliseconds from now: 0 only tests, 0xFFFFFFFF is Wait.
  // False on time-out. The end is a deadline on the wall clock, so a step of
  // the clock meanwhile stretches or cuts the wait. Throws eventExp code 4
  // ("TimedWaitEvent").
  bool TimedWait(uint32_t ms) KL_THROWS(eventExp);
  bool TimedWait(CMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp);
  bool TimedWait(CFastLock& outer, uint32_t ms) KL_THROWS(syncExp);

  // Waits until an absolute deadline on the real-time clock; false once it
  // has passed. Throws eventExp code 4 ("TimedWaitEvent"; EINVAL for a
  // deadline the system refuses).
  bool TimedWait(const struct timespec& deadline) KL_THROWS(eventExp);
  bool TimedWait(CMutex& outer, const struct timespec& deadline) KL_THROWS(mutexExp, eventExp);
  bool TimedWait(CFastLock& outer, const struct timespec& deadline) KL_THROWS(syncExp);

 private:
  struct Limit;
  template <class Outer>
  bool __Wait(Outer& outer, const Limit& limit);
  template <class Outer>
  bool __TryWait(Outer& outer);

  // Guarded by mutex_, which is also the mutex of every condition wait.
  pthread_cond_t cond_;
  bool state_;
  // Counts the Raise calls; a waiter returns true once it has moved.
  uint64_t raised_;
  CMutex mutex_;
};

}  // namespace Kelu

#endif  // KELU_SYNC_EVENT_H_
