/*
 * Implements CMutex on a recursive POSIX mutex set up by the shared mutex helpers, which also do
 * the try, the timed lock and the failure messages. The millisecond lock maps 0 and 0xFFFFFFFF
 * onto TryLock and Lock, and turns any other value into a wall-clock deadline.
 */
#include "sync/mutex.h"

#include <exception>

#include "platform/errhnd.h"
#include "sync/internal/deadline.h"
#include "sync/internal/mutexcore.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

}  // namespace

CMutex::CMutex(bool lockNow) KL_THROWS(mutexExp) {
  sync_internal::InitRecursiveMutex(&mutex_, false, "CMutex::CMutex");
  if (lockNow) {
    try {
      Lock();
    } catch (...) {
      PosixMutexDestroy(&mutex_);  // The destructor does not run for a failed constructor.
      throw;
    }
  }
}

CMutex::~CMutex() KL_THROWS(mutexExp) {
  const int err = PosixMutexDestroy(&mutex_);
  // A throw from a destructor during unwinding would end the program through std::terminate, so
  // the failure is dropped then.
  if (err != 0 && !std::uncaught_exception()) {
    sync_internal::ThrowDestroyFailure("CMutex::~CMutex", err);
  }
}

void CMutex::__ThrowLockFailure(const char* where, int err) KL_THROWS(mutexExp) {
  sync_internal::ThrowLockFailure(where, err);
}

void CMutex::__ThrowUnlockFailure(int err) KL_THROWS(mutexExp) {
  sync_internal::ThrowUnlockFailure("CMutex::Unlock", err);
}

bool CMutex::TryLock() KL_THROWS(mutexExp) {
  return sync_internal::TryLockMutex(&mutex_, "CMutex::TryLock");
}

bool CMutex::TimedLock(uint32_t ms) KL_THROWS(mutexExp) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFF) return Lock();
  return TimedLock(sync_internal::DeadlineAfter(ms));
}

bool CMutex::TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp) {
  return sync_internal::TimedLockMutex(&mutex_, deadline);
}

CMutexGuard::~CMutexGuard() KL_THROWS(mutexExp) {
  // held_ is set by the constructor only after Lock is reached; a guard that never locked has
  // nothing to unlock.
  if (!held_) return;
  try {
    mutex_->Unlock();
  } catch (mutexExp&) {
    // Only mutexExp from Unlock is caught; it is rethrown unless another exception is already
    // unwinding.
    if (!std::uncaught_exception()) throw;
  }
}

}  // namespace Kelu
