#include "sync/event.h"

#include <errno.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

const ErrPhrase kCreatePhrases[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {ENOMEM, "insufficient memory"},
    {EINVAL, "invalid attr object"},
    {EAGAIN, "the system lacked the necessary resources"},
};
const ErrPhrase kDestroyPhrases[] = {
    {EBUSY, "attempt to destroy a waiting event"},
    {EINVAL, "the value specified by event is invalid"},
};
const ErrPhrase kWaitPhrases[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond or mutex is invalid"},
};
const ErrPhrase kTimedWaitPhrases[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond, mutex or timeout is invalid"},
};

template <size_t N>
[[noreturn]] void ThrowEventExp(int code, const char* where, const char* what, int err,
                                const ErrPhrase (&phrases)[N]) {
  throw eventExp(CErrMsg(where, what).SysError(err, phrases).Text(), code);
}

// How a wait gives up one level of the caller's outer lock and takes it back.
struct NoOuter {
  void Release() {}
  void Retake() {}
};
struct MutexOuter {
  CMutex& lock;
  void Release() { lock.Unlock(); }
  void Retake() { lock.Lock(); }
};
struct FastLockOuter {
  CFastLock& lock;
  void Release() { lock.Unlock(); }
  void Retake() { lock.Lock(); }
};

}  // namespace

// The limit of one wait: none, a count of milliseconds, or a deadline.
struct CEvent::Limit {
  enum Kind { kNone, kMilliseconds, kDeadline } kind;
  uint32_t ms;
  const struct timespec* deadline;
};

CEvent::CEvent(bool initialState) KL_THROWS(eventExp) : state_(initialState), raised_(0) {
  const int err = PosixCondInit(&cond_, nullptr);
  if (err != 0) ThrowEventExp(1, "CEvent::CEvent", "failed create event", err, kCreatePhrases);
}

CEvent::~CEvent() KL_THROWS(eventExp) {
  CMutexGuard guard(mutex_);
  const int err = PosixCondDestroy(&cond_);
  if (err != 0 && !std::uncaught_exception()) {
    ThrowEventExp(3, "CEvent::~CEvent", "failed close event", err, kDestroyPhrases);
  }
}

void CEvent::Raise() KL_THROWS(eventExp) {
  CMutexGuard guard(mutex_);
  state_ = true;
  ++raised_;
  const int err = PosixCondBroadcast(&cond_);
  if (err != 0) {
    throw eventExp(CErrMsg("RaiseEvent", "failed raise event")
                       .SysError(err, "the value specified by cond is invalid")
                       .Text(),
                   7);
  }
}

void CEvent::Reset() KL_THROWS(eventExp) {
  CMutexGuard guard(mutex_);
  state_ = false;
}

template <class Outer>
bool CEvent::__TryWait(Outer&) {
  CMutexGuard guard(mutex_);
  return state_;
}

template <class Outer>
bool CEvent::__Wait(Outer& outer, const Limit& limit) {
  // Takes the outer level back once the event's mutex is given up (it is
  // declared first, so it goes last), also when a cancelled thread unwinds:
  // a waiter never waits for the outer lock while it holds the event.
  struct Retake {
    Outer& outer;
    bool pending;
    ~Retake() noexcept(false) {
      if (pending) outer.Retake();
    }
  } retake{outer, false};
  CMutexGuard guard(mutex_);
  if (state_) return true;
  if (limit.kind == Limit::kMilliseconds && limit.ms == 0) return false;
  outer.Release();
  retake.pending = true;
  bool timed = limit.kind == Limit::kDeadline;
  struct timespec deadline;
  if (timed) {
    deadline = *limit.deadline;
  } else if (limit.kind == Limit::kMilliseconds && limit.ms != 0xFFFFFFFF) {
    deadline = sync_internal::DeadlineAfter(limit.ms);
    timed = true;
  }
  const uint64_t seen = raised_;
  int err;
  // Only a Raise ends the wait; any other wake-up waits again, for the same
  // deadline.
  do {
    err = timed ? PosixCondTimedWait(&cond_, mutex_.GetHandle(), &deadline)
                : PosixCondWait(&cond_, mutex_.GetHandle());
  } while ((err == 0 || err == EINTR) && raised_ == seen);
  if (err != 0 && err != ETIMEDOUT && err != EINTR) {
    retake.pending = false;  // A failed wait returns with the level given up.
    if (timed) {
      ThrowEventExp(4, "TimedWaitEvent", "failed wait event", err, kTimedWaitPhrases);
    }
    ThrowEventExp(4, "WaitEvent", "failed wait event", err, kWaitPhrases);
  }
  // A Raise that came with the time-out still counts.
  return raised_ != seen;
}

bool CEvent::TryWait() KL_THROWS(eventExp) {
  NoOuter none;
  return __TryWait(none);
}

bool CEvent::TryWait(CMutex& outer) KL_THROWS(mutexExp, eventExp) {
  return __TryWait(outer);
}

bool CEvent::TryWait(CFastLock& outer) KL_THROWS(syncExp) { return __TryWait(outer); }

bool CEvent::Wait() KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit{Limit::kNone, 0, nullptr});
}

bool CEvent::Wait(CMutex& outer) KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit{Limit::kNone, 0, nullptr});
}

bool CEvent::Wait(CFastLock& outer) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit{Limit::kNone, 0, nullptr});
}

bool CEvent::TimedWait(uint32_t ms) KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit{Limit::kMilliseconds, ms, nullptr});
}

bool CEvent::TimedWait(CMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit{Limit::kMilliseconds, ms, nullptr});
}

bool CEvent::TimedWait(CFastLock& outer, uint32_t ms) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit{Limit::kMilliseconds, ms, nullptr});
}

bool CEvent::TimedWait(const struct timespec& deadline) KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit{Limit::kDeadline, 0, &deadline});
}

bool CEvent::TimedWait(CMutex& outer, const struct timespec& deadline)
    KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit{Limit::kDeadline, 0, &deadline});
}

bool CEvent::TimedWait(CFastLock& outer, const struct timespec& deadline) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit{Limit::kDeadline, 0, &deadline});
}

}  // namespace Kelu
