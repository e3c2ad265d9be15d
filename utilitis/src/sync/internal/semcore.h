// What the unnamed and the named semaphore share: the waits and the post on
// a POSIX semaphore with their failure messages. The callers name themselves
// in the messages ("CSem::P", "CProcSem::P").
#ifndef KELU_SYNC_INTERNAL_SEMCORE_H_
#define KELU_SYNC_INTERNAL_SEMCORE_H_

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// Waits for a unit (true). Throws semExp code 4 under where's name.
bool SemWait(sem_t* sem, const char* where) KL_THROWS(semExp);
// Takes a unit when one is free, else false. Throws semExp code 4.
bool SemTryWait(sem_t* sem, const char* where) KL_THROWS(semExp);
// Waits until ms milliseconds from now, a deadline on the wall clock: 0 tries
// once, 0xFFFFFFFF waits without limit.
bool SemTimedWait(sem_t* sem, uint32_t ms, const char* where) KL_THROWS(semExp);
// Waits until the deadline; false once it has passed. Throws semExp code 4
// ("TimedWait").
bool SemTimedWait(sem_t* sem, const struct timespec& deadline) KL_THROWS(semExp);
// Posts count units. Throws semExp code 4 under where's name at the first
// failed post.
void SemPost(sem_t* sem, uint32_t count, const char* where) KL_THROWS(semExp);

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_SEMCORE_H_
