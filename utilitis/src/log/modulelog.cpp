/*
 * Routes every module-level logging call to the process-wide default log. Each public form, the
 * level-specific ones generated by a macro included, forwards to LogToDefault or LogToDefaultV,
 * which take the default-log state, lock it, and hand the record to the installed log if there is
 * one. Nothing thrown on the way leaves a call.
 */
#include "log/modulelog.h"

#include "log/internal/defaultlog_state.h"
#include "platform/nocancel.h"

namespace Kelu {
namespace log_internal {

// Each call holds the default-log lock through the log's own test, the
// formatting, the write and the flush of a Fatal record, and cancellation off
// throughout.
void LogToDefault(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  CNoCancelGuard noCancel;
  DefaultLogState& state = GetDefaultLogState();
  try {
    // The guard sits inside the try, so a failing lock is caught here and the lock is released
    // before the catch runs.
    CFastLockGuard guard(state.lock);
    // With no default log installed the record is skipped, which lets library code log before a
    // program sets one up.
    if (!state.log.IsEmpty()) state.log->Log(level, module, message);
  } catch (...) {
    // The lock failed: the record is dropped, as nothing leaves a log call.
  }
}

void LogToDefaultV(int level, const char* module, const char* format, va_list args) KL_NOTHROW {
  CNoCancelGuard noCancel;
  DefaultLogState& state = GetDefaultLogState();
  try {
    CFastLockGuard guard(state.lock);
    // args is only read here; va_start and va_end stay with the variadic caller that owns it.
    if (!state.log.IsEmpty()) state.log->LogV(level, module, format, args);
  } catch (...) {
    // As LogToDefault.
  }
}

}  // namespace log_internal

using log_internal::LogToDefault;
using log_internal::LogToDefaultV;

void LogMessage(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  LogToDefault(level, module, message);
}

void LogMessageF(int level, const char* module, const char* format, ...) KL_NOTHROW {
  va_list args;
  va_start(args, format);
  LogToDefaultV(level, module, format, args);
  va_end(args);
}

// Expands to the two forms of one level: a message form and a printf form, both with that fixed
// level.
#define KELU_MODULE_LOG_FORMS(Name, level)                                             \
  void Name(const stringEx& module, const stringEx& message) KL_NOTHROW {              \
    LogToDefault(level, module, message);                                              \
  }                                                                                    \
  void Name##F(const char* module, const char* format, ...) KL_NOTHROW {               \
    va_list args;                                                                      \
    va_start(args, format);                                                            \
    LogToDefaultV(level, module, format, args);                                        \
    va_end(args);                                                                      \
  }

// Six levels from Debug to Fatal, each getting its two forms.
KELU_MODULE_LOG_FORMS(LogDebug, LOG_LEVEL_DEBUG)
KELU_MODULE_LOG_FORMS(LogInfo, LOG_LEVEL_INFO)
KELU_MODULE_LOG_FORMS(LogWarning, LOG_LEVEL_WARNING)
KELU_MODULE_LOG_FORMS(LogError, LOG_LEVEL_ERROR)
KELU_MODULE_LOG_FORMS(LogNotice, LOG_LEVEL_NOTICE)
KELU_MODULE_LOG_FORMS(LogFatal, LOG_LEVEL_FATAL)

#undef KELU_MODULE_LOG_FORMS

}  // namespace Kelu
