// CProcMutex: a recursive mutex that processes share by name. The mutex is a
// process-shared POSIX mutex at the start of a named shared-memory object
// (CShMem). The process whose construction creates the object initialises
// the mutex; every other process uses the mutex it finds there. Creation is
// exclusive: one process alone creates a name, and others wait until its
// mutex is ready; a creator killed before the mutex was ready leaves it to
// the next process. The object has its space before it has its name: a
// creator that cannot have it (a full /dev/shm: code 1, ENOSPC), or is
// killed first, leaves no name. The object is open only to the users who may
// use it: its permission bits are 0666 less the umask, with no access for a
// class of users that may not write (0644 becomes 0600), so a user who may
// only read it can take none of the locks that guard it. So a constructor
// waits for another process that makes or lets go of the mutex for as long
// as that one takes, also while it is stopped (Ctrl-Z, a debugger), and goes
// on once it is continued or dies. The lock operations wait for the mutex
// alone, so a timed lock keeps its deadline. The name lives as long as some process
// uses the mutex, whoever created it: the last object to let go of it
// removes the name, then destroys the mutex, and until then every process
// that comes by the name, creating or opening, joins the same mutex. A last
// user killed as it lets go leaves either the mutex whole under its name or
// no name at all; a name it may not remove (another user's) keeps its mutex
// whole too.
// The mutex is robust: when its holder dies holding it, the next lock takes
// it over and succeeds, and records that in the object (TakeOwnerDied); and
// a locker killed as the mutex is handed to it takes no other sleeper's turn
// with it (the lockers that may sleep are counted, and while any may, every
// unlock wakes one). The system hands the mutex on as the dead holder's
// thread ends, before its process has closed its files: so a lock that
// takes it over returns only once that process (another than the
// locker's), while it is ending (every one of its threads on its way out),
// has ended, and what the dead holder held (a file's lock, say) is let go
// of by then. Lock waits for that end holding the mutex, which keeps every
// other locker out meanwhile; TimedLock waits until its deadline, TryLock
// only looks: while the process is still ending they give the mutex back
// (false), the death still marked for the next lock, and so does a wait
// that is cancelled. A holder whose process runs on (its thread alone
// ended) keeps its files, and the next lock has the mutex at once; so it
// does where the process cannot be looked at (no /proc, another PID
// namespace's, one that hides other users' processes; no descriptor left),
// as the system hands it on. An object that goes
// while its thread holds the mutex through it (an exception or a
// cancellation left the critical section before its Unlock) lets go of
// every level it took, and the next lock is told as after a death; where
// another thread of the process holds it through the object, the object's
// view stays mapped until that thread ends, and then the next lock takes
// the mutex over as from a dead holder. Only a hold that is still the one
// its levels were taken in is let go of: once that hold is over (its thread
// ended holding the mutex, or let go of it through another object), an
// object's going leaves the mutex with whoever holds it now.
// A view that the thread's list of robust mutexes still reaches (the mutex
// held on through another object of the same thread) is unmapped once the
// list no longer does (shmem.h).
// Cancellation: a wait for the mutex (Lock, TimedLock, the constructors with
// lockNow), and for a dead holder's process to end, is a cancellation point
// while it sleeps; the cancelled thread
// unwinds holding no level and no longer counted among the sleepers. A
// cancellation held off while a constructor made or opened the mutex (or
// while a named object was let go of before) acts as the constructor ends,
// which then lets go of the mutex as after a failure; the uncontended lock
// and unlock act on none. A constructor's wait for another process that
// makes or lets go of the mutex is a cancellation point too (held off by the
// caller, it waits in the system's queue); the cancelled constructor leaves
// the mutex as it found it.
// Thread-safety: every operation may be called from any thread of any process
// that has the mutex; ownership belongs to one thread and is recursive. A
// forked child counts as a user of its own (the fork takes a use for it, or,
// with no descriptor left, shares its parent's: then the name may stay after
// the last of them, for the next user), so its copy stays usable whoever
// lets go first, and any number of threads may fork at once. The child's
// copy of an object that another thread was making or letting go of when
// the fork was made has no use, is not the child's to use, and its
// destruction lets go of nothing.
// An object of another kind under the name (a named event's, a named
// semaphore's users' object, another program's, also an empty one) is
// refused, and never written nor removed.
// PID namespaces: the mutex is used from one PID namespace at a time, that
// of the process that set it up. A newcomer of another one (a container
// sharing /dev/shm, whose thread ids may be the same: each main process is
// PID 1) is refused while some process of that namespace still uses the
// mutex: its constructor throws mutexExp code 1, "named mutex used from
// another PID namespace" (error EXDEV), and its use ends as any does (the
// last user removes the name). Once no process uses it any more (they died,
// with their namespace too), the newcomer takes it over as after any death
// and uses it from its own namespace. The locks of an object that a process
// forked into another namespace (after an unshare) inherited throw code 4
// with the same text. The C library's mutex knows its owner by thread id
// alone, so two users of different namespaces could both hold it. So that
// one newcomer at a time asks whether any user is left, a constructor
// begins its use only once another constructor's has begun (it waits for
// it, also while it is stopped). The namespace is read from /proc, else from
// a descriptor of the process (a chroot or sandbox without /proc); where
// neither tells it, the constructor fails naming both.
// An object that a build of another layout made is refused as such
// (code 1, EPROTO), and left as it is.
//
//   CProcMutex lock(true, "my.lock");   // create or open, and hold it
//   ...shared state...
//   lock.Unlock();
#ifndef KELU_SYNC_PROCMUTEX_H_
#define KELU_SYNC_PROCMUTEX_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/internal/nameuse.h"
#include "sync/internal/pidns.h"
#include "sync/posix_sync.h"
#include "sync/shmem.h"

namespace Kelu {

class CProcMutex {
 public:
  // Opens the named mutex, or creates and initialises it when the name does
  // not exist; holds it once for the calling thread when lockNow. Throws
  // mutexExp code 1 (a failure of the shared memory, wrapped, or of the
  // set-up) or code 4 (the initial lock).
  CProcMutex(bool lockNow, const char* name) KL_THROWS(mutexExp);
  // A wide name without an exact system form is refused by the shared
  // memory (wrapped as code 1), so no other mutex is opened in its place.
  CProcMutex(bool lockNow, const wchar_t* name) KL_THROWS(mutexExp);
  // Opens the named mutex that some process uses; never creates, never
  // locks. Throws mutexExp code 1.
  explicit CProcMutex(const char* name) KL_THROWS(mutexExp);
  explicit CProcMutex(const wchar_t* name) KL_THROWS(mutexExp);
  // Lets go of the mutex; the last process to let go of it removes the name
  // and destroys it (mutexExp code 3 when that fails, except while another
  // exception propagates). Levels still held through this object are let go
  // of first (see above). Never waits for another process. The shared
  // memory's failure to let go is mutexExp code 3 too.
  ~CProcMutex() KL_THROWS(mutexExp);

  CProcMutex(const CProcMutex&) = delete;
  CProcMutex& operator=(const CProcMutex&) = delete;

  // As CMutex: Lock blocks (true); TryLock and TimedLock(0) never wait;
  // TimedLock(0xFFFFFFFF) is Lock; false on time-out. TimedLock(ms) waits
  // until a deadline on the wall clock, so a step of the clock meanwhile
  // stretches or cuts the wait. A mutex whose holder died holding it is made
  // consistent and taken (see TakeOwnerDied) once the dead holder's process
  // has ended (see above). Throws mutexExp code 4.
  bool Lock() KL_THROWS(mutexExp);
  bool TryLock() KL_THROWS(mutexExp);
  bool TimedLock(uint32_t ms) KL_THROWS(mutexExp);
  bool TimedLock(const struct timespec& deadline) KL_THROWS(mutexExp);
  // Releases one level. Throws mutexExp code 5.
  void Unlock() KL_THROWS(mutexExp);

  // The shared POSIX mutex.
  pthread_mutex_t* GetHandle() const KL_NOTHROW {
    return static_cast<pthread_mutex_t*>(_shm.GetAddress());
  }
  // Whether this object created the mutex (initialised it).
  bool IsCreator() const KL_NOTHROW { return _creator; }
  // Whether a lock through this object has, since the last call, taken the
  // mutex over from a holder that died holding it, or whose object went
  // while it held it, so what the mutex guards may be half-changed; clears
  // the record. Ask while holding the mutex.
  bool TakeOwnerDied() KL_NOTHROW {
    return __atomic_exchange_n(&_ownerDied, 0u, __ATOMIC_RELAXED) != 0;
  }

 private:
  class UseFailure;
  struct Block;
  Block* __Block() const KL_NOTHROW;
  // The creator's set-up, or the wait for the creator's, and the check of
  // the PID namespace; failure throws what a mutex not ready or refused
  // throws. A failure leaves an object this use did not make as it found it.
  void __Setup(bool lockNow, const UseFailure& failure) KL_THROWS(mutexExp);
  // Whether the mutex is used from mine: it is, or it was used from another
  // one, and no process uses it any more (this use, begun alone, takes it
  // over).
  bool __TakePidNamespace(const PidNamespace& mine) KL_NOTHROW;
  // When no other use is left: removes the name, then marks the block gone
  // and, with destroy, destroys the mutex (0, or the error of the
  // destruction).
  int __Retire(bool destroy) KL_NOTHROW;
  // Lets go of the levels held through this object as it goes: its own
  // thread's, or, where another thread of the process holds them, keeps the
  // view mapped for that thread (true: then the mutex is not destroyed).
  bool __LetGoOfLevels() KL_NOTHROW;
  // After a lock took one more level (the word named before before it):
  // counts it in the present hold, first noting a new hold and its holder,
  // and takes the mark of a mutex left held off (TakeOwnerDied).
  void __Taken(pid_t before) KL_NOTHROW;
  [[noreturn]] static void __ThrowWrapped(const char* what, const stringEx& shownName,
                                          const shmemExp& inner) KL_THROWS(mutexExp);
  // A lock call's failure: EOWNERDEAD is mended and the holder's death
  // marked (true); anything else throws.
  bool __LockFailed(const char* where, int err) KL_THROWS(mutexExp);
  // After a lock took the mutex (the word named before before it): where
  // it took it afresh while a holder's death is marked, waits, holding it,
  // until the dead holder's process has ended (until deadline, null: none;
  // or only looks), then takes the mark off and records the death to tell
  // (TakeOwnerDied). While that process is still ending, gives the mutex
  // back (false); so does a cancellation of the wait, as it unwinds.
  enum DeadHolder { kAwaitDeadHolder, kLookAtDeadHolder };
  bool __PassDeadHolder(pid_t before, DeadHolder deadHolder,
                        const struct timespec* deadline) KL_CANCELS;
  // Lets go of the one level just taken, as Unlock does.
  void __GiveBack() KL_NOTHROW;
  [[noreturn]] static void __ThrowUnlockFailure(int err) KL_THROWS(mutexExp);
  // The count of lockers that may sleep in the mutex.
  uint32_t* __Sleepers() const KL_NOTHROW;
  // Throws mutexExp code 4 under where's name when mine is not the
  // namespace the mutex is used from.
  void __RequirePidNamespace(const PidNamespace& mine, const char* where) KL_THROWS(mutexExp);
  // Before a lock in a process forked since this object last looked: the
  // namespace check (code 4).
  void __CheckForked(const char* where) KL_THROWS(mutexExp);

  // This process's use of the mutex, which keeps the name while it lasts.
  sync_internal::CNameUse _use;
  CShMem _shm;
  bool _creator;
  // Set by a lock that took the mutex over from a dead holder (atomic).
  uint32_t _ownerDied;
  // The levels held through this object, and the hold they were taken in
  // (Block): changed only by their holder, while it holds the mutex
  // (atomic, read by the destructor).
  uint32_t _held;
  uint64_t _hold;
  // The forks down the line of the process that last checked its PID
  // namespace against the mutex's (atomic).
  uint64_t _forks;
};

}  // namespace Kelu

#endif  // KELU_SYNC_PROCMUTEX_H_
