// TThread, the abstract thread class: a subclass supplies the body (Run) and
// may react to its failure, its end and its cancellation. The object owns one
// system thread at a time: created suspended (waiting at a start semaphore),
// started, observed by any number of waiting threads and released by
// whichever party needs the run last. Every run enters through one start
// routine, which runs the body, records the exit code, wakes the waiters and
// clears the thread's per-thread caches. Also here: thread control
// (cooperative suspension and stop requests, cancellation, priorities on the
// library's seven-level scale, scheduling policies, processor masks), the same
// controls for the calling thread, and ExitThread.
//
// States: 0 none, 1 created or suspended, 2 running, 3 stop requested,
// 4 ended, 5 killed or cancelled. Failures are threadExp: 1 creating the
// system thread, 2 already created, 3 not allowed in this state, 4 no run,
// 8 cancelling or auto-destroying, 10/12/13/15 scheduling.
//
// A run whose thread is cancelled from outside the object (pthread_cancel
// of GetId(), waiting at its start or in the body), or whose body calls
// pthread_exit itself (to the library the same unwinding), ends as killed
// once the body has unwound: state 5, exit code -1 (the system's
// PTHREAD_CANCELED), waiters woken, the record released by the last of
// them, an auto-delete object deleted. No hook runs: BeforeKill and
// AfterKill belong to Kill, AfterRun to a body that returned or whose
// failure was handled, OnRunException to a failure it may handle (the body
// sees its unwinding through its own guards). A request that acts only once
// the body has ended (in AfterRun, or held off in a hook) leaves the run
// ended (4). A Kill or destructor that meets the body still unwinding makes
// the end its own, as for a body it cancels itself.
//
// Thread-safety: every member may be called from any thread; each takes the
// object's lock (never while a waiter sleeps or the body runs), except
// IsTerminated, GetState and GetExitCode (plain reads) and TestStopRequest
// (the body's own poll). An auto-delete object deletes itself when its run
// ends or is killed: its owner must not touch it after Start.
//
//   class CWorker : public TThread {
//     int32_t Run() override { while (!TestStopRequest()) { ...work... } return 0; }
//   };
//   CWorker worker;        // created, waiting at its start
//   worker.Start();
//   worker.TryStop();      // false: a stop was requested
//   worker.Wait();
#ifndef KELU_THREAD_THREAD_H_
#define KELU_THREAD_THREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/event.h"
#include "sync/fastlock.h"
#include "sync/sem.h"
#include "thread/cpumask.h"
#include "time/time.h"

namespace Kelu {

class TThread;

// Priority levels, shared with the process priority classes.
enum : int32_t {
  THREAD_PRIORITY_IDLE = 0,
  THREAD_PRIORITY_LOW = 1,
  THREAD_PRIORITY_BELOW_NORMAL = 2,
  THREAD_PRIORITY_NORMAL = 3,
  THREAD_PRIORITY_ABOVE_NORMAL = 4,
  THREAD_PRIORITY_HIGH = 5,
  THREAD_PRIORITY_REALTIME = 6,
};

// The record of one run: the system thread's handle, the start semaphore that
// holds the new thread until it is started, and the finished event waiters
// sleep on. The object and its system thread each hold a reference; the
// thread's own road (up to its last instruction) uses only the record, so a
// killed or destroyed object never leaves it a dangling pointer.
class CThread_Imp {
 public:
  // Creates the detached system thread of thread's record (stack size 0: the
  // platform's), with a guard page below its stack. Throws threadExp 1.
  static void Create(TThread* thread, size_t stackSize) KL_THROWS(threadExp);

  // Reads handle's policy and maps its priority to a level (a policy without
  // a range of priorities reads as 3). Throws threadExp 12, 10.
  static void _GetThreadShcdParam(pthread_t handle, int32_t& policy, int32_t& level)
      KL_THROWS(threadExp);
  // Maps level into policy's priority range (6: the top, else min + level x
  // step) and applies both. Throws threadExp 15, 13.
  static void _SetThreadShcdParam(pthread_t handle, const int32_t& policy, const int32_t& level)
      KL_THROWS(threadExp);
  // With apply, completes mask against the processors of the process: an
  // empty mask becomes all of them, any other loses the absent ones; the
  // thread's affinity itself is not changed.
  static void _SetCpuAffinity(pthread_t handle, CCpuMask& mask, bool apply) KL_THROWS(threadExp);

 private:
  friend class TThread;

  // Where a run stands, decided by exchange between the object and its thread.
  enum Phase : int32_t { kWaiting, kRunning, kFinishing, kKilled };

  explicit CThread_Imp(TThread* owner) KL_THROWS(semExp, eventExp);
  ~CThread_Imp() KL_NOTHROW;
  void AddRef() KL_NOTHROW { refs_.fetch_add(1); }
  void Release() KL_NOTHROW;
  static void* ThreadEntry(void* record);
  // Ends the run on the object, when it is still in phase from: AfterRun
  // (state 4 only), the caches, the exit code and state, the waiters or the
  // release; false when the run was killed first and is no longer its.
  static bool FinishRun(CThread_Imp* imp, int32_t from, int32_t state, int32_t exitCode);

  pthread_t handle_;
  TThread* owner_;
  CSem start_;
  bool started_;  // The start semaphore was posted; under the owner's lock.
  CEvent finished_;
  CSem gone_;  // Posted when the thread no longer runs the owner's code.
  std::atomic<int32_t> refs_;
  std::atomic<int32_t> phase_;
};

class TThread {
 public:
  // Creates the run (Create(autoDelete, stackSize)) and applies the priority
  // level (SetPriority(level)). Throws threadExp.
  explicit TThread(bool autoDelete = false, size_t stackSize = 0,
                   int32_t level = THREAD_PRIORITY_NORMAL) KL_THROWS(threadExp);
  // A run still created, running or asked to stop is ended first (its hooks
  // are not called): a thread waiting at its start ends without the body, a
  // begun body is cancelled; waiters are woken, and the destructor returns
  // once a cancelled body has unwound (a cancellation of the destroying
  // thread waits until then). Throws threadExp 8, except while another
  // exception propagates; declared open so that subclasses may hold members
  // whose destructors declare other classes.
  virtual ~TThread() noexcept(false);

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // -- Running -----------------------------------------------------------------

  // Creates a new suspended run; stack size 0 means the module default
  // (SetDefaultThreadStackSize). Waits first for the waiters of an ended run
  // to leave. Throws threadExp 2 (a run exists) or 1.
  void Create(bool autoDelete, size_t stackSize) KL_THROWS(threadExp);
  // Starts a created thread or resumes a suspended one; nothing when running.
  // Throws threadExp 3 in states 0, 3, 4, 5.
  void Resume() KL_THROWS(threadExp);
  void Start() KL_THROWS(threadExp) { Resume(); }
  // Asks the body to end (starting or resuming it first): false when asked,
  // true when nothing runs. Wait then for the end. Throws threadExp 3.
  virtual bool TryStop();
  // Waits until ms milliseconds from now (0: do not wait, 0xFFFFFFFF: no
  // limit) for the run to end; true when it has (or nothing runs). The end is
  // a deadline on the wall clock, so a step of the clock meanwhile stretches
  // or cuts the wait. A failure of the finished event passes.
  bool TimedWait(uint32_t ms);
  bool Wait() { return TimedWait(0xFFFFFFFF); }
  // True in states 0, 4 and 5.
  bool IsTerminated() const KL_NOTHROW;
  // The state 0-5 and the exit code (the body's result, 0 after a handled
  // failure or ExitThread, AfterKill's result after Kill, -1 after a
  // cancellation from outside the object).
  int32_t GetState() const KL_NOTHROW { return state_.load(); }
  int32_t GetExitCode() const KL_NOTHROW { return exitCode_.load(); }

  // -- Control -------------------------------------------------------------------

  // Running: asks the body to pause at its next TestStopRequest; created or
  // suspended: nothing. Throws threadExp 3 in other states.
  void Suspend() KL_THROWS(threadExp);
  // Called by the body on its own thread: pauses while a suspension is
  // pending (then false), else true when a stop was requested. A cancellation
  // point. A failing semaphore wait passes.
  bool TestStopRequest();
  // Kills a created, running or stop-requested run: BeforeKill, the end of
  // the thread (one waiting at its start ends without the body, a begun body
  // is cancelled), waiters woken, state 5, exit code AfterKill(exitCode); it
  // returns once a cancelled body has unwound (the body must reach a
  // cancellation point: a wait, a sleep, TestStopRequest, any wait of the
  // library for outside input or for another holder; a log record waiting
  // for a destination that takes no bytes is none, and the body ends at its
  // next point after the record). Deletes an
  // auto-delete object. A cancellation of the calling thread (the hooks' own
  // included) waits until the kill is done and acts as Kill returns. Nothing
  // in states 0, 4, 5. Throws threadExp 8.
  // Requires: on an auto-delete object, not called from its own body.
  void Kill(int32_t exitCode) KL_THROWS(threadExp);
  // Applies level 0-6 under the thread's policy. Throws threadExp 3 outside
  // states 1-3; 10, 12, 13, 15.
  void SetPriority(int32_t level) KL_THROWS(threadExp);
  // The thread's level. Throws threadExp 4 (no run), 10, 12.
  int32_t GetPriority() KL_THROWS(threadExp);
  // The thread's policy; SCHED_OTHER when it cannot be read. Throws threadExp 4.
  int32_t GetSchdPolicy() KL_THROWS(threadExp);
  // Changes the policy, keeping the level; false when that fails, and for
  // -1000 without trying. Throws threadExp 4.
  bool SetSchdPolicy(int32_t policy) KL_THROWS(threadExp);
  // See CThread_Imp::_SetCpuAffinity. Throws threadExp 4.
  void SetCpuAffinity(CCpuMask& mask, bool apply) KL_THROWS(threadExp);
  // The system thread's handle. Throws threadExp 4.
  pthread_t GetId() KL_THROWS(threadExp);
  pthread_t ToSysHandle() KL_THROWS(threadExp);

  // Controls other platforms have; here they answer fixed values (after the
  // threadExp 4 test): SetIdealCpu 0, HasPendingIo 2, ShouldBoostPriority 1,
  // GetTimes as GetCurrentThreadTimes; SetPriorityBoost does nothing.
  int32_t SetIdealCpu(uint32_t cpu) KL_THROWS(threadExp);
  void SetPriorityBoost(bool enable) KL_THROWS(threadExp);
  int32_t HasPendingIo() KL_THROWS(threadExp);
  int32_t ShouldBoostPriority() KL_THROWS(threadExp);
  void GetTimes(CTime* creation, CTimeSpan* kernel, CTimeSpan* user) KL_THROWS(threadExp);

 protected:
  // The body, on the new thread; its result is the exit code. May throw.
  virtual int32_t Run() = 0;
  // The hooks below let nothing out: each runs with the cancellation of its
  // thread held off, and a request made inside (a cancellation point reached
  // there) acts once the hook returns.
  //
  // A failure escaped Run (called inside the handler): true when handled
  // (exit code 0); false passes it to the thread exception hook, or ends the
  // process without one.
  virtual bool OnRunException() KL_NOTHROW { return false; }
  // After Run returned or its failure was handled.
  virtual void AfterRun() KL_NOTHROW {}
  // Before Kill cancels the thread, and after: the result is the exit code.
  // Both run on the killing thread.
  virtual void BeforeKill(int32_t) KL_NOTHROW {}
  virtual int32_t AfterKill(int32_t exitCode) KL_NOTHROW { return exitCode; }

  // Releases the run's record, if any, and clears the request flag.
  // Requires: the object's lock.
  void _ReleaseImp() KL_NOTHROW;

 private:
  friend class CThread_Imp;

  [[noreturn]] void __ThrowNoRun(const char* where) const KL_THROWS(threadExp);
  // Kill with the calling thread's cancellation held off throughout.
  void __Kill(int32_t exitCode) KL_THROWS(threadExp);
  // Marks the live run killed and cancels its thread; the record to wait on
  // when the cancelled body may still run code, else null; false when the
  // run is finishing on its own (try again shortly). Requires: the lock, a
  // live state.
  bool __Cancel(bool callHooks, int32_t exitCode, CThread_Imp** waitFor) KL_THROWS(threadExp);

  CThread_Imp* imp_;  // Exists from Create until the run is released.
  std::atomic<int32_t> state_;
  std::atomic<int32_t> exitCode_;
  std::atomic<int32_t> request_;  // 0 none, -1 suspension pending, 1 stop requested.
  std::atomic<int32_t> autoDelete_;
  CFastLock lock_;  // Guards every field; taken without spinning.
  int32_t waiters_;  // Threads inside TimedWait.
  CSem* suspendSem_;  // Made by the first Suspend.
};

// Ends the calling thread at once. A TThread body that calls it still ends
// its run (exit code 0, AfterRun, state 4, waiters woken; a body that calls
// pthread_exit instead ends as cancelled). It unwinds the thread by force,
// so it declares no exception list; catch (...) blocks on the way must
// rethrow abi::__forced_unwind.
[[noreturn]] void ExitThread();

// The calling thread's controls (no object, no lock).
// Applies level 0-6 under the thread's policy. Throws threadExp 10, 12, 13, 15.
void SetCurrentThreadPriority(int32_t level) KL_THROWS(threadExp);
// The thread's level. Throws threadExp 10, 12.
int32_t GetCurrentThreadPriority() KL_THROWS(threadExp);
// Changes the policy, keeping the level; false on any failure.
bool SetCurrentThreadSchdPolicy(int32_t policy) KL_NOTHROW;
// The policy; SCHED_OTHER when it cannot be read.
int32_t GetCurrentThreadSchdPolicy() KL_NOTHROW;
// See CThread_Imp::_SetCpuAffinity.
void SetCurrentThreadCpuAffinity(CCpuMask& mask, bool apply) KL_THROWS(threadExp);

// The level a priority name begins with, ignoring the case of ASCII letters
// (in every locale) and leading blanks:
// "idle" 0, "low" 1, "below" 2, "above" 4, "high" 5, "realtime" 6, else 3.
//   PriorityLevelFromName("  High")  // 5
int32_t PriorityLevelFromName(const stringEx& text) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_THREAD_THREAD_H_
