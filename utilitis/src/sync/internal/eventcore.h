// What the in-process event and the named event share: the limits of a wait,
// the hand-off of its outer lock, and the failure messages with their phrase
// tables; and the in-process event's condition wait.
#ifndef KELU_SYNC_INTERNAL_EVENTCORE_H_
#define KELU_SYNC_INTERNAL_EVENTCORE_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <exception>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/internal/deadline.h"
#include "sync/posix_sync.h"

namespace Kelu {
namespace sync_internal {

// The limit of one wait: none, a count of milliseconds, or a deadline.
struct WaitLimit {
  enum Kind { kNone, kMilliseconds, kDeadline };
  WaitLimit(Kind kind, uint32_t ms, const struct timespec* deadline)
      : kind(kind), ms(ms), deadline(deadline) {}
  // Whether the wait ends at a deadline, which goes to *until; a count of
  // milliseconds (other than 0xFFFFFFFF) becomes one here, from the clock.
  bool Deadline(struct timespec* until) const {
    if (kind == kDeadline) {
      *until = *deadline;
      return true;
    }
    if (kind != kMilliseconds || ms == 0xFFFFFFFF) return false;
    *until = DeadlineAfter(ms);
    return true;
  }
  Kind kind;
  uint32_t ms;
  const struct timespec* deadline;
};

// How a wait gives up one level of the caller's outer lock and takes it back.
struct NoOuter {
  void Release() {}
  void Retake() {}
};
template <class Lock>
struct OuterLock {
  Lock& lock;
  void Release() { lock.Unlock(); }
  void Retake() { lock.Lock(); }
};

// Takes the level of outer that a wait gave up back when it goes, also when
// a cancelled thread unwinds, while pending; a failed wait clears pending and
// returns with the level given up.
template <class Outer>
struct OuterRetake {
  Outer& outer;
  bool pending;
  ~OuterRetake() noexcept(false) {
    if (pending) outer.Retake();
  }
};

// Holds one level of a mutex with Lock and Unlock for a scope; an Unlock
// failure passes on unless another exception propagates. CMutexGuard for the
// mutexes that are not CMutex.
template <class Mutex>
class LevelGuard {
 public:
  explicit LevelGuard(Mutex& mutex) : mutex_(mutex) { mutex.Lock(); }
  ~LevelGuard() noexcept(false) {
    try {
      mutex_.Unlock();
    } catch (mutexExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  Mutex& mutex_;
};

// eventExp code 1 ("failed create event" and the like) under where's name,
// with the creation table.
[[noreturn]] void ThrowEventCreateFailure(const char* where, const char* what, int err)
    KL_THROWS(eventExp);
// eventExp code 3 with the destruction table.
[[noreturn]] void ThrowEventDestroyFailure(const char* where, const char* what, int err)
    KL_THROWS(eventExp);
// eventExp code 7, "RaiseEvent - failed raise event".
[[noreturn]] void ThrowRaiseFailure(int err) KL_THROWS(eventExp);
// eventExp code 4, "TimedWaitEvent" when timed, else "WaitEvent".
[[noreturn]] void ThrowWaitFailure(bool timed, int err) KL_THROWS(eventExp);

// The wait of an event whose raised flag and raise count live at state and
// raised, guarded by mutex (taken through a Guard), and whose waiters sleep
// on cond. Returns true at once when the event is raised; otherwise gives up
// one level of outer, sleeps until a Raise (a wake-up that no Raise caused
// sleeps again, keeping the first deadline) or the limit, and takes the
// outer level back after it has given up the event's mutex. A failed wait
// returns with the outer level given up.
template <class Guard, class Mutex, class Outer, class State>
bool WaitForEvent(pthread_cond_t* cond, Mutex& mutex, const State& state, const uint64_t& raised,
                  Outer& outer, const WaitLimit& limit) {
  // Takes the outer level back once the event's mutex is given up (it is
  // declared first, so it goes last): a waiter never waits for the outer
  // lock while it holds the event.
  OuterRetake<Outer> retake{outer, false};
  Guard guard(mutex);
  if (state) return true;
  if (limit.kind == WaitLimit::kMilliseconds && limit.ms == 0) return false;
  outer.Release();
  retake.pending = true;
  struct timespec deadline;
  const bool timed = limit.Deadline(&deadline);
  const uint64_t seen = raised;
  int err;
  // Only a Raise ends the wait; any other wake-up waits again, for the same
  // deadline.
  do {
    err = timed ? PosixCondTimedWait(cond, mutex.GetHandle(), &deadline)
                : PosixCondWait(cond, mutex.GetHandle());
  } while ((err == 0 || err == EINTR) && raised == seen);
  if (err != 0 && err != ETIMEDOUT && err != EINTR) {
    retake.pending = false;  // A failed wait returns with the level given up.
    ThrowWaitFailure(timed, err);
  }
  // A Raise that came with the time-out still counts.
  return raised != seen;
}

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_EVENTCORE_H_
