// Thin wrappers of the system calls used by the synchronisation classes.
// Every wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and
// must restore it afterwards). The table is shared by all threads: swap
// entries only while no other thread uses the component.
#ifndef KELU_SYNC_POSIX_SYNC_H_
#define KELU_SYNC_POSIX_SYNC_H_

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
};

// The table the wrappers below call through; tests swap its entries.
SyncPosixCalls& GetSyncPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it.
int PosixSemInit(sem_t* sem, int pshared, unsigned value) KL_NOTHROW;
int PosixSemDestroy(sem_t* sem) KL_NOTHROW;
int PosixSemWait(sem_t* sem) KL_NOTHROW;
int PosixSemTryWait(sem_t* sem) KL_NOTHROW;
int PosixSemTimedWait(sem_t* sem, const struct timespec* deadline) KL_NOTHROW;
int PosixSemPost(sem_t* sem) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_SYNC_POSIX_SYNC_H_
