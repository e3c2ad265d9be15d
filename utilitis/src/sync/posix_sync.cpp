#include "sync/posix_sync.h"

namespace Kelu {

SyncPosixCalls& GetSyncPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static SyncPosixCalls calls = {::sem_init,    ::sem_destroy,   ::sem_wait,
                                 ::sem_trywait, ::sem_timedwait, ::sem_post};
  return calls;
}

int PosixSemInit(sem_t* sem, int pshared, unsigned value) KL_NOTHROW {
  return GetSyncPosixCalls().sem_init(sem, pshared, value);
}

int PosixSemDestroy(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_destroy(sem); }

int PosixSemWait(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_wait(sem); }

int PosixSemTryWait(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_trywait(sem); }

int PosixSemTimedWait(sem_t* sem, const struct timespec* deadline) KL_NOTHROW {
  return GetSyncPosixCalls().sem_timedwait(sem, deadline);
}

int PosixSemPost(sem_t* sem) KL_NOTHROW { return GetSyncPosixCalls().sem_post(sem); }

}  // namespace Kelu
