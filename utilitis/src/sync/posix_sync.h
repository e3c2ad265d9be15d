// Thin wrappers of the system calls used by the synchronisation classes.
// Every wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and
// must restore it afterwards). The table is shared by all threads: swap
// entries only while no other thread uses the component.
#ifndef KELU_SYNC_POSIX_SYNC_H_
#define KELU_SYNC_POSIX_SYNC_H_

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the synchronisation component.
struct SyncPosixCalls {
  int (*sem_init)(sem_t* sem, int pshared, unsigned value);
  int (*sem_destroy)(sem_t* sem);
  int (*sem_wait)(sem_t* sem);
  int (*sem_trywait)(sem_t* sem);
  int (*sem_timedwait)(sem_t* sem, const struct timespec* deadline);
  int (*sem_post)(sem_t* sem);
  int (*pthread_mutexattr_init)(pthread_mutexattr_t* attr);
  int (*pthread_mutexattr_settype)(pthread_mutexattr_t* attr, int type);
  int (*pthread_mutexattr_destroy)(pthread_mutexattr_t* attr);
  int (*pthread_mutex_init)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
  int (*pthread_mutex_destroy)(pthread_mutex_t* mutex);
  int (*pthread_mutex_lock)(pthread_mutex_t* mutex);
  int (*pthread_mutex_trylock)(pthread_mutex_t* mutex);
  int (*pthread_mutex_timedlock)(pthread_mutex_t* mutex, const struct timespec* deadline);
  int (*pthread_mutex_unlock)(pthread_mutex_t* mutex);
  int (*pthread_cond_init)(pthread_cond_t* cond, const pthread_condattr_t* attr);
  int (*pthread_cond_destroy)(pthread_cond_t* cond);
  int (*pthread_cond_broadcast)(pthread_cond_t* cond);
  int (*pthread_cond_wait)(pthread_cond_t* cond, pthread_mutex_t* mutex);
  int (*pthread_cond_timedwait)(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                const struct timespec* deadline);
};

// The table the wrappers below call through; tests swap its entries.
SyncPosixCalls& GetSyncPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it.
// The waits are cancellation points and declare no exception list, so the
// forced unwinding of a cancelled thread passes through them.
int PosixSemInit(sem_t* sem, int pshared, unsigned value) KL_NOTHROW;
int PosixSemDestroy(sem_t* sem) KL_NOTHROW;
int PosixSemWait(sem_t* sem);
int PosixSemTryWait(sem_t* sem) KL_NOTHROW;
int PosixSemTimedWait(sem_t* sem, const struct timespec* deadline);
int PosixSemPost(sem_t* sem) KL_NOTHROW;

// The mutex and condition-variable wrappers return the error number, as the
// pthread calls do; the condition waits are cancellation points.
int PosixMutexAttrInit(pthread_mutexattr_t* attr) KL_NOTHROW;
int PosixMutexAttrSetType(pthread_mutexattr_t* attr, int type) KL_NOTHROW;
int PosixMutexAttrDestroy(pthread_mutexattr_t* attr) KL_NOTHROW;
int PosixMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) KL_NOTHROW;
int PosixMutexDestroy(pthread_mutex_t* mutex) KL_NOTHROW;
int PosixMutexLock(pthread_mutex_t* mutex) KL_NOTHROW;
int PosixMutexTryLock(pthread_mutex_t* mutex) KL_NOTHROW;
int PosixMutexTimedLock(pthread_mutex_t* mutex, const struct timespec* deadline) KL_NOTHROW;
int PosixMutexUnlock(pthread_mutex_t* mutex) KL_NOTHROW;
int PosixCondInit(pthread_cond_t* cond, const pthread_condattr_t* attr) KL_NOTHROW;
int PosixCondDestroy(pthread_cond_t* cond) KL_NOTHROW;
int PosixCondBroadcast(pthread_cond_t* cond) KL_NOTHROW;
int PosixCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int PosixCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                       const struct timespec* deadline);

}  // namespace Kelu

#endif  // KELU_SYNC_POSIX_SYNC_H_
