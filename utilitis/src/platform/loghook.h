// The road by which components below the log write records to the default
// log. The default log installs its writers here when a program sets one up
// (SetDefaultLog in log/defaultlog.h); until then, as without a default log,
// every record is dropped and the flush does nothing. Levels are the log's:
// 0 Debug, 1 Info, 2 Warning, 3 Error, 4 Notice, 5 Fatal (which also flushes).
//
//   HookLogF(HOOK_LOG_FATAL, "util.errhnd", "not enough memory, process aborted");
//
// Thread-safety: every function may be called from any thread, also from a
// fatal-signal handler; the writers are read with one atomic load.
// Cancellation: the writers are called with it held off (these functions let
// nothing out); a request made meanwhile acts at the caller's next
// cancellation point.
#ifndef KELU_PLATFORM_LOGHOOK_H_
#define KELU_PLATFORM_LOGHOOK_H_

#include <cstdarg>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// The log's levels, by the numbers the log gives them.
enum HookLogLevel {
  HOOK_LOG_DEBUG = 0,
  HOOK_LOG_INFO = 1,
  HOOK_LOG_WARNING = 2,
  HOOK_LOG_ERROR = 3,
  HOOK_LOG_NOTICE = 4,
  HOOK_LOG_FATAL = 5,
};

// The writers of the default log.
struct LogHooks {
  void (*log)(int level, const stringEx& module, const stringEx& message);
  void (*logV)(int level, const char* module, const char* format, va_list args);
  void (*flush)();
};

// Installs hooks, a table that lives until the process ends (null removes it).
void SetLogHooks(const LogHooks* hooks) KL_NOTHROW;

// One record through the installed writers; nothing without them.
void HookLog(int level, const stringEx& module, const stringEx& message) KL_NOTHROW;
void HookLogF(int level, const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 3, 4)));
// Flushes the default log through the installed writers; nothing without them.
void HookFlushLog() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_LOGHOOK_H_
