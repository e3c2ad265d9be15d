/*
 * Fills the synchronisation component's table with the C library's semaphore, mutex and
 * condition-variable entry points, and forwards each wrapper to its entry. Every wrapper looks the
 * table up afresh on each call, so an entry a test swapped in takes effect on the next call.
 * Aggregate initialisation binds by position, so the list must follow the member order of
 * SyncPosixCalls.
 */
#include "sync/posix_sync.h"

namespace Kelu {

// Returns the one table itself, not a copy, so a swap made through this reference changes what
// every wrapper calls.
SyncPosixCalls& GetSyncPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static SyncPosixCalls calls = {::sem_init,
                                 ::sem_destroy,
                                 ::sem_wait,
                                 ::sem_trywait,
                                 ::sem_timedwait,
                                 ::sem_post,
                                 ::pthread_mutexattr_init,
                                 ::pthread_mutexattr_settype,
                                 ::pthread_mutexattr_destroy,
                                 ::pthread_mutex_init,
                                 ::pthread_mutex_destroy,
                                 ::pthread_mutex_lock,
                                 ::pthread_mutex_trylock,
                                 ::pthread_mutex_timedlock,
                                 ::pthread_mutex_unlock,
                                 ::pthread_cond_init,
                                 ::pthread_cond_destroy,
                                 ::pthread_cond_broadcast,
                                 ::pthread_cond_wait,
                                 ::pthread_cond_timedwait};
  return calls;
}

// A nonzero pshared shares the semaphore between processes only when it lies in memory they all
// map.
int PosixSemInit(sem_t* sem, int pshared, unsigned value) KL_NOTHROW {
  return GetSyncPosixCalls().sem_init(sem, pshared, value);
}

int PosixSemDestroy(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_destroy(sem); }

// sem_wait reports failure as -1 with errno, unlike the pthread wrappers below, which return the
// error number.
int PosixSemWait(sem_t* sem) { return GetSyncPosixCalls().sem_wait(sem); }

int PosixSemTryWait(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_trywait(sem); }

// The deadline is absolute on CLOCK_REALTIME; one already past fails with ETIMEDOUT unless the
// semaphore can be taken at once.
int PosixSemTimedWait(sem_t* sem, const struct timespec* deadline) {
  return GetSyncPosixCalls().sem_timedwait(sem, deadline);
}

int PosixSemPost(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_post(sem); }

int PosixMutexAttrInit(pthread_mutexattr_t* attr) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutexattr_init(attr);
}

int PosixMutexAttrSetType(pthread_mutexattr_t* attr, int type) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutexattr_settype(attr, type);
}

int PosixMutexAttrDestroy(pthread_mutexattr_t* attr) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutexattr_destroy(attr);
}

// A null attr gives the default mutex attributes.
int PosixMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_init(mutex, attr);
}

int PosixMutexDestroy(pthread_mutex_t* mutex) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_destroy(mutex);
}

int PosixMutexLock(pthread_mutex_t* mutex) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_lock(mutex);
}

int PosixMutexTryLock(pthread_mutex_t* mutex) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_trylock(mutex);
}

// As with the semaphore, the deadline is absolute on CLOCK_REALTIME, and its passing returns
// ETIMEDOUT.
int PosixMutexTimedLock(pthread_mutex_t* mutex, const struct timespec* deadline) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_timedlock(mutex, deadline);
}

int PosixMutexUnlock(pthread_mutex_t* mutex) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_mutex_unlock(mutex);
}

int PosixCondInit(pthread_cond_t* cond, const pthread_condattr_t* attr) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_cond_init(cond, attr);
}

int PosixCondDestroy(pthread_cond_t* cond) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_cond_destroy(cond);
}

int PosixCondBroadcast(pthread_cond_t* cond) KL_NOTHROW {
  return GetSyncPosixCalls().pthread_cond_broadcast(cond);
}

// The caller must hold mutex; the wait releases it while asleep and holds it again before it
// returns, also when it is cancelled.
int PosixCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return GetSyncPosixCalls().pthread_cond_wait(cond, mutex);
}

int PosixCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                       const struct timespec* deadline) {
  return GetSyncPosixCalls().pthread_cond_timedwait(cond, mutex, deadline);
}

}  // namespace Kelu
