// CMutex, the in-process recursive mutex over one POSIX mutex, and
// CMutexGuard, which holds one level of it for a scope.
// Thread-safety: every operation may be called from any thread; ownership
// belongs to a thread and is recursive (the owner locks again and unlocks as
// often). A mutex must outlive its users.
//
//   CMutex mutex;
//   { CMutexGuard guard(mutex); ...shared state... }
//   if (mutex.TimedLock(50)) { ...; mutex.Unlock(); }
#ifndef KELU_SYNC_MUTEX_H_
#define KELU_SYNC_MUTEX_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/posix_sync.h"

namespace Kelu {

class CMutex {
 public:
  // Creates a free mutex, or one that the calling thread holds once when
  // lockNow. Throws mutexExp code 1 (4 when the initial lock fails).
  explicit CMutex(bool lockNow = false) KL_THROWS(mutexExp);
  // Destroys the mutex. Throws mutexExp code 3 (EBUSY: still held), except
  // while another exception propagates: then the failure is dropped.
  ~CMutex() KL_THROWS(mutexExp);

  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Blocks until the caller owns the mutex (one more level); true. Throws
  // mutexExp code 4.
  bool Lock() KL_THROWS(mutexExp) {
    const int err = GetSyncPosixCalls().pthread_mutex_lock(&mutex_);
    if (err != 0) __ThrowLockFailure("CMutex::Lock", err);
    return true;
  }
  // One more level when the mutex is free or the caller's; false at once when
  // another thread holds it. Throws mutexExp code 4.
  bool TryLock() KL_THROWS(mutexExp);
  // Waits until ms milliseconds from now: 0 is TryLock, 0xFFFFFFFF is Lock;
  // false on time-out. The end is a deadline on the wall clock, so a step of
  // the clock meanwhile stretches or cuts the wait. Throws mutexExp code 4.
  bool TimedLock(uint32_t ms) KL_THROWS(mutexExp);
  // Waits until an absolute deadline on the real-time clock; false on
  // time-out. Throws mutexExp code 4.
  bool TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp);
  // Releases one level. Throws mutexExp code 5 (EPERM: the caller does not
  // own the mutex).
  void Unlock() KL_THROWS(mutexExp) {
    const int err = GetSyncPosixCalls().pthread_mutex_unlock(&mutex_);
    if (err != 0) __ThrowUnlockFailure(err);
  }

  // The POSIX mutex, for the condition waits of CEvent.
  pthread_mutex_t* GetHandle() KL_NOTHROW { return &mutex_; }

 private:
  // The failures of the inline fast paths: mutexExp code 4 (with the
  // operation's name) and code 5.
  [[noreturn]] static void __ThrowLockFailure(const char* where, int err) KL_THROWS(mutexExp);
  [[noreturn]] static void __ThrowUnlockFailure(int err) KL_THROWS(mutexExp);

  pthread_mutex_t mutex_;
};

// Holds one level of a CMutex from construction to destruction.
class CMutexGuard {
 public:
  explicit CMutexGuard(CMutex& mutex) KL_THROWS(mutexExp) : mutex_(&mutex), held_(true) {
    mutex.Lock();
  }
  // Unlocks; a failure of Unlock is dropped while another exception
  // propagates and passes out otherwise.
  ~CMutexGuard() KL_THROWS(mutexExp);

  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

 private:
  CMutex* mutex_;
  bool held_;
};

}  // namespace Kelu

#endif  // KELU_SYNC_MUTEX_H_
