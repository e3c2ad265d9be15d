#include "sync/event.h"

#include <errno.h>

#include <exception>

#include "platform/errhnd.h"
#include "sync/internal/eventcore.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

using sync_internal::NoOuter;
using MutexOuter = sync_internal::OuterLock<CMutex>;
using FastLockOuter = sync_internal::OuterLock<CFastLock>;

}  // namespace

// The limit of one wait: none, a count of milliseconds, or a deadline.
struct CEvent::Limit : sync_internal::WaitLimit {
  using WaitLimit::WaitLimit;
};

CEvent::CEvent(bool initialState) KL_THROWS(eventExp) : state_(initialState), raised_(0) {
  const int err = PosixCondInit(&cond_, nullptr);
  if (err != 0) sync_internal::ThrowEventCreateFailure("CEvent::CEvent", "failed create event", err);
}

CEvent::~CEvent() KL_THROWS(eventExp) {
  CMutexGuard guard(mutex_);
  const int err = PosixCondDestroy(&cond_);
  if (err != 0 && !std::uncaught_exception()) {
    sync_internal::ThrowEventDestroyFailure("CEvent::~CEvent", "failed close event", err);
  }
}

void CEvent::Raise() KL_THROWS(eventExp) {
  CMutexGuard guard(mutex_);
  state_ = true;
  ++raised_;
  const int err = PosixCondBroadcast(&cond_);
  if (err != 0) sync_internal::ThrowRaiseFailure(err);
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
  return sync_internal::WaitForEvent<CMutexGuard>(&cond_, mutex_, state_, raised_, outer, limit);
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
