// What the in-process mutex and the named mutex share: the set-up of a
// recursive POSIX mutex, the lock operations with their special values, and
// the failure messages with their phrase tables. The callers name themselves
// in the messages ("CMutex::Lock", "CProcMutex::Lock").
#ifndef KELU_SYNC_INTERNAL_MUTEXCORE_H_
#define KELU_SYNC_INTERNAL_MUTEXCORE_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// Initialises *mutex as a recursive mutex; when processShared, shared
// between processes and robust (a holder's death does not lock it for good).
// A failure throws mutexExp code 1 under where's name, with nothing left
// initialised.
void InitRecursiveMutex(pthread_mutex_t* mutex, bool processShared, const char* where)
    KL_THROWS(mutexExp);

// One more level when the mutex is free or the caller's; false when another
// thread holds it. Throws mutexExp code 4 under where's name.
bool TryLockMutex(pthread_mutex_t* mutex, const char* where) KL_THROWS(mutexExp);
// Waits until the deadline; false on time-out. Throws mutexExp code 4
// ("TimedLock"). For the process's own mutexes (the named mutex waits in a
// form a cancellation ends: robustwait.h).
bool TimedLockMutex(pthread_mutex_t* mutex, const struct timespec& deadline) KL_THROWS(mutexExp);
// After a lock call of the caller got EOWNERDEAD (the caller holds the mutex,
// whose last holder died holding it): makes the mutex consistent again and
// stores 1 in *ownerDied. When the system refuses, gives the mutex back and
// throws mutexExp code 4 under where's name.
void MendMutex(pthread_mutex_t* mutex, const char* where, uint32_t* ownerDied)
    KL_THROWS(mutexExp);

[[noreturn]] void ThrowLockFailure(const char* where, int err) KL_THROWS(mutexExp);
[[noreturn]] void ThrowUnlockFailure(const char* where, int err) KL_THROWS(mutexExp);
[[noreturn]] void ThrowDestroyFailure(const char* where, int err) KL_THROWS(mutexExp);

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_MUTEXCORE_H_
