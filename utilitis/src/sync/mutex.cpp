#include "sync/mutex.h"

#include <errno.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

const ErrPhrase kInitPhrases[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {EINVAL, "invalid attr object"},
};
const ErrPhrase kLockPhrases[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EDEADLK, "deadlock detected"},
};
const ErrPhrase kUnlockPhrases[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EPERM, "the current thread does not own the mutex"},
};
const ErrPhrase kDestroyPhrases[] = {
    {EBUSY, "attempt to destroy a locked mutex"},
    {EINVAL, "the value specified by mutex is invalid"},
};

template <size_t N>
[[noreturn]] void ThrowMutexExp(int code, const char* where, const char* what, int err,
                                const ErrPhrase (&phrases)[N]) {
  throw mutexExp(CErrMsg(where, what).SysError(err, phrases).Text(), code);
}

[[noreturn]] void ThrowMutexExp(int code, const char* where, const char* what, int err,
                                const char* phrase) {
  throw mutexExp(CErrMsg(where, what).SysError(err, phrase).Text(), code);
}

}  // namespace

CMutex::CMutex(bool lockNow) KL_THROWS(mutexExp) {
  static const char kWhere[] = "CMutex::CMutex";
  pthread_mutexattr_t attr;
  int err = PosixMutexAttrInit(&attr);
  if (err != 0) {
    ThrowMutexExp(1, kWhere, "failed create mutex attribute", err,
                  "insufficient memory exists to initialize the attrs");
  }
  err = PosixMutexAttrSetType(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err != 0) {
    PosixMutexAttrDestroy(&attr);
    ThrowMutexExp(1, kWhere, "failed create mutex (set type)", err,
                  "attr's type value is invalid");
  }
  err = PosixMutexInit(&mutex_, &attr);
  if (err != 0) {
    PosixMutexAttrDestroy(&attr);
    ThrowMutexExp(1, kWhere, "failed create mutex", err, kInitPhrases);
  }
  err = PosixMutexAttrDestroy(&attr);
  if (err != 0) {
    PosixMutexDestroy(&mutex_);
    ThrowMutexExp(1, kWhere, "failed release mutex attribute", err,
                  "the value specified by attr is invalid");
  }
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
  if (err != 0 && !std::uncaught_exception()) {
    ThrowMutexExp(3, "CMutex::~CMutex", "failed close mutex", err, kDestroyPhrases);
  }
}

void CMutex::__ThrowLockFailure(const char* where, int err) KL_THROWS(mutexExp) {
  ThrowMutexExp(4, where, "failed lock mutex", err, kLockPhrases);
}

void CMutex::__ThrowUnlockFailure(int err) KL_THROWS(mutexExp) {
  ThrowMutexExp(5, "CMutex::Unlock", "failed unlock mutex", err, kUnlockPhrases);
}

bool CMutex::TryLock() KL_THROWS(mutexExp) {
  const int err = PosixMutexTryLock(&mutex_);
  if (err == 0) return true;
  if (err == EBUSY) return false;
  __ThrowLockFailure("CMutex::TryLock", err);
}

bool CMutex::TimedLock(uint32_t ms) KL_THROWS(mutexExp) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFF) return Lock();
  return TimedLock(sync_internal::DeadlineAfter(ms));
}

bool CMutex::TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp) {
  int err;
  do {
    err = PosixMutexTimedLock(&mutex_, &deadline);
  } while (err == EINTR);
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  __ThrowLockFailure("TimedLock", err);
}

CMutexGuard::~CMutexGuard() KL_THROWS(mutexExp) {
  if (!held_) return;
  try {
    mutex_->Unlock();
  } catch (mutexExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

}  // namespace Kelu
