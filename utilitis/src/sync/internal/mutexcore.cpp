/*
 * Builds the recursive pthread mutexes of the mutex classes and turns their error codes into
 * mutexExp. InitRecursiveMutex sets up an attribute object and makes the mutex recursive; for
 * process sharing it also makes it shared and robust. It then initialises the mutex and destroys
 * the attribute, undoing what it made before each throw. The lock helpers return false for the
 * expected busy or time-out results and throw for anything else. MendMutex makes a robust mutex
 * usable after its owner died. Each thrower pairs a step code (1 create, 3 close, 4 lock, 5
 * unlock) with a table of errno phrases.
 */
#include "sync/internal/mutexcore.h"

#include <errno.h>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace Kelu {
namespace sync_internal {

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

// Two overloads: one takes a whole phrase table, the other a single phrase for calls that have
// only one documented error.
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

// Requires that mutex is not yet initialised. On any throw the attribute is already destroyed and
// the mutex is left uninitialised, so the caller has nothing to destroy.
void InitRecursiveMutex(pthread_mutex_t* mutex, bool processShared, const char* where)
    KL_THROWS(mutexExp) {
  pthread_mutexattr_t attr;
  int err = PosixMutexAttrInit(&attr);
  if (err != 0) {
    ThrowMutexExp(1, where, "failed create mutex attribute", err,
                  "insufficient memory exists to initialize the attrs");
  }
  err = PosixMutexAttrSetType(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err != 0) {
    // Destroying the attribute before throwing keeps a failed create from leaking it; its own
    // result is ignored, since the first error is the one reported.
    PosixMutexAttrDestroy(&attr);
    ThrowMutexExp(1, where, "failed create mutex (set type)", err,
                  "attr's type value is invalid");
  }
  if (processShared) {
    err = PosixMutexAttrSetPShared(&attr, PTHREAD_PROCESS_SHARED);
    if (err != 0) {
      PosixMutexAttrDestroy(&attr);
      ThrowMutexExp(1, where, "failed create mutex (set shared)", err,
                    "the process-shared attribute is invalid");
    }
    // Another process may die holding it; robust, the next locker takes it over.
    err = PosixMutexAttrSetRobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (err != 0) {
      PosixMutexAttrDestroy(&attr);
      ThrowMutexExp(1, where, "failed create mutex (set robust)", err,
                    "the robustness attribute is invalid");
    }
  }
  err = PosixMutexInit(mutex, &attr);
  if (err != 0) {
    PosixMutexAttrDestroy(&attr);
    ThrowMutexExp(1, where, "failed create mutex", err, kInitPhrases);
  }
  // The mutex is already live here, so a failure to release the attribute destroys the mutex too,
  // keeping the rule that a throw leaves nothing initialised.
  err = PosixMutexAttrDestroy(&attr);
  if (err != 0) {
    PosixMutexDestroy(mutex);
    ThrowMutexExp(1, where, "failed release mutex attribute", err,
                  "the value specified by attr is invalid");
  }
}

// EBUSY means the mutex is held elsewhere and is the only non-zero result that is not an error.
bool TryLockMutex(pthread_mutex_t* mutex, const char* where) KL_THROWS(mutexExp) {
  const int err = PosixMutexTryLock(mutex);
  if (err == 0) return true;
  if (err == EBUSY) return false;
  ThrowLockFailure(where, err);
}

// Retries on EINTR with the same absolute deadline, so a signal never lengthens the wait;
// ETIMEDOUT is the only failure that returns false.
bool TimedLockMutex(pthread_mutex_t* mutex, const struct timespec& deadline) KL_THROWS(mutexExp) {
  int err;
  do {
    err = PosixMutexTimedLock(mutex, &deadline);
  } while (err == EINTR);
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  ThrowLockFailure("TimedLock", err);
}

// For a robust mutex whose last owner died, the caller already holds it. Marking it consistent
// makes it lockable again, and ownerDied records this with a relaxed atomic store. When marking
// fails, the mutex is unlocked before the throw, so the caller keeps no lock on an unusable mutex.
void MendMutex(pthread_mutex_t* mutex, const char* where, uint32_t* ownerDied)
    KL_THROWS(mutexExp) {
  const int err = PosixMutexConsistent(mutex);
  if (err != 0) {
    PosixMutexUnlock(mutex);
    ThrowLockFailure(where, err);
  }
  __atomic_store_n(ownerDied, 1u, __ATOMIC_RELAXED);
}

// Code 4 covers every lock path; TimedLockMutex always passes "TimedLock" as its place.
void ThrowLockFailure(const char* where, int err) KL_THROWS(mutexExp) {
  ThrowMutexExp(4, where, "failed lock mutex", err, kLockPhrases);
}

void ThrowUnlockFailure(const char* where, int err) KL_THROWS(mutexExp) {
  ThrowMutexExp(5, where, "failed unlock mutex", err, kUnlockPhrases);
}

// Code 3 with the close wording; EBUSY here means the mutex was still locked.
void ThrowDestroyFailure(const char* where, int err) KL_THROWS(mutexExp) {
  ThrowMutexExp(3, where, "failed close mutex", err, kDestroyPhrases);
}

}  // namespace sync_internal
}  // namespace Kelu
