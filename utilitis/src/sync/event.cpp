/*
 * Implements CEvent with a POSIX condition variable whose mutex is the event's CMutex. Raise sets
 * state_, counts itself in raised_ and broadcasts; Reset only clears state_; each wait builds a
 * Limit and passes cond_, mutex_, state_, raised_ and the outer lock to
 * sync_internal::WaitForEvent. Each operation locks mutex_ through EventLockGuard with its own
 * failure record, so a failure there surfaces as that operation's eventExp.
 */
#include "sync/event.h"

#include <errno.h>

#include <exception>

#include "platform/errhnd.h"
#include "sync/internal/eventcore.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

using sync_internal::EventFailure;
using sync_internal::NoOuter;
using LockGuard = sync_internal::EventLockGuard<CMutex>;
using MutexOuter = sync_internal::OuterLock<CMutex>;
using FastLockOuter = sync_internal::OuterLock<CFastLock>;

// Head, message and code used to rewrap a mutexExp from mutex_ during construction (code 1) or
// destruction (code 3).
const EventFailure kCreateFailure = {"CEvent::CEvent", "failed create event", 1};
const EventFailure kCloseFailure = {"CEvent::~CEvent", "failed close event", 3};

}  // namespace

// The limit of one wait: none, a count of milliseconds, or a deadline.
struct CEvent::Limit : sync_internal::WaitLimit {
  using WaitLimit::WaitLimit;
};

// A failure of the event's own mutex is the failure of the operation that
// met it, with the operation's head and code.
CEvent::CEvent(bool initialState) KL_THROWS(eventExp) try : state_(initialState), raised_(0) {
  // Members are built in declaration order, so mutex_ already exists here; a failure in its own
  // construction reaches the catch below, since a function-try-block covers member initialization.
  const int err = PosixCondInit(&cond_, nullptr);
  if (err != 0) sync_internal::ThrowEventCreateFailure("CEvent::CEvent", "failed create event", err);
} catch (const mutexExp& e) {
  sync_internal::ThrowEventFailure(kCreateFailure, e);
}

// Any failure is dropped while another exception propagates, the mutex's as
// the condition variable's.
CEvent::~CEvent() KL_THROWS(eventExp) try {
  // Read first, before any failure can arise: throwing from the destructor while another exception
  // propagates would end the process.
  const bool unwinding = std::uncaught_exception();
  try {
    LockGuard guard(mutex_, kCloseFailure);
    const int err = PosixCondDestroy(&cond_);
    if (err != 0) {
      sync_internal::ThrowEventDestroyFailure("CEvent::~CEvent", "failed close event", err);
    }
  } catch (const eventExp&) {
    if (!unwinding) throw;
  }
} catch (const mutexExp& e) {
  // Destroying the mutex failed (it says nothing while another exception
  // propagates).
  sync_internal::ThrowEventFailure(kCloseFailure, e);
}

void CEvent::Raise() KL_THROWS(eventExp) {
  // state_ and raised_ change together under mutex_ before the broadcast, so a woken waiter sees
  // raised_ moved and can tell this Raise from a spurious wake-up.
  LockGuard guard(mutex_, sync_internal::kRaiseFailure);
  state_ = true;
  ++raised_;
  const int err = PosixCondBroadcast(&cond_);
  if (err != 0) sync_internal::ThrowRaiseFailure(err);
}

void CEvent::Reset() KL_THROWS(eventExp) {
  LockGuard guard(mutex_, sync_internal::kResetFailure);
  // raised_ is left alone, so a waiter already woken by a Raise still returns true.
  state_ = false;
}

template <class Outer>
bool CEvent::__TryWait(Outer&) {
  // The outer lock is ignored; the parameter only lets the three TryWait overloads share this
  // template.
  LockGuard guard(mutex_, sync_internal::kWaitFailure);
  return state_;
}

template <class Outer>
bool CEvent::__Wait(Outer& outer, const Limit& limit) {
  return sync_internal::WaitForEvent(&cond_, mutex_, state_, raised_, outer, limit);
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
  return __Wait(none, Limit(Limit::kNone, 0, nullptr));
}

bool CEvent::Wait(CMutex& outer) KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kNone, 0, nullptr));
}

bool CEvent::Wait(CFastLock& outer) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit(Limit::kNone, 0, nullptr));
}

bool CEvent::TimedWait(uint32_t ms) KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit(Limit::kMilliseconds, ms, nullptr));
}

bool CEvent::TimedWait(CMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kMilliseconds, ms, nullptr));
}

bool CEvent::TimedWait(CFastLock& outer, uint32_t ms) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit(Limit::kMilliseconds, ms, nullptr));
}

bool CEvent::TimedWait(const struct timespec& deadline) KL_THROWS(eventExp) {
  NoOuter none;
  // The Limit holds a pointer to the caller's timespec; the temporary lives until __Wait returns.
  return __Wait(none, Limit(Limit::kDeadline, 0, &deadline));
}

bool CEvent::TimedWait(CMutex& outer, const struct timespec& deadline)
    KL_THROWS(mutexExp, eventExp) {
  MutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kDeadline, 0, &deadline));
}

bool CEvent::TimedWait(CFastLock& outer, const struct timespec& deadline) KL_THROWS(syncExp) {
  FastLockOuter lock{outer};
  return __Wait(lock, Limit(Limit::kDeadline, 0, &deadline));
}

}  // namespace Kelu
