#include "log/log.h"

#include <cxxabi.h>
#include <limits.h>

#include <algorithm>

#include "log/internal/held.h"
#include "log/internal/logexit.h"
#include "log/internal/logfork.h"
#include "log/internal/loggingthread.h"
#include "log/internal/message.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

const char* const kLevelNames[] = {"debug only",       "info",        "warning", "error",
                                   "important notice", "fatal error", "disabled"};

// The primary logger is called outside every handler: a failure escaping it
// ends the process through the terminate handler.
bool WritePrimary(ILogger& logger, const CTime& time, int32_t level, const stringEx& module,
                  const stringEx& message) noexcept {
  return logger.Write(time, level, module, message);
}

}  // namespace

stringEx LogLevelToStr(int level) {
  return stringEx(level >= 0 && level <= 6 ? kLevelNames[level] : "unknown");
}

IMPL::CLoggingThread* CLog::__LoggingThread() KL_NOTHROW {
  if (loggingThread_ != nullptr && !loggingThread_->InThisProcess()) {
    // A forked child: the thread runs in the parent only. What it has queued
    // or holds back is the parent's to write.
    __DropHeldLines();
    loggingThread_->Abandon();
    loggingThread_ = nullptr;
  }
  return loggingThread_;
}

bool CLog::__LockLoggerList() KL_THROWS(syncExp) {
  if (__LoggingThread() == nullptr) return false;
  loggingThread_->GetListLock().Lock();
  return true;
}

void CLog::__UnlockLoggerList() KL_THROWS(syncExp) { loggingThread_->GetListLock().Unlock(); }

// Holds the logger-list lock, when there is one, for a change of the loggers.
// Requires: the log's lock, held for the guard's whole life.
class CLog::ListGuard {
 public:
  explicit ListGuard(CLog& log) KL_THROWS(syncExp) : log_(log), held_(log.__LockLoggerList()) {}
  ~ListGuard() KL_THROWS(syncExp) {
    if (held_) log_.__UnlockLoggerList();
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  CLog& log_;
  bool held_;
};

CLog::CLog(int level, int maxMessageLength) KL_NOTHROW : maxMessageLength_(maxMessageLength),
                                                          level_(level),
                                                          loggingThread_(nullptr),
                                                          forkPrev_(nullptr),
                                                          forkNext_(nullptr),
                                                          forkLocked_(false),
                                                          forkListLock_(nullptr),
                                                          visitRound_(0) {
  log_internal::AddLog(this);
  log_internal::WatchExit();
}

CLog::~CLog() KL_NOTHROW {
  // Its flush and the end of its logging thread wait; nothing unwinds here.
  CNoCancelGuard noCancel;
  // Off the fork handlers' list first: a fork from now on leaves this log
  // as it stands in the child, where nothing can reach it any more.
  log_internal::RemoveLog(this);
  {
    CFastLockGuard guard(lock_);
    SetAsync(false, INT_MAX);
    Flush();
    ListGuard listGuard(*this);
    loggers_.clear();
  }
  delete loggingThread_;
}

// -----------------------------------------------------------------------------
// Level and loggers
// -----------------------------------------------------------------------------

void CLog::PushLogger(const CSharedHandle<ILogger>& logger) KL_THROWS(logExp) {
  CFastLockGuard guard(lock_);
  if (logger.IsEmpty()) {
    throw logExp(stringEx("CLog::PushLogger - invalid logger handle"), LOG_ERR_INVALID_LOGGER);
  }
  ListGuard listGuard(*this);
  loggers_.push_back(logger);
}

CSharedHandle<ILogger> CLog::PopLogger() KL_THROWS(logExp) {
  CFastLockGuard guard(lock_);
  if (loggers_.empty()) {
    throw logExp(stringEx("CLog::PopLogger - nothing to pop"), LOG_ERR_NOTHING_TO_POP);
  }
  ListGuard listGuard(*this);
  CSharedHandle<ILogger> last = std::move(loggers_.back());
  loggers_.pop_back();
  return last;
}

bool CLog::RemoveLogger(const CSharedHandle<ILogger>& logger) KL_NOTHROW {
  CFastLockGuard guard(lock_);
  const auto found = std::find(loggers_.begin(), loggers_.end(), logger);
  if (found == loggers_.end()) return false;
  ListGuard listGuard(*this);
  loggers_.erase(found);
  return true;
}

bool CLog::FindLogger(const CSharedHandle<ILogger>& logger) KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return std::find(loggers_.begin(), loggers_.end(), logger) != loggers_.end();
}

void CLog::SetLoggers(const std::vector<CSharedHandle<ILogger>>& loggers) KL_THROWS(syncExp) {
  CFastLockGuard guard(lock_);
  std::vector<CSharedHandle<ILogger>> copy(loggers);
  {
    ListGuard listGuard(*this);
    loggers_.swap(copy);
  }
  // The old entries are released here, outside the logger-list lock.
}

void CLog::GetLoggers(std::vector<CSharedHandle<ILogger>>& out) KL_THROWS(syncExp) {
  CFastLockGuard guard(lock_);
  out = loggers_;
}

int32_t CLog::GetLoggerCount() KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return static_cast<int32_t>(loggers_.size());
}

bool CLog::HasLoggers() KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return !loggers_.empty();
}

void CLog::SetPrimaryLogger(const CSharedHandle<ILogger>& logger) KL_THROWS(syncExp) {
  CFastLockGuard guard(lock_);
  if (primaryLogger_ == logger) return;
  CSharedHandle<ILogger> old(logger);
  {
    ListGuard listGuard(*this);
    std::swap(primaryLogger_, old);
  }
}

const CSharedHandle<ILogger>& CLog::GetPrimaryLogger() KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return primaryLogger_;
}

bool CLog::HasPrimaryLogger() KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return !primaryLogger_.IsEmpty();
}

// -----------------------------------------------------------------------------
// Asynchronous mode
// -----------------------------------------------------------------------------

bool CLog::SetAsync(bool on, int capacity) KL_NOTHROW {
  CNoCancelGuard noCancel;  // it waits for the logging thread to end
  CFastLockGuard guard(lock_);
  if (on == (__LoggingThread() != nullptr)) return true;
  try {
    if (on) {
      // A queue without a free slot would keep its first writer forever; a
      // thread started once the process exits would lose what it queues.
      if (capacity < 1 || log_internal::ExitBegun()) return false;
      // Made with its thread created at its priority level, waiting to start.
      loggingThread_ = new IMPL::CLoggingThread(this, capacity);
      loggingThread_->Start();
    } else {
      if (!loggingThread_->TryStop()) loggingThread_->Wait();
      {
        CFastLockGuard listGuard(loggingThread_->GetListLock());
        loggingThread_->WriteLeftovers();
      }
      delete loggingThread_;
      loggingThread_ = nullptr;
    }
    return true;
  } catch (...) {
    delete loggingThread_;
    loggingThread_ = nullptr;
    return false;
  }
}

void CLog::__FinishAtExit() KL_NOTHROW {
  CNoCancelGuard noCancel;  // an exit handler: nothing unwinds here
  IMPL::CLoggingThread* here = IMPL::CLoggingThread::RunningHere();
  if (here != nullptr && here->GetOwner() == this) {
    // This thread cannot wait for itself, and writers that wait for a slot
    // hold the log's lock until it frees one.
    here->EndHere();
    return;
  }
  CFastLockGuard guard(lock_);
  SetAsync(false, INT_MAX);
  Flush();
}

bool CLog::IsAsync() KL_NOTHROW {
  CFastLockGuard guard(lock_);
  return __LoggingThread() != nullptr;
}

// -----------------------------------------------------------------------------
// Writing
// -----------------------------------------------------------------------------

void CLog::Log(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  if (GetLevel() > level || !HasLoggers()) return;
  Write(level, module, message);
  if (level == LOG_LEVEL_FATAL) Flush();
}

void CLog::LogV(int level, const char* module, const char* format, va_list args) KL_NOTHROW {
  if (GetLevel() > level || !HasLoggers()) return;
  log_internal::CMessageText message;
  try {
    message.Format(maxMessageLength_, format, args);
  } catch (...) {
    return;  // no memory for a long message: the record is dropped
  }
  Write(level, log_internal::ModuleName(module), message.Text());
  if (level == LOG_LEVEL_FATAL) Flush();
}

void CLog::LogF(int level, const char* module, const char* format, ...) KL_NOTHROW {
  va_list args;
  va_start(args, format);
  LogV(level, module, format, args);
  va_end(args);
}

#define KELU_LOG_LEVEL_FORMS(Name, level)                                              \
  void CLog::Name(const stringEx& module, const stringEx& message) KL_NOTHROW {        \
    Log(level, module, message);                                                       \
  }                                                                                    \
  void CLog::Name##F(const char* module, const char* format, ...) KL_NOTHROW {         \
    va_list args;                                                                      \
    va_start(args, format);                                                            \
    LogV(level, module, format, args);                                                 \
    va_end(args);                                                                      \
  }

KELU_LOG_LEVEL_FORMS(Fatal, LOG_LEVEL_FATAL)
KELU_LOG_LEVEL_FORMS(Notice, LOG_LEVEL_NOTICE)
KELU_LOG_LEVEL_FORMS(Error, LOG_LEVEL_ERROR)
KELU_LOG_LEVEL_FORMS(Warning, LOG_LEVEL_WARNING)
KELU_LOG_LEVEL_FORMS(Info, LOG_LEVEL_INFO)
KELU_LOG_LEVEL_FORMS(Debug, LOG_LEVEL_DEBUG)

#undef KELU_LOG_LEVEL_FORMS

void CLog::Write(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  // Called where nothing may unwind (destructors log): the loggers' writes,
  // a wait for their destination and the wait for a slot in the queue act on
  // no request, and none is taken up after; the thread acts on it at its
  // next cancellation point.
  CNoCancelGuard noCancel;
  try {
    CFastLockGuard guard(lock_);
    const CTime stamp = CTime::Now();
    if (__LoggingThread() == nullptr) {
      __WriteLoggers(stamp, level, module, message);
    } else if (loggingThread_->IsCurrentThread()) {
      // A fatal handler running on the logging thread: the thread can neither
      // wait for a slot in its own queue nor drain it, so the record is
      // written here.
      CFastLockGuard listGuard(loggingThread_->GetListLock());
      __WriteLoggers(stamp, level, module, message);
    } else if (!loggingThread_->QueueRecord(stamp, level, module, message)) {
      // The logging thread ended through a failure: write here, after the
      // records it left.
      CFastLockGuard listGuard(loggingThread_->GetListLock());
      loggingThread_->WriteLeftovers();
      __WriteLoggers(stamp, level, module, message);
    }
  } catch (...) {
  }
}

void CLog::Flush() KL_NOTHROW {
  CNoCancelGuard noCancel;  // as Write
  try {
    CFastLockGuard guard(lock_);
    if (__LoggingThread() != nullptr && !loggingThread_->IsCurrentThread() &&
        !loggingThread_->WaitDrained()) {
      // The thread writes no more: what it left goes before the flush.
      CFastLockGuard listGuard(loggingThread_->GetListLock());
      loggingThread_->WriteLeftovers();
    }
    for (size_t i = 0; i < loggers_.size(); ++i) {
      ILogger* logger = loggers_[i].Get();
      if (logger == nullptr) continue;
      try {
        logger->Flush();
      } catch (...) {
      }
    }
  } catch (...) {
    // The lock or the wait for the logging thread failed: nothing leaves a
    // flush.
  }
}

KL_CATCHES_FORCED_UNWIND void CLog::__WriteLoggers(const CTime& time, int32_t level,
                                                   const stringEx& module,
                                                   const stringEx& message) {
  ILogger* primary = primaryLogger_.Get();
  if (primary != nullptr && !WritePrimary(*primary, time, level, module, message)) return;
  // By index: a logger may write to this log again from inside its Write.
  for (size_t i = 0; i < loggers_.size(); ++i) {
    ILogger* logger = loggers_[i].Get();
    if (logger == nullptr) continue;
    try {
      logger->Write(time, level, module, message);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
}

void CLog::__WriteHeldLines() KL_NOTHROW {
  if (!log_internal::TakeLinesHeld()) return;
  for (size_t i = 0; i <= loggers_.size(); ++i) {
    ILogger* logger = i < loggers_.size() ? loggers_[i].Get() : primaryLogger_.Get();
    auto* held = dynamic_cast<log_internal::IHeldLines*>(logger);
    if (held != nullptr) held->__WriteHeldLines();
  }
}

void CLog::__DropHeldLines() KL_NOTHROW {
  for (size_t i = 0; i <= loggers_.size(); ++i) {
    ILogger* logger = i < loggers_.size() ? loggers_[i].Get() : primaryLogger_.Get();
    auto* held = dynamic_cast<log_internal::IHeldLines*>(logger);
    if (held != nullptr) held->__DropHeldLines();
  }
}

void CLog::__OnLoggingThreadExit() KL_NOTHROW {
  CNoCancelGuard noCancel;  // the loggers' callbacks let nothing out
  try {
    if (!primaryLogger_.IsEmpty()) primaryLogger_->Flush();
  } catch (...) {
  }
  for (size_t i = 0; i < loggers_.size(); ++i) {
    ILogger* logger = loggers_[i].Get();
    if (logger == nullptr) continue;
    try {
      logger->OnLoggingThreadExit();
    } catch (...) {
    }
  }
}

}  // namespace Kelu
