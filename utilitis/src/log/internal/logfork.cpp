#include "log/internal/logfork.h"

#include <pthread.h>
#include <stdint.h>

#include "log/internal/defaultlog_state.h"
#include "log/internal/loggingthread.h"
#include "log/log.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"

namespace Kelu {
namespace log_internal {
namespace {

// The process's logs, chained through their fork links, and the lock that
// guards the chain. The handlers are in place before the first log is made
// in any ordinary run (static objects of other units aside, made before any
// thread exists).
// fork rule: logs
pthread_mutex_t g_logsLock = PTHREAD_MUTEX_INITIALIZER;
CLog* g_logs = nullptr;  // fork rule: logs
// The default log's lock was taken by the prepare handler.
bool g_defaultLocked = false;
// The round of the visit in progress or last made (a log holds the round in
// which it was last visited, or in which it was made), the log visited now
// and the condition its end is announced on.
uint32_t g_visitRound = 0;
CLog* g_visiting = nullptr;                             // fork rule: logs
pthread_cond_t g_visitDone = PTHREAD_COND_INITIALIZER;  // fork rule: logs

// The fork waits for the holder of the chain's lock (who never waits for
// anything while holding it) and takes the logs' locks when they are free:
// the child finds each as its one thread held it.
bool PrepareFork() { return CForkHandlers::Prepare(); }
void AwaitChainHolder() { AwaitMutexHolder(&g_logsLock); }
void AfterForkInParent() { CForkHandlers::Parent(); }
void AfterForkInChild() { CForkHandlers::Child(); }
// The default log's lock, as the module-level calls hold it, and the chain's.
void HoldLogs() {
  GetDefaultLogState().lock.Lock();
  pthread_mutex_lock(PassForkGate(&g_logsLock));
}
void LetGoOfLogs() {
  pthread_mutex_unlock(&g_logsLock);
  GetDefaultLogState().lock.Unlock();
}
const CForkRule logsRule("logs", ForkRule::kWaitForHolder, fork_rank::kLogs,
                         {PrepareFork, AwaitChainHolder, AfterForkInParent, AfterForkInChild},
                         {HoldLogs, LetGoOfLogs});

}  // namespace

void AddLog(CLog* log) KL_NOTHROW { CForkHandlers::Add(log); }
void RemoveLog(CLog* log) KL_NOTHROW { CForkHandlers::Remove(log); }
void VisitLogs(void (*visit)(CLog& log)) KL_NOTHROW { CForkHandlers::Visit(visit); }

void CForkHandlers::Add(CLog* log) KL_NOTHROW {
  pthread_mutex_lock(PassForkGate(&g_logsLock));
  log->visitRound_ = g_visitRound;
  log->forkPrev_ = nullptr;
  log->forkNext_ = g_logs;
  if (g_logs != nullptr) g_logs->forkPrev_ = log;
  g_logs = log;
  pthread_mutex_unlock(&g_logsLock);
}

void CForkHandlers::Remove(CLog* log) KL_NOTHROW {
  // The condition wait is a cancellation point, where nothing may unwind.
  CNoCancelGuard noCancel;
  pthread_mutex_lock(PassForkGate(&g_logsLock));
  while (g_visiting == log) pthread_cond_wait(&g_visitDone, &g_logsLock);
  if (log->forkPrev_ != nullptr) {
    log->forkPrev_->forkNext_ = log->forkNext_;
  } else {
    g_logs = log->forkNext_;
  }
  if (log->forkNext_ != nullptr) log->forkNext_->forkPrev_ = log->forkPrev_;
  log->forkPrev_ = log->forkNext_ = nullptr;
  pthread_mutex_unlock(&g_logsLock);
}

void CForkHandlers::Visit(void (*visit)(CLog& log)) KL_NOTHROW {
  pthread_mutex_lock(PassForkGate(&g_logsLock));
  const uint32_t round = ++g_visitRound;
  for (;;) {
    // From the head each time: the chain may have changed while unlocked.
    CLog* log = g_logs;
    while (log != nullptr && log->visitRound_ == round) log = log->forkNext_;
    if (log == nullptr) break;
    log->visitRound_ = round;
    g_visiting = log;
    pthread_mutex_unlock(&g_logsLock);
    visit(*log);
    pthread_mutex_lock(PassForkGate(&g_logsLock));
    g_visiting = nullptr;
    pthread_cond_broadcast(&g_visitDone);
  }
  pthread_mutex_unlock(&g_logsLock);
}

bool CForkHandlers::Prepare() KL_NOTHROW {
  if (pthread_mutex_trylock(&g_logsLock) != 0) return false;
  g_defaultLocked = TakeLockIfFree(GetDefaultLogState().lock);
  for (CLog* log = g_logs; log != nullptr; log = log->forkNext_) {
    log->forkLocked_ = TakeLockIfFree(log->lock_);
    log->forkListLock_ = nullptr;
    // The logging thread is read only under the log's lock. A thread left
    // by the parent of this process is never used here.
    IMPL::CLoggingThread* thread = log->forkLocked_ ? log->loggingThread_ : nullptr;
    if (thread != nullptr && thread->InThisProcess() && TakeLockIfFree(thread->GetListLock())) {
      log->forkListLock_ = &thread->GetListLock();
    }
  }
  return true;
}

void CForkHandlers::Parent() KL_NOTHROW {
  for (CLog* log = g_logs; log != nullptr; log = log->forkNext_) {
    if (log->forkListLock_ != nullptr) ReleaseTakenLock(*log->forkListLock_);
    if (log->forkLocked_) ReleaseTakenLock(log->lock_);
  }
  if (g_defaultLocked) ReleaseTakenLock(GetDefaultLogState().lock);
  pthread_mutex_unlock(&g_logsLock);
}

void CForkHandlers::Child() KL_NOTHROW {
  for (CLog* log = g_logs; log != nullptr; log = log->forkNext_) {
    if (log->forkListLock_ != nullptr) ResetLockInChild(*log->forkListLock_, true);
    ResetLockInChild(log->lock_, log->forkLocked_);
  }
  ResetLockInChild(GetDefaultLogState().lock, g_defaultLocked);
  // A visit in progress runs on a thread of the parent; its waiters too.
  g_visiting = nullptr;
  pthread_cond_init(&g_visitDone, nullptr);
  pthread_mutex_unlock(&g_logsLock);
}

}  // namespace log_internal
}  // namespace Kelu
