// CSem: the counting semaphore for the threads of one process, a thin object
// over one unnamed POSIX semaphore. It is the wait object behind the light
// locks of sync/fastlock.h and the thread class.
// Thread-safety: P, TryP, TimedWait and V may be called from any number of
// threads at once; construction and destruction must not overlap other use.
#ifndef KELU_SYNC_SEM_H_
#define KELU_SYNC_SEM_H_

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

class CSem {
 public:
  // Creates the semaphore with initialCount units; maxCount is accepted and
  // not enforced. Throws semExp code 1 when the system refuses.
  CSem(uint32_t initialCount, uint32_t maxCount) KL_THROWS(semExp);
  // Destroys the semaphore. Throws semExp code 3 on failure, unless another
  // exception is propagating, when the failure is ignored.
  ~CSem() KL_THROWS(semExp);

  CSem(const CSem&) = delete;
  CSem& operator=(const CSem&) = delete;

  // Waits until a unit is free and takes it; returns true. Throws semExp code 4.
  bool P() KL_THROWS(semExp);
  // Takes a unit when one is free (true), else returns false at once.
  // Throws semExp code 4.
  bool TryP() KL_THROWS(semExp);
  // Waits until ms milliseconds from now for a unit: 0 tries once,
  // 0xFFFFFFFF waits without limit. False when the time ran out. The end is a
  // deadline on the wall clock, so a step of the clock meanwhile stretches or
  // cuts the wait. Throws semExp code 4.
  bool TimedWait(uint32_t ms) KL_THROWS(semExp);
  // Waits for a unit until an absolute deadline on the real-time clock.
  // False when the deadline passed. Throws semExp code 4.
  bool TimedWait(const struct timespec& deadline) KL_THROWS(semExp);
  // Returns count units, one post each; 0 does nothing. Throws semExp code 4
  // at the first failed post (the posts before it stay made).
  void V(uint32_t count) KL_THROWS(semExp);

 protected:
  void __Init(uint32_t initialCount) KL_THROWS(semExp);

 private:
  sem_t sem_;
};

}  // namespace Kelu

#endif  // KELU_SYNC_SEM_H_
