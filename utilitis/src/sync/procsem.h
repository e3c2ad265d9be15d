// CProcSem: a counting semaphore that processes share by name, a thin object
// over one named POSIX semaphore. Its waits and posts are those of CSem.
// The name lives as long as some process uses the semaphore, whoever created
// it: the last object to let go of it removes the name, and until then every
// process that comes by the name, creating or opening, joins the same
// semaphore. Each process's use is counted in a shared-memory object of the
// semaphore's name followed by ".use" (an open-file-description lock on it,
// which the system lets go of when the process dies), removed with the name.
// That object is made as a named mutex's is (procmutex.h): open only to the
// users who may write it, so a user who may only read it can block no
// constructor. A constructor waits for another process that makes or lets go
// of the semaphore for as long as that one takes, also while it is stopped
// (Ctrl-Z, a debugger), and goes on once it is continued or dies. The waits
// and posts wait for the semaphore alone, so a timed wait keeps its deadline.
// A semaphore whose ".use" name holds another object (a named mutex's or
// event's, another program's) is refused (code 1), and that object is left
// as it is.
// Creation is exclusive: of two processes that create one name at once, one
// creates it and the other opens it.
// A unit taken by a process that is killed before it posts it back is not
// given back: while other processes use the semaphore it has one unit fewer
// (a semaphore of one unit used as a lock stays taken, and its waits time
// out). Once no process uses it any more, killed ones included, it is gone
// for whoever comes next: the next creating object makes it afresh with its
// initial count (removing what killed users left under the name; of
// processes that come by the name together, one makes it and the others join
// it, also when one of them is killed meanwhile), and an opening one finds no
// semaphore. A name the last user may not remove (another user's, in the
// sticky /dev/shm) stays, which is no failure: the next creating object then
// gives the semaphore under it its initial count instead, and is its
// creator, and an opening one finds no semaphore all the same. So a caller
// recovers by having every user let go and come back, or, when it learns of
// the death (waitpid, a named mutex's TakeOwnerDied) and knows what the dead
// process held, by posting it back.
// Names: a name without a leading '/' (or an empty one) gets one in front; a
// wide name is converted to the system encoding first.
// Cancellation: the waits are cancellation points, and so is a constructor's
// wait for another process that makes, opens or lets go of the semaphore
// (held off by the caller, it waits in the system's queue); a cancellation
// held off while a constructor made or opened the semaphore (or as a named
// object was let go of before) acts as the constructor ends, which then lets
// go of it as after a failure.
// Thread-safety: P, TryP, TimedWait and V may be called from any threads of
// any processes; construction and destruction must not overlap other use of
// the same object. A forked child counts as a user of its own (the fork takes
// a use for it, or, with no descriptor left, shares its parent's: then the
// names may stay after the last of them, for the next user), so its copy
// stays usable whoever lets go first, and any number of threads may fork at
// once. The child's copy of a semaphore that another thread was making or
// letting go of when the fork was made has no use, is not the child's to
// use, and its destruction lets go of nothing.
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
#include "sync/internal/nameuse.h"

namespace Kelu {

class CProcSem {
 public:
  // Opens the named semaphore, or creates it with initialCount units
  // (permission bits 0666 less the umask) when no process uses it; maxCount
  // is accepted and not enforced. Throws semExp code 1.
  CProcSem(uint32_t initialCount, uint32_t maxCount, const char* name) KL_THROWS(semExp);
  // A wide name is converted to the system encoding; one without an exact
  // system form is refused with the reason (code 1, and 2 when opening), so
  // no other semaphore is opened in its place.
  CProcSem(uint32_t initialCount, uint32_t maxCount, const wchar_t* name) KL_THROWS(semExp);
  // Opens the named semaphore that some process uses. Throws semExp code 2.
  explicit CProcSem(const char* name) KL_THROWS(semExp);
  explicit CProcSem(const wchar_t* name) KL_THROWS(semExp);
  // Closes the semaphore; the last process to let go of it then removes the
  // name (a name already gone, or one it may not remove, is no failure).
  // Never waits for another process. Throws semExp code 3 (a failed close
  // removes nothing), except while another exception propagates.
  ~CProcSem() KL_THROWS(semExp);

  CProcSem(const CProcSem&) = delete;
  CProcSem& operator=(const CProcSem&) = delete;

  // As CSem: P waits (true); TryP and TimedWait(0) never wait;
  // TimedWait(0xFFFFFFFF) is P; false when the time ran out; V posts count
  // units. TimedWait(ms) waits until a deadline on the wall clock, so a step
  // of the clock meanwhile stretches or cuts the wait. Throws semExp code 4.
  bool P() KL_THROWS(semExp);
  bool TryP() KL_THROWS(semExp);
  bool TimedWait(uint32_t ms) KL_THROWS(semExp);
  bool TimedWait(const struct timespec& deadline) KL_THROWS(semExp);
  void V(uint32_t count) KL_THROWS(semExp);

  // Whether this object created the semaphore (gave it its initial count).
  bool IsCreator() const KL_NOTHROW { return _creator; }

 private:
  class UseFailure;
  // Opens, or with creating makes, the semaphore under this object's use.
  void __Begin(bool creating, uint32_t initialCount) KL_THROWS(semExp);
  // Gives the semaphore, which nobody else uses, count units: 0 or the error
  // number.
  int __Reset(uint32_t count) KL_NOTHROW;

  // The system name, checked and with its '/'.
  stringEx _name;
  // This process's use of the semaphore, which keeps the name while it lasts.
  sync_internal::CNameUse _use;
  sem_t* _sem;
  bool _creator;
};

// The bare steps of CProcSem's constructors, which count no use (a name they
// make stays until it is removed by hand, or by the last CProcSem of it).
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
