#include "thread/thread.h"

#include <cxxabi.h>
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>

#include <exception>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"
#include "thread/internal/links.h"
#include "thread/internal/unwound.h"
#include "thread/posix_thread.h"
#include "thread/threadutil.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// Set by ExitThread: the forced unwinding that follows ends a run, not a kill.
thread_local bool exitingThread = false;

// The exit code of a run cancelled from outside its object: the system's
// own result of a cancelled thread (PTHREAD_CANCELED) as a number.
const int32_t kCancelledExitCode = -1;

const ErrPhrase kAttrInitPhrases[] = {
    {ENOMEM, "insufficient memory"},
    {EBUSY, "already initialized"},
};
const ErrPhrase kAttrPhrases[] = {
    {EINVAL, "invalid attr obj"},
};
const ErrPhrase kCreatePhrases[] = {
    {EINVAL, "invalid attr obj"},
    {EAGAIN, "not enough system resource, or process limit has been exceeded"},
    {EPERM, "permission denied"},
};
const ErrPhrase kCancelPhrases[] = {
    {ESRCH, "invalid thread id"},
};
const ErrPhrase kGetSchedPhrases[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
};
const ErrPhrase kRangePhrases[] = {
    {EINVAL, "invalid scheduling policy"},
};
const ErrPhrase kSetSchedPhrases[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
    {EPERM, "permission denied or modify one of the parameters is not allowed"},
    {EINVAL, "invalid scheduling policy"},
    {ENOTSUP, "unsupport scheduling policy or parameters"},
};

bool IsLive(int32_t state) { return state >= 1 && state <= 3; }

[[noreturn]] void ThrowState(const char* where, int32_t state) {
  throw threadExp(CErrMsg(where, stringEx("invalid state : ") + CErrMsg::Number(state)).OneLine(),
                  3);
}

template <size_t N>
[[noreturn]] void ThrowSysError(int code, const char* where, const char* what, int err,
                                const ErrPhrase (&phrases)[N]) {
  throw threadExp(CErrMsg(where, what).SysError(err, phrases).Text(), code);
}

[[noreturn]] void ThrowCancelFailure(int err) {
  ThrowSysError(8, "CThread_Imp::Kill", "failed kill the thread", err, kCancelPhrases);
}

// The priority range of policy; false (errno set) when the system has none.
bool PriorityRange(int policy, int* min, int* max) {
  *min = PosixSchedGetPriorityMin(policy);
  *max = PosixSchedGetPriorityMax(policy);
  return *min != -1 && *max != -1;
}

bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

[[noreturn]] void ThrowRangeFailure(int code, const char* where, int policy, int err) {
  throw threadExp(CErrMsg(where, "failed retrive sched's pri range")
                      .Field("sched type", policy)
                      .SysError(err, kRangePhrases)
                      .Text(),
                  code);
}

// Ends the process after a failure of the start routine's own work.
[[noreturn]] void AbortOnFinishFailure(const stringEx& inner) {
  thread_internal::LogThreadFatal(stringEx("error occured while doing clear\n@ ") + inner);
  AbortProcess(true);
}

}  // namespace

// -----------------------------------------------------------------------------
// The run's record
// -----------------------------------------------------------------------------

CThread_Imp::CThread_Imp(TThread* owner) KL_THROWS(semExp, eventExp)
    : handle_(),
      owner_(owner),
      start_(0, 1),
      started_(false),
      finished_(false),
      gone_(0, 1),
      refs_(1),
      phase_(kWaiting) {}

CThread_Imp::~CThread_Imp() KL_NOTHROW {}

void CThread_Imp::Release() KL_NOTHROW {
  if (refs_.fetch_sub(1) == 1) delete this;
}

void CThread_Imp::Create(TThread* thread, size_t stackSize) KL_THROWS(threadExp) {
  static const char kWhere[] = "CThread_Imp::Create";
  CThread_Imp* imp = thread->imp_;
  pthread_attr_t attr;
  int err = PosixThreadAttrInit(&attr);
  if (err != 0) ThrowSysError(1, kWhere, "failed create thread attribute obj", err, kAttrInitPhrases);
  const char* failed = nullptr;
  const ErrPhrase* phrases = kAttrPhrases;
  size_t phraseCount = 1;
  err = PosixThreadAttrSetDetachState(&attr, PTHREAD_CREATE_DETACHED);
  if (err != 0) {
    failed = "failed set detach attribute";
  } else {
    // A guard page below the stack makes an overflow fault at once.
    const long page = sysconf(_SC_PAGESIZE);
    err = PosixThreadAttrSetGuardSize(&attr, page > 0 ? static_cast<size_t>(page) : 4096);
    if (err != 0) failed = "failed set guard area attribute";
  }
  if (failed == nullptr && stackSize != 0) {
    err = PosixThreadAttrSetStackSize(&attr, stackSize);
    if (err != 0) failed = "failed set stack size attribute";
  }
  if (failed == nullptr) {
    imp->refs_.fetch_add(1);  // The thread's share.
    err = PosixThreadCreate(&imp->handle_, &attr, ThreadEntry, imp);
    if (err != 0) {
      imp->refs_.fetch_sub(1);
      failed = "failed create thread";
      phrases = kCreatePhrases;
      phraseCount = sizeof kCreatePhrases / sizeof kCreatePhrases[0];
    }
  }
  if (failed != nullptr) {
    PosixThreadAttrDestroy(&attr);
    throw threadExp(CErrMsg(kWhere, failed).SysError(err, phrases, phraseCount).Text(), 1);
  }
  err = PosixThreadAttrDestroy(&attr);
  if (err != 0) {
    // The thread waits at its start: let through as killed, it ends without
    // running the body and drops its share of the record.
    imp->phase_.store(kKilled);
    imp->start_.V(1);
    ThrowSysError(1, kWhere, "failed destory attribute object", err, kAttrPhrases);
  }
}

KL_CATCHES_FORCED_UNWIND void* CThread_Imp::ThreadEntry(void* record) {
  CThread_Imp* imp = static_cast<CThread_Imp*>(record);
  if (imp == nullptr || imp->owner_ == nullptr) {
    thread_internal::LogThreadFatal(stringEx("invalid thread handle, program aborted"));
    AbortProcess(true);
  }
  // Runs last on every way out, the unwinding of a cancellation included.
  // The caches are cleared here when the run did not end through FinishRun
  // (a body cancelled by Kill or the destructor); the thread never started
  // has nothing to clear.
  struct ThreadEnd {
    CThread_Imp* imp;
    bool clearCaches;
    bool unwinding;
    thread_internal::CUnwoundStack stack;
    ~ThreadEnd() {
      {
        // With cancellation off nothing here can unwind by force.
        CNoCancelGuard noCancel;
        if (clearCaches) thread_internal::ClearThreadCaches();
        try {
          imp->gone_.V(1);
        } catch (...) {
        }
        imp->Release();
      }
      // The C library ends the thread in the part of the stack this frame
      // held, which the unwinding leaves marked.
      if (unwinding) stack.Clear();
    }
  } end{imp, false, true, {}};
  end.stack.Note();

  try {
    imp->start_.P();
  } catch (abi::__forced_unwind&) {
    // Cancelled before it began, from outside the object: the run ends as
    // cancelled (unless a kill let it through meanwhile).
    end.stack.Clear();
    FinishRun(imp, kWaiting, 5, kCancelledExitCode);
    throw;
  }
  int32_t phase = kWaiting;
  if (!imp->phase_.compare_exchange_strong(phase, kRunning)) {
    end.unwinding = false;
    return nullptr;  // Killed first.
  }
  end.clearCaches = true;
  TThread* thread = imp->owner_;
  const bool autoDelete = thread->autoDelete_.load() != 0;
  int32_t exitCode = 0;
  try {
    exitCode = thread->Run();
  } catch (abi::__forced_unwind&) {
    end.stack.Clear();
    // ExitThread ends the run; any other unwinding by force (a cancellation
    // from outside the object, the body's own pthread_exit) ends it as
    // cancelled. After Kill or the destructor the run is theirs: the object
    // is left alone.
    const bool finished = exitingThread ? FinishRun(imp, kRunning, 4, 0)
                                        : FinishRun(imp, kRunning, 5, kCancelledExitCode);
    if (finished) end.clearCaches = false;
    throw;
  } catch (...) {
    // The hooks let nothing out, and no unwinding can start inside this
    // handler (the C++ library cannot put it on top of the exception being
    // handled): they run with cancellation held off, and a request made
    // there acts once the handler is left.
    CNoCancelGuard noCancel;
    if (!thread->OnRunException()) {
      const ThreadExceptionHook hook = GetThreadExceptionHook();
      if (hook == nullptr) AbortProcess(true);
      try {
        hook();
      } catch (...) {
        AbortProcess(true);
      }
    }
    exitCode = 0;
  }
  if (FinishRun(imp, kRunning, 4, exitCode)) end.clearCaches = false;
  // A request made in a hook (or in AfterRun) finds the run ended: the
  // thread unwinds from here instead of returning.
  TakeUpCancellation();
  end.unwinding = false;
  return reinterpret_cast<void*>(static_cast<intptr_t>(autoDelete ? 0 : exitCode));
}

bool CThread_Imp::FinishRun(CThread_Imp* imp, int32_t from, int32_t state, int32_t exitCode) {
  // The end of a run is not interrupted by a late cancellation.
  CNoCancelGuard noCancel;
  int32_t phase = from;
  if (!imp->phase_.compare_exchange_strong(phase, kFinishing)) return false;  // Killed: not ours.
  TThread* thread = imp->owner_;
  if (state == 4) thread->AfterRun();
  // Before the end is published: once a waiter returns, the thread touches
  // nothing another component may tear down (a program may end right then).
  thread_internal::ClearThreadCaches();
  try {
    CFastLockGuard guard(thread->lock_);
    thread->exitCode_.exchange(exitCode);
    thread->state_.exchange(state);
    if (thread->autoDelete_.load() != 0) {
      if (thread->waiters_ != 0) imp->finished_.Raise();
      guard.Release();
      delete thread;
    } else if (thread->waiters_ != 0) {
      imp->finished_.Raise();  // The last waiter releases the record.
    } else {
      thread->_ReleaseImp();
    }
  } catch (const klExp& failure) {
    AbortOnFinishFailure(failure.message);
  } catch (...) {
    AbortOnFinishFailure(stringEx("unknown system error"));
  }
  return true;
}

void CThread_Imp::_GetThreadShcdParam(pthread_t handle, int32_t& policy, int32_t& level)
    KL_THROWS(threadExp) {
  int current;
  struct sched_param param;
  const int err = PosixThreadGetSchedParam(handle, &current, &param);
  if (err != 0) {
    ThrowSysError(12, "CThread_Imp::_GetThreadShcdParam", "failed retrive thread's sched info",
                  err, kGetSchedPhrases);
  }
  policy = current;
  int min;
  int max;
  if (!PriorityRange(current, &min, &max)) {
    if (IsRealTime(current)) {
      ThrowRangeFailure(10, "CThread_Imp::_GetThreadShcdParam", current, errno);
    }
    level = THREAD_PRIORITY_NORMAL;
    return;
  }
  if (max == min) {
    level = THREAD_PRIORITY_NORMAL;  // One priority only (SCHED_OTHER here).
    return;
  }
  const int priority = param.sched_priority;
  const int step = (max - min) / 6;
  if (priority == max) {
    level = 6;
  } else {
    level = 0;
    for (int candidate = 5; candidate >= 1; --candidate) {
      if (priority >= candidate * step) {
        level = candidate;
        break;
      }
    }
  }
}

void CThread_Imp::_SetThreadShcdParam(pthread_t handle, const int32_t& policy,
                                      const int32_t& level) KL_THROWS(threadExp) {
  int min;
  int max;
  struct sched_param param;
  if (PriorityRange(policy, &min, &max)) {
    param.sched_priority = level == 6 ? max : min + level * ((max - min) / 6);
  } else if (IsRealTime(policy)) {
    ThrowRangeFailure(15, "CThread_Imp::_SetThreadShcdParam", policy, errno);
  } else {
    param.sched_priority = 0;
  }
  const int err = PosixThreadSetSchedParam(handle, policy, &param);
  if (err != 0) {
    throw threadExp(CErrMsg("CThread_Imp::_SetThreadShcdParam", "failed set thread's sched param")
                        .Field("sched type", policy)
                        .SysError(err, kSetSchedPhrases)
                        .Text(),
                    13);
  }
}

void CThread_Imp::_SetCpuAffinity(pthread_t, CCpuMask& mask, bool apply) KL_THROWS(threadExp) {
  if (!apply) return;
  // Every process may run on all the processors present (0 to the count - 1),
  // as the process component reports them.
  CCpuMask present;
  const uint32_t count = GetCpuCount();
  for (uint32_t n = 0; n < count && n < CCpuMask::BITS; ++n) present.Set(n);
  if (mask.IsEmpty()) {
    mask = present;
  } else {
    mask &= present;
  }
}

// -----------------------------------------------------------------------------
// Creating, running and waiting
// -----------------------------------------------------------------------------

TThread::TThread(bool autoDelete, size_t stackSize, int32_t level) KL_THROWS(threadExp)
    : imp_(nullptr),
      state_(0),
      exitCode_(0),
      request_(0),
      autoDelete_(0),
      waiters_(0),
      suspendSem_(nullptr) {
  Create(autoDelete, stackSize);
  SetPriority(level);
}

KL_CATCHES_FORCED_UNWIND TThread::~TThread() noexcept(false) {
  const bool unwinding = std::uncaught_exception();
  // Its waits end by themselves (a cancelled body unwinds, waiters leave): a
  // cancellation here would leave the run's record and the semaphore behind.
  CNoCancelGuard noCancel;
  try {
    for (;;) {
      CFastLockGuard guard(lock_);
      if (IsLive(state_.load())) {
        CThread_Imp* waitFor = nullptr;
        if (!__Cancel(false, 0, &waitFor)) {
          guard.Release();
          ShortSleep();
          continue;
        }
        if (waitFor != nullptr) {
          guard.Release();
          waitFor->gone_.P();
          waitFor->Release();
          continue;
        }
      }
      if (waiters_ != 0) {
        guard.Release();
        ShortSleep();
        continue;
      }
      _ReleaseImp();
      break;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    _ReleaseImp();
    delete suspendSem_;
    if (!unwinding) throw;
    return;
  }
  delete suspendSem_;
}

void TThread::Create(bool autoDelete, size_t stackSize) KL_THROWS(threadExp) {
  for (;;) {
    CFastLockGuard guard(lock_);
    const int32_t state = state_.load();
    if (waiters_ != 0 && !IsLive(state)) {
      guard.Release();  // Waiters of the ended run are leaving.
      ShortSleep();
      continue;
    }
    if (imp_ != nullptr) {
      throw threadExp(CErrMsg("TThread::Create", "the thread was already created").OneLine(), 2);
    }
    autoDelete_.exchange(autoDelete ? 1 : 0);
    exitCode_.exchange(0);
    try {
      imp_ = new CThread_Imp(this);
      CThread_Imp::Create(this, stackSize != 0 ? stackSize : GetDefaultThreadStackSize());
    } catch (...) {
      if (imp_ != nullptr) imp_->Release();
      imp_ = nullptr;
      state_.exchange(0);
      throw;
    }
    state_.exchange(1);
    return;
  }
}

void TThread::Resume() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  const int32_t state = state_.load();
  if (state == 2) return;
  if (state != 1) ThrowState("TThread::Resume", state);
  if (request_.load() == -1) {
    request_.exchange(0);
    suspendSem_->V(1);
  } else if (!imp_->started_) {
    imp_->started_ = true;
    imp_->start_.V(1);
  }
  state_.exchange(2);
}

bool TThread::TryStop() {
  CFastLockGuard guard(lock_);
  const int32_t state = state_.load();
  if (state == 0 || state == 4 || state == 5) return true;
  if (!IsLive(state)) ThrowState("TThread::TryStop", state);
  // The request is in place before a created or suspended body goes on, so
  // its next TestStopRequest answers true.
  const bool suspended = request_.exchange(1) == -1;
  state_.exchange(3);
  if (state == 1) {
    if (suspended) {
      suspendSem_->V(1);
    } else if (!imp_->started_) {
      imp_->started_ = true;
      imp_->start_.V(1);
    }
  }
  return false;
}

bool TThread::TimedWait(uint32_t ms) {
  CThread_Imp* imp;
  {
    CFastLockGuard guard(lock_);
    if (!IsLive(state_.load())) return true;
    ++waiters_;
    imp = imp_;
  }
  // Leaves the waiters; the last one out after the end releases the record.
  auto leave = [this]() -> bool {
    CFastLockGuard guard(lock_);
    if (--waiters_ == 0 && !IsLive(state_.load())) {
      _ReleaseImp();
      return true;
    }
    return false;
  };
  bool raised;
  try {
    raised = imp->finished_.TimedWait(ms);
  } catch (...) {
    leave();
    throw;
  }
  return leave() || raised;
}

bool TThread::IsTerminated() const KL_NOTHROW { return !IsLive(state_.load()); }

void TThread::_ReleaseImp() KL_NOTHROW {
  if (imp_ == nullptr) return;
  CThread_Imp* imp = imp_;
  imp_ = nullptr;
  request_.exchange(0);
  imp->Release();
}

void TThread::SetPriority(int32_t level) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  const int32_t state = state_.load();
  if (!IsLive(state)) ThrowState("TThread::SetPriority", state);
  int32_t policy;
  int32_t current;
  CThread_Imp::_GetThreadShcdParam(imp_->handle_, policy, current);
  CThread_Imp::_SetThreadShcdParam(imp_->handle_, policy, level);
}

// -----------------------------------------------------------------------------
// Control
// -----------------------------------------------------------------------------

void TThread::__ThrowNoRun(const char* where) const KL_THROWS(threadExp) {
  throw threadExp(CErrMsg(stringEx("TThread::") + where, stringEx("invalid thread object"))
                      .OneLine(),
                  4);
}

bool TThread::__Cancel(bool callHooks, int32_t exitCode, CThread_Imp** waitFor)
    KL_THROWS(threadExp) {
  CThread_Imp* imp = imp_;
  const int32_t phase = imp->phase_.exchange(CThread_Imp::kKilled);
  if (phase == CThread_Imp::kFinishing) {
    imp->phase_.store(phase);  // The run ends on its own in a moment.
    return false;
  }
  if (callHooks) BeforeKill(exitCode);
  *waitFor = nullptr;
  if (phase == CThread_Imp::kWaiting) {
    // Not begun: let through as killed, the thread ends without the body.
    if (!imp->started_) {
      imp->started_ = true;
      imp->start_.V(1);
    }
  } else {
    const int err = PosixThreadCancel(imp->handle_);
    if (err != 0) {
      imp->phase_.store(phase);
      ThrowCancelFailure(err);
    }
    // The body may still run until its next cancellation point.
    if (pthread_equal(imp->handle_, pthread_self()) == 0) {
      imp->AddRef();
      *waitFor = imp;
    }
  }
  try {
    imp->finished_.Raise();
  } catch (...) {
    if (*waitFor != nullptr) (*waitFor)->Release();
    throw;
  }
  state_.exchange(5);
  return true;
}

void TThread::Suspend() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  const int32_t state = state_.load();
  if (state == 1) return;
  if (state != 2) ThrowState("TThread::Suspend", state);
  if (suspendSem_ != nullptr) {
    suspendSem_->TryP();  // A post left by an earlier Resume must not let the body through.
  } else {
    suspendSem_ = new CSem(0, 1);
  }
  request_.exchange(-1);
  state_.exchange(1);
}

bool TThread::TestStopRequest() {
  pthread_testcancel();
  const int32_t request = request_.load();
  if (request == -1) {
    suspendSem_->P();
    return false;
  }
  return request != 0;
}

void TThread::Kill(int32_t exitCode) KL_THROWS(threadExp) {
  __Kill(exitCode);
  // A cancellation of the calling thread made meanwhile (in the hooks, or by
  // another thread) acts now that the kill is done.
  TakeUpCancellation();
}

void TThread::__Kill(int32_t exitCode) KL_THROWS(threadExp) {
  // The wait for the cancelled body and the deletion of an auto-delete
  // object go to their end: cancelled there, the killing thread would leave
  // the record referenced and the object half destroyed. The hooks let
  // nothing out: they run with it held off too.
  CNoCancelGuard noCancel;
  CThread_Imp* waitFor = nullptr;
  bool deleteSelf = false;
  for (;;) {
    CFastLockGuard guard(lock_);
    if (!IsLive(state_.load())) return;
    if (!__Cancel(true, exitCode, &waitFor)) {
      guard.Release();
      ShortSleep();
      continue;
    }
    exitCode_.exchange(AfterKill(exitCode));
    deleteSelf = autoDelete_.load() != 0;
    if (!deleteSelf && waiters_ == 0) _ReleaseImp();
    break;
  }
  if (waitFor != nullptr) {
    waitFor->gone_.P();
    waitFor->Release();
  }
  if (!deleteSelf) return;
  try {
    delete this;
  } catch (const threadExp&) {
    throw;
  } catch (const klExp& failure) {
    throw threadExp(CErrMsg("TThread::Kill", "unexpected error on auto destroy").Inner(failure).Text(),
                    8);
  } catch (...) {
    throw threadExp(CErrMsg("TThread::Kill", "unexpected error on auto destroy")
                        .Inner(stringEx("unknown error"))
                        .Text(),
                    8);
  }
}

int32_t TThread::GetPriority() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("GetPriority");
  int32_t policy;
  int32_t level;
  CThread_Imp::_GetThreadShcdParam(imp_->handle_, policy, level);
  return level;
}

int32_t TThread::GetSchdPolicy() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("GetSchdPolicy");
  try {
    int32_t policy;
    int32_t level;
    CThread_Imp::_GetThreadShcdParam(imp_->handle_, policy, level);
    return policy;
  } catch (const threadExp&) {
    return SCHED_OTHER;
  }
}

bool TThread::SetSchdPolicy(int32_t policy) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("SetSchdPolicy");
  if (policy == -1000) return false;
  try {
    int32_t current;
    int32_t level;
    CThread_Imp::_GetThreadShcdParam(imp_->handle_, current, level);
    CThread_Imp::_SetThreadShcdParam(imp_->handle_, policy, level);
    return true;
  } catch (const threadExp&) {
    return false;
  }
}

void TThread::SetCpuAffinity(CCpuMask& mask, bool apply) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("SetCpuAffinity");
  CThread_Imp::_SetCpuAffinity(imp_->handle_, mask, apply);
}

pthread_t TThread::GetId() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("GetId");
  return imp_->handle_;
}

pthread_t TThread::ToSysHandle() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("ToSysHandle");
  return imp_->handle_;
}

int32_t TThread::SetIdealCpu(uint32_t) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("SetIdealCpu");
  return 0;
}

void TThread::SetPriorityBoost(bool) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("SetPriorityBoost");
}

int32_t TThread::HasPendingIo() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("HasPendingIo");
  return 2;
}

int32_t TThread::ShouldBoostPriority() KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("ShouldBoostPriority");
  return 1;
}

void TThread::GetTimes(CTime* creation, CTimeSpan* kernel, CTimeSpan* user) KL_THROWS(threadExp) {
  CFastLockGuard guard(lock_);
  if (imp_ == nullptr) __ThrowNoRun("GetTimes");
  GetCurrentThreadTimes(creation, kernel, user);
}

// -----------------------------------------------------------------------------
// The calling thread
// -----------------------------------------------------------------------------

void ExitThread() {
  thread_internal::ClearThreadCaches();
  exitingThread = true;
  pthread_exit(nullptr);
}

void SetCurrentThreadPriority(int32_t level) KL_THROWS(threadExp) {
  int32_t policy;
  int32_t current;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, current);
  CThread_Imp::_SetThreadShcdParam(pthread_self(), policy, level);
}

int32_t GetCurrentThreadPriority() KL_THROWS(threadExp) {
  int32_t policy;
  int32_t level;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, level);
  return level;
}

bool SetCurrentThreadSchdPolicy(int32_t policy) KL_NOTHROW {
  try {
    int32_t current;
    int32_t level;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), current, level);
    CThread_Imp::_SetThreadShcdParam(pthread_self(), policy, level);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t GetCurrentThreadSchdPolicy() KL_NOTHROW {
  try {
    int32_t policy;
    int32_t level;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, level);
    return policy;
  } catch (...) {
    return SCHED_OTHER;
  }
}

void SetCurrentThreadCpuAffinity(CCpuMask& mask, bool apply) KL_THROWS(threadExp) {
  CThread_Imp::_SetCpuAffinity(pthread_self(), mask, apply);
}

int32_t PriorityLevelFromName(const stringEx& text) KL_NOTHROW {
  static const struct {
    const char* keyword;
    int32_t level;
  } kNames[] = {{"idle", 0}, {"low", 1}, {"below", 2}, {"above", 4}, {"high", 5}, {"realtime", 6}};
  const stringEx name = text.trim_left_view();
  for (const auto& entry : kNames) {
    if (AsciiStartsWithNoCase(name, entry.keyword)) return entry.level;
  }
  return THREAD_PRIORITY_NORMAL;
}

}  // namespace Kelu
