// CProcEvent: a manual-reset event that processes share by name. Its state
// and the count of its raises live in a named shared-memory object (CShMem);
// the mutex that guards them is the named mutex of the event's name followed
// by ".lock" (CProcMutex). Waiters sleep on the count (a futex word), so the
// event keeps nothing of any one waiter: a process that dies waiting, or
// holding the mutex, leaves it working for the others. The process whose
// construction creates the event sets it up and, when destroyed, removes
// both names; every other process uses what it finds (and sets it up when
// its creator died before it had). The rules of every operation are those of
// CEvent, across processes: Raise in one process wakes the waiters of all of
// them, and a wait returns true only for a Raise.
// Thread-safety: every operation may be called from any thread of any process
// that has the event. The creator must outlive the other processes' use.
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
  // The creator marks the event gone and removes the names; never waits for
  // another process.
  ~CProcEvent() KL_THROWS(eventExp);

  CProcEvent(const CProcEvent&) = delete;
  CProcEvent& operator=(const CProcEvent&) = delete;

  // Raises the event and wakes every waiter of every process. Throws eventExp
  // code 7 (the event stays raised).
  void Raise() KL_THROWS(eventExp);
  // Clears the raised state.
  void Reset() KL_THROWS(eventExp);

  // Whether the event is raised; never waits, never touches the outer lock.
  bool TryWait() KL_THROWS(eventExp);
  bool TryWait(CProcMutex& outer) KL_THROWS(mutexExp, eventExp);
  // Waits without limit until a Raise; true. The outer forms give up one
  // level of outer while they sleep and hold it again when they return
  // (a failed wait returns with that level given up). Throws eventExp code 4.
  bool Wait() KL_THROWS(eventExp);
  bool Wait(CProcMutex& outer) KL_THROWS(mutexExp, eventExp);
  // Waits at most ms milliseconds: 0 only tests, 0xFFFFFFFF is Wait. False
  // on time-out. Throws eventExp code 4.
  bool TimedWait(uint32_t ms) KL_THROWS(eventExp);
  bool TimedWait(CProcMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp);
  // Waits until an absolute deadline on the real-time clock. Throws eventExp
  // code 4.
  bool TimedWait(const struct timespec& deadline) KL_THROWS(eventExp);
  bool TimedWait(CProcMutex& outer, const struct timespec& deadline)
      KL_THROWS(mutexExp, eventExp);

  // Whether this object created the event (and removes it).
  bool IsCreator() const KL_NOTHROW { return _shm.IsCreator(); }

 private:
  struct Block;
  Block* __Block() const KL_NOTHROW;
  // The companion mutex's name; for an object that did not create the
  // event, only once the event is ready (set up with initialState when its
  // creator died before it had).
  stringEx __CompanionName(const char* name, bool initialState) KL_THROWS(eventExp);
  wstringEx __CompanionName(const wchar_t* name, bool initialState) KL_THROWS(eventExp);
  // Sets the block up with initialState unless it is ready.
  void __Setup(bool initialState) KL_THROWS(eventExp);
  struct Limit;
  template <class Outer>
  bool __Wait(Outer& outer, const Limit& limit);
  [[noreturn]] static void __ThrowWrapped(const char* what, const stringEx& shownName,
                                          const klExp& inner) KL_THROWS(eventExp);

  CShMem _shm;
  CProcMutex _lock;
};

}  // namespace Kelu

#endif  // KELU_SYNC_PROCEVENT_H_
