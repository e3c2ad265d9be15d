// CProcEvent: a manual-reset event that processes share by name. Its state
// and the count of its raises live in a named shared-memory object (CShMem);
// the mutex that guards them is the named mutex of the event's name followed
// by ".lock" (CProcMutex). Waiters sleep on the count (a futex word), so the
// event keeps nothing of any one waiter: a process that dies waiting, raising
// or holding the mutex leaves it working for the others. The process whose
// construction creates the event sets it up (the next process does when its
// creator died before it had); every other process uses what it finds. Its
// objects, the mutex's among them, are made as the named mutex's are: with
// their space before their names (a full /dev/shm fails the constructor with
// code 1, ENOSPC, and leaves no name), open only to the users who may write
// them, and a constructor waits for another process that makes or lets go of
// the event for as long as that one takes, also while it is stopped (Ctrl-Z,
// a debugger), and goes on once it is continued or dies; the operations wait
// for no making or letting go. The names, the mutex among them, live as long
// as some process has the event, whoever made them: the last to let go of it
// removes both. The rules of every operation are those of CEvent, across
// processes: Raise in one process wakes the waiters of all of them, and a
// wait returns true only for a Raise.
// Cancellation: the waits, and every operation's wait for the event's mutex
// while another thread or process holds it, are cancellation points, and so
// is a constructor's wait for another process that makes or lets go of the
// event (held off by the caller, it waits in the system's queue); a
// cancellation held off while a constructor made or opened the event acts
// as the constructor ends, which then lets go of it as after a failure.
// Thread-safety: every operation may be called from any thread of any process
// that has the event. A forked child counts as a user of its own (the fork
// takes a use for it, or, with no descriptor left, shares its parent's: then
// the names may stay after the last of them, for the next user), so its copy
// stays usable whoever lets go first, and any number of threads may fork at
// once. The child's copy of an object that another thread was making or
// letting go of when the fork was made has no use, is not the child's to
// use, and its destruction lets go of nothing. An object of another kind
// under the name (a named mutex's, a named semaphore's users' object,
// another program's, also an empty one) is refused, and never written nor
// removed.
// PID namespaces: as its mutex (procmutex.h), the event is used from one PID
// namespace at a time; a newcomer of another is refused while a process of
// that one still has the event (eventExp code 1 from the constructor, the
// operation's own code from an object a child forked into another namespace
// inherited, wrapping the mutex's "named mutex used from another PID
// namespace"), and takes it over once none has. An event of another layout
// (another build's) is refused, code 1, and left as it is.
//
//   CProcEvent ready(false, "job.ready");   // create or open
//   worker process:  CProcEvent ready("job.ready"); ...; ready.Raise();
//   owner:           if (!ready.TimedWait(500)) { ...time-out... }
#ifndef KELU_SYNC_PROCEVENT_H_
#define KELU_SYNC_PROCEVENT_H_

#include <stdint.h>
#include <time.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/internal/nameuse.h"
#include "sync/procmutex.h"
#include "sync/shmem.h"

namespace Kelu {

class CProcEvent {
 public:
  // Opens the named event, or creates it raised when initialState (and not
  // raised otherwise) when the name does not exist; an existing event keeps
  // its state. Throws eventExp code 1, wrapping the failure inside.
  CProcEvent(bool initialState, const char* name) KL_THROWS(eventExp);
  CProcEvent(bool initialState, const wchar_t* name) KL_THROWS(eventExp);
  // Opens an existing named event. Throws eventExp code 1.
  explicit CProcEvent(const char* name) KL_THROWS(eventExp);
  explicit CProcEvent(const wchar_t* name) KL_THROWS(eventExp);
  // Lets go of the event; the last process to let go removes the names.
  // Never waits for another process. Throws eventExp code 3 when the shared
  // memory or the mutex fails to let go (not while another exception
  // propagates).
  ~CProcEvent() KL_THROWS(eventExp);

  CProcEvent(const CProcEvent&) = delete;
  CProcEvent& operator=(const CProcEvent&) = delete;

  // A failure of the event's mutex is the operation's own: eventExp with the
  // operation's code, whose message ends with "@ " and the mutex's. An outer
  // mutex's failure passes as mutexExp.
  //
  // Raises the event and wakes every waiter of every process. Throws eventExp
  // code 7 (the event stays raised).
  void Raise() KL_THROWS(eventExp);
  // Clears the raised state. Throws eventExp code 7.
  void Reset() KL_THROWS(eventExp);

  // Whether the event is raised; never waits, never touches the outer lock.
  // Throws eventExp code 4.
  bool TryWait() KL_THROWS(eventExp);
  bool TryWait(CProcMutex& outer) KL_THROWS(mutexExp, eventExp);
  // Waits without limit until a Raise; true. The outer forms give up one
  // level of outer while they sleep and hold it again when they return
  // (a failed wait returns with that level given up). Throws eventExp code 4.
  bool Wait() KL_THROWS(eventExp);
  bool Wait(CProcMutex& outer) KL_THROWS(mutexExp, eventExp);
  // Waits until ms milliseconds from now: 0 only tests, 0xFFFFFFFF is Wait.
  // False on time-out. The end is a deadline on the wall clock, so a step of
  // the clock meanwhile stretches or cuts the wait. Another process stopped
  // inside a Raise, Reset or wait holds it no longer than its deadline.
  // Throws eventExp code 4.
  bool TimedWait(uint32_t ms) KL_THROWS(eventExp);
  bool TimedWait(CProcMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp);
  // Waits until an absolute deadline on the real-time clock. Throws eventExp
  // code 4.
  bool TimedWait(const struct timespec& deadline) KL_THROWS(eventExp);
  bool TimedWait(CProcMutex& outer, const struct timespec& deadline)
      KL_THROWS(mutexExp, eventExp);

  // Whether this object created the event: set it up, with its initialState.
  bool IsCreator() const KL_NOTHROW { return _creator; }

 private:
  struct Block;
  Block* __Block() const KL_NOTHROW;
  // Takes the mutex's life over and sets the block up with initialState
  // unless it is ready (waiting for a set-up under way).
  void __Setup(bool initialState) KL_THROWS(eventExp);
  struct Limit;
  template <class Outer>
  bool __Wait(Outer& outer, const Limit& limit);
  [[noreturn]] static void __ThrowWrapped(const char* what, const stringEx& shownName,
                                          const klExp& inner) KL_THROWS(eventExp);

  // This process's use of the event, which keeps the names while it lasts.
  sync_internal::CNameUse _use;
  CShMem _shm;
  CProcMutex _lock;
  bool _creator;
};

}  // namespace Kelu

#endif  // KELU_SYNC_PROCEVENT_H_
