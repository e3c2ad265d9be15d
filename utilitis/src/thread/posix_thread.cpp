/*
 * Keeps the thread module's table of system entry points and one wrapper per entry. A wrapper
 * looks the table up again at every call instead of holding the function itself, so an entry a
 * test replaces is the one the next call reaches. The table is a single function-local object
 * filled with the C library's functions, and every wrapper reads it through GetThreadPosixCalls.
 */
#include "thread/posix_thread.h"

#include <sched.h>

namespace Kelu {

// Returns the same object on every call; callers write its entries through this reference.
ThreadPosixCalls& GetThreadPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static ThreadPosixCalls calls = {::nanosleep,
                                   ::sched_yield,
                                   ::pthread_attr_init,
                                   ::pthread_attr_setdetachstate,
                                   ::pthread_attr_setguardsize,
                                   ::pthread_attr_setstacksize,
                                   ::pthread_attr_destroy,
                                   ::pthread_create,
                                   ::pthread_cancel,
                                   ::pthread_getschedparam,
                                   ::pthread_setschedparam,
                                   ::sched_get_priority_min,
                                   ::sched_get_priority_max,
                                   ::pthread_key_create,
                                   ::pthread_key_delete,
                                   ::pthread_setspecific};
  return calls;
}

int PosixNanoSleep(const struct timespec* request, struct timespec* remaining) {
  // When a signal interrupts the sleep it returns -1 with errno EINTR, and stores the time left in
  // remaining when that is not null.
  return GetThreadPosixCalls().nanosleep(request, remaining);
}

int PosixSchedYield() KL_NOTHROW { return GetThreadPosixCalls().sched_yield(); }

int PosixThreadAttrInit(pthread_attr_t* attr) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_attr_init(attr);
}

int PosixThreadAttrSetDetachState(pthread_attr_t* attr, int state) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_attr_setdetachstate(attr, state);
}

int PosixThreadAttrSetGuardSize(pthread_attr_t* attr, size_t size) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_attr_setguardsize(attr, size);
}

int PosixThreadAttrSetStackSize(pthread_attr_t* attr, size_t size) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_attr_setstacksize(attr, size);
}

int PosixThreadAttrDestroy(pthread_attr_t* attr) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_attr_destroy(attr);
}

int PosixThreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) KL_NOTHROW {
  // On success the new thread's handle is stored in *thread and start runs on that thread with
  // arg.
  return GetThreadPosixCalls().pthread_create(thread, attr, start, arg);
}

int PosixThreadCancel(pthread_t thread) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_cancel(thread);
}

int PosixThreadGetSchedParam(pthread_t thread, int* policy, struct sched_param* param) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_getschedparam(thread, policy, param);
}

int PosixThreadSetSchedParam(pthread_t thread, int policy,
                             const struct sched_param* param) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_setschedparam(thread, policy, param);
}

int PosixSchedGetPriorityMin(int policy) KL_NOTHROW {
  // Unlike the pthread calls, these two report an unknown policy as -1 with errno set.
  return GetThreadPosixCalls().sched_get_priority_min(policy);
}

int PosixSchedGetPriorityMax(int policy) KL_NOTHROW {
  return GetThreadPosixCalls().sched_get_priority_max(policy);
}

int PosixThreadKeyCreate(pthread_key_t* key, void (*destructor)(void*)) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_key_create(key, destructor);
}

int PosixThreadKeyDelete(pthread_key_t key) KL_NOTHROW {
  return GetThreadPosixCalls().pthread_key_delete(key);
}

int PosixThreadSetSpecific(pthread_key_t key, const void* value) KL_NOTHROW {
  // The value is held for the calling thread only; at that thread's end the key's destructor gets
  // it when it is not null.
  return GetThreadPosixCalls().pthread_setspecific(key, value);
}

}  // namespace Kelu
