// Thin wrappers of the system calls used by the thread module. Every wrapper
// calls the system through the component's table of function pointers, so a
// test can put a failing double in place of one entry (and must restore it
// afterwards). Swap entries only while no other thread uses the component.
#ifndef KELU_THREAD_POSIX_THREAD_H_
#define KELU_THREAD_POSIX_THREAD_H_

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the thread module.
struct ThreadPosixCalls {
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
  int (*sched_yield)();
  int (*pthread_attr_init)(pthread_attr_t* attr);
  int (*pthread_attr_setdetachstate)(pthread_attr_t* attr, int state);
  int (*pthread_attr_setguardsize)(pthread_attr_t* attr, size_t size);
  int (*pthread_attr_setstacksize)(pthread_attr_t* attr, size_t size);
  int (*pthread_attr_destroy)(pthread_attr_t* attr);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg);
  int (*pthread_cancel)(pthread_t thread);
  int (*pthread_getschedparam)(pthread_t thread, int* policy, struct sched_param* param);
  int (*pthread_setschedparam)(pthread_t thread, int policy, const struct sched_param* param);
  int (*sched_get_priority_min)(int policy);
  int (*sched_get_priority_max)(int policy);
  int (*pthread_key_create)(pthread_key_t* key, void (*destructor)(void*));
  int (*pthread_key_delete)(pthread_key_t key);
  int (*pthread_setspecific)(pthread_key_t key, const void* value);
};

// The table the wrappers below call through; tests swap its entries.
ThreadPosixCalls& GetThreadPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it
// (the pthread calls return their error number).
// nanosleep is a cancellation point: its wrapper declares no exception list,
// so the forced unwinding of a cancelled thread passes through it.
int PosixNanoSleep(const struct timespec* request, struct timespec* remaining);
int PosixSchedYield() KL_NOTHROW;
int PosixThreadAttrInit(pthread_attr_t* attr) KL_NOTHROW;
int PosixThreadAttrSetDetachState(pthread_attr_t* attr, int state) KL_NOTHROW;
int PosixThreadAttrSetGuardSize(pthread_attr_t* attr, size_t size) KL_NOTHROW;
int PosixThreadAttrSetStackSize(pthread_attr_t* attr, size_t size) KL_NOTHROW;
int PosixThreadAttrDestroy(pthread_attr_t* attr) KL_NOTHROW;
int PosixThreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) KL_NOTHROW;
int PosixThreadCancel(pthread_t thread) KL_NOTHROW;
int PosixThreadGetSchedParam(pthread_t thread, int* policy, struct sched_param* param) KL_NOTHROW;
int PosixThreadSetSchedParam(pthread_t thread, int policy,
                             const struct sched_param* param) KL_NOTHROW;
int PosixSchedGetPriorityMin(int policy) KL_NOTHROW;
int PosixSchedGetPriorityMax(int policy) KL_NOTHROW;
int PosixThreadKeyCreate(pthread_key_t* key, void (*destructor)(void*)) KL_NOTHROW;
int PosixThreadKeyDelete(pthread_key_t key) KL_NOTHROW;
int PosixThreadSetSpecific(pthread_key_t key, const void* value) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_THREAD_POSIX_THREAD_H_
