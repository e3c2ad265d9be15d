// What the in-process event and the named event share: the limits of a wait,
// the hand-off of its outer lock, the guard of the event's own mutex, and the
// failure messages with their phrase tables; and the in-process event's
// condition wait.
#ifndef KELU_SYNC_INTERNAL_EVENTCORE_H_
#define KELU_SYNC_INTERNAL_EVENTCORE_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <exception>

#include "platform/nocancel.h"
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
  // Whether a failed wait is a timed one ("TimedWaitEvent"): a deadline, or a
  // count of milliseconds other than 0xFFFFFFFF.
  bool Timed() const { return kind == kDeadline || (kind == kMilliseconds && ms != 0xFFFFFFFF); }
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
// returns with the level given up. The retaking waits with cancellation held
// off, as a condition variable's wait takes its mutex back before it acts on
// a request: the caller's guard of outer gives the level up again.
template <class Outer>
struct OuterRetake {
  Outer& outer;
  bool pending;
  ~OuterRetake() noexcept(false) {
    if (!pending) return;
    CNoCancelGuard noCancel;
    outer.Retake();
  }
};

// How an event operation names its failure, also one of the event's own
// mutex: the head of its message and its eventExp code.
struct EventFailure {
  const char* where;
  const char* what;
  int code;
};
// The operations both events share.
extern const EventFailure kRaiseFailure;      // "RaiseEvent - failed raise event", 7
extern const EventFailure kResetFailure;      // "ResetEvent - failed reset event", 7
extern const EventFailure kWaitFailure;       // "WaitEvent - failed wait event", 4
extern const EventFailure kTimedWaitFailure;  // "TimedWaitEvent - failed wait event", 4

// eventExp with failure's head and code, and "@ " and inner's message.
[[noreturn]] void ThrowEventFailure(const EventFailure& failure, const klExp& inner)
    KL_THROWS(eventExp);

// Holds one level of an event's own mutex for one operation: a failure to
// take it or to give it back (mutexExp) is the operation's own, an eventExp
// with the operation's head and code, since the operations let only eventExp
// pass. A failure to give it back is dropped while another exception
// propagates.
template <class Mutex>
class EventLockGuard {
 public:
  // With a deadline, gives up there (Held() false), so that a holder that
  // stopped never keeps a timed wait past its own deadline.
  EventLockGuard(Mutex& mutex, const EventFailure& failure,
                 const struct timespec* deadline = nullptr)
      : mutex_(mutex), failure_(failure), held_(false) {
    try {
      if (deadline != nullptr) {
        held_ = mutex.TimedLock(*deadline);
      } else {
        mutex.Lock();
        held_ = true;
      }
    } catch (const mutexExp& e) {
      ThrowEventFailure(failure, e);
    }
  }
  bool Held() const { return held_; }
  ~EventLockGuard() noexcept(false) {
    if (!held_) return;
    try {
      mutex_.Unlock();
    } catch (const mutexExp& e) {
      if (!std::uncaught_exception()) ThrowEventFailure(failure_, e);
    }
  }
  EventLockGuard(const EventLockGuard&) = delete;
  EventLockGuard& operator=(const EventLockGuard&) = delete;

 private:
  Mutex& mutex_;
  const EventFailure& failure_;
  bool held_;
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
// raised, guarded by mutex (held through an EventLockGuard), and whose
// waiters sleep on cond. Returns true at once when the event is raised;
// otherwise gives up one level of outer, sleeps until a Raise (a wake-up
// that no Raise caused sleeps again, keeping the first deadline) or the
// limit, and takes the outer level back after it has given up the event's
// mutex. A failed wait returns with the outer level given up.
template <class Mutex, class Outer, class State>
bool WaitForEvent(pthread_cond_t* cond, Mutex& mutex, const State& state, const uint64_t& raised,
                  Outer& outer, const WaitLimit& limit) {
  const bool result = [&] {
    // Takes the outer level back once the event's mutex is given up (it is
    // declared first, so it goes last): a waiter never waits for the outer
    // lock while it holds the event.
    OuterRetake<Outer> retake{outer, false};
    EventLockGuard<Mutex> guard(mutex, limit.Timed() ? kTimedWaitFailure : kWaitFailure);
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
  }();
  // A request held off while the outer level was taken back.
  TakeUpCancellation();
  return result;
}

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_EVENTCORE_H_
