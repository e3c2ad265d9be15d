#include "log/defaultlog.h"

#include <stdlib.h>

#include <utility>

#include "log/internal/defaultlog_state.h"
#include "log/internal/loggingthread.h"
#include "platform/errhnd.h"
#include "platform/loghook.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "string/numbers.h"

namespace Kelu {
namespace log_internal {
namespace {

// Storage without a destructor: the state outlives every static object, and
// calls made while others are destroyed find the log released, not freed.
union StateStorage {
  constexpr StateStorage() : state() {}
  ~StateStorage() {}
  DefaultLogState state;
};
StateStorage storage;  // fork rule: logs

}  // namespace

DefaultLogState& GetDefaultLogState() KL_NOTHROW { return storage.state; }

}  // namespace log_internal

namespace {

using log_internal::DefaultLogState;
using log_internal::GetDefaultLogState;

// At a normal exit: the default log is taken out under the lock and released
// after it, so its destruction (which drains and flushes it) runs without it.
// The logs have written what they had queued by then (log/internal/logexit.h).
// On a logging thread (a logger ending the process) the log stays: that
// thread may neither wait for writers, which may wait for it, nor end its log.
void ReleaseDefaultLogAtExit() KL_NOTHROW {
  CNoCancelGuard noCancel;  // an exit handler: nothing unwinds here
  if (IMPL::CLoggingThread::RunningHere() != nullptr) return;
  DefaultLogState& state = GetDefaultLogState();
  CSharedHandle<CLog> log;
  {
    CFastLockGuard guard(state.lock);
    log = std::move(state.log);
  }
}

struct CDefaultLogInit {
  CDefaultLogInit() KL_NOTHROW { atexit(ReleaseDefaultLogAtExit); }
};

CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CDefaultLogInit defaultLogInit;

static_assert(int(HOOK_LOG_DEBUG) == int(LOG_LEVEL_DEBUG) &&
                  int(HOOK_LOG_INFO) == int(LOG_LEVEL_INFO) &&
                  int(HOOK_LOG_WARNING) == int(LOG_LEVEL_WARNING) &&
                  int(HOOK_LOG_ERROR) == int(LOG_LEVEL_ERROR) &&
                  int(HOOK_LOG_NOTICE) == int(LOG_LEVEL_NOTICE) &&
                  int(HOOK_LOG_FATAL) == int(LOG_LEVEL_FATAL),
              "the hook's levels are the log's");

// The writers through which the components below the log reach it.
const LogHooks kDefaultLogHooks = {log_internal::LogToDefault, log_internal::LogToDefaultV,
                                   FlushDefaultLog};

}  // namespace

void SetDefaultLog(const CSharedHandle<CLog>& log) KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  SetLogHooks(&kDefaultLogHooks);
  CFastLockGuard guard(state.lock);
  // The handle points to the new log before the previous one is released
  // (and maybe destroyed) under the lock: a child forked meanwhile never
  // finds it pointing to a log being destroyed.
  CSharedHandle<CLog> previous(log);
  std::swap(state.log, previous);
}

CSharedHandle<CLog> GetDefaultLog() KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  return state.log;
}

void FlushDefaultLog() KL_NOTHROW {
  CNoCancelGuard noCancel;  // as the writes (log/modulelog.cpp)
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  if (!state.log.IsEmpty()) state.log->Flush();
}

int GetDefaultLogLevel() KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  return state.log.IsEmpty() ? LOG_LEVEL_DISABLED : state.log->GetLevel();
}

void SetDefaultLogLevel(int level) KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  if (!state.log.IsEmpty()) state.log->SetLevel(level);
}

void DisableDefaultLog() KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  if (state.log.IsEmpty()) return;
  state.savedLevel = state.log->GetLevel();
  state.log->SetLevel(LOG_LEVEL_DISABLED);
}

void RestoreDefaultLogLevel() KL_NOTHROW {
  DefaultLogState& state = GetDefaultLogState();
  CFastLockGuard guard(state.lock);
  if (state.savedLevel != LOG_LEVEL_DISABLED && !state.log.IsEmpty()) {
    state.log->SetLevel(state.savedLevel);
  }
}

void ReportDebugCheckFailure(const char* expression, const char* fileName, long lineNumber,
                             const char* description, const char* lastCompiled1,
                             const char* lastCompiled2, const char* lastModified) {
  bool writes;
  {
    DefaultLogState& state = GetDefaultLogState();
    CFastLockGuard guard(state.lock);
    writes = !state.log.IsEmpty() && state.log->GetLevel() <= LOG_LEVEL_FATAL;
  }
  if (writes) {
    stringEx message("debug checking failure\n  expression    = \"");
    message.append(expression);
    message.append("\"\n  description   = \"");
    message.append(description);
    message.append("\"\n  file name     = \"");
    message.append(fileName);
    message.append("\"\n  line number   = \"");
    message.append(CErrMsg::Number(lineNumber));
    message.append("\"\n  last compiled = \"");
    message.append(lastCompiled1);
    message.push_back(' ');
    message.append(lastCompiled2);
    message.append("\"\n  last modified = \"");
    message.append(lastModified);
    message.push_back('"');
    LogFatal(stringEx(stringEx::ATTACH, "debugger"), message);
  }
  AbortProcess(true);
}

}  // namespace Kelu
