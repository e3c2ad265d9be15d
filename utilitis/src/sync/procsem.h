// CProcSem: a counting semaphore that processes share by name, a thin object
// over one named POSIX semaphore. Its waits and posts are those of CSem. The
// object whose construction created the semaphore removes the name when it
// is destroyed; objects that opened an existing one leave it. Creation is
// exclusive: of two processes that create one name at once, one creates it
// and the other opens it.
// Names: a name without a leading '/' (or an empty one) gets one in front; a
// wide name is converted to the system encoding first.
// Thread-safety: P, TryP, TimedWait and V may be called from any threads of
// any processes; construction and destruction must not overlap other use of
// the same object.
//
//   CProcSem slots(4, 4, "my.slots");   // create with 4 units, or open
//   if (slots.TimedWait(100)) { ...; slots.V(1); }
#ifndef KELU_SYNC_PROCSEM_H_
#define KELU_SYNC_PROCSEM_H_

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CProcSem {
 public:
  // Opens the named semaphore, or creates it with initialCount units
  // (permission bits 0666 less the umask) when the name does not exist;
  // maxCount is accepted and not enforced. Throws semExp code 1.
  CProcSem(uint32_t initialCount, uint32_t maxCount, const char* name) KL_THROWS(semExp);
  // A wide name is converted to the system encoding; one without an exact
  // system form is refused with the reason (code 1, and 2 when opening), so
  // no other semaphore is opened in its place.
  CProcSem(uint32_t initialCount, uint32_t maxCount, const wchar_t* name) KL_THROWS(semExp);
  // Opens an existing named semaphore. Throws semExp code 2.
  explicit CProcSem(const char* name) KL_THROWS(semExp);
  explicit CProcSem(const wchar_t* name) KL_THROWS(semExp);
  // Closes the semaphore; the creator then removes the name (a name already
  // gone is no failure). Throws semExp code 3, except while another
  // exception propagates.
  ~CProcSem() KL_THROWS(semExp);

  CProcSem(const CProcSem&) = delete;
  CProcSem& operator=(const CProcSem&) = delete;

  // As CSem: P waits (true); TryP and TimedWait(0) never wait;
  // TimedWait(0xFFFFFFFF) is P; false when the time ran out; V posts count
  // units. Throws semExp code 4.
  bool P() KL_THROWS(semExp);
  bool TryP() KL_THROWS(semExp);
  bool TimedWait(uint32_t ms) KL_THROWS(semExp);
  bool TimedWait(const struct timespec& deadline) KL_THROWS(semExp);
  void V(uint32_t count) KL_THROWS(semExp);

  // Whether this object created the semaphore (and removes its name).
  bool IsCreator() const KL_NOTHROW { return !_name.empty(); }

 private:
  sem_t* _sem;
  // The system name when this object created the semaphore, else empty.
  stringEx _name;
};

// Opens the semaphore of that name, or creates it exclusively with
// initialCount units; puts a '/' in front of the name when needed. True when
// it created it. Throws semExp code 1, also for a name holding a NUL (which
// the system would take cut there), before anything is opened.
bool CreateNamedSemaphore(sem_t*& sem, stringEx& name, uint32_t initialCount) KL_THROWS(semExp);
// Opens an existing semaphore; completes the name the same way. Throws
// semExp code 2 (a name holding a NUL as well).
void OpenNamedSemaphore(sem_t*& sem, stringEx& name) KL_THROWS(semExp);

}  // namespace Kelu

#endif  // KELU_SYNC_PROCSEM_H_
