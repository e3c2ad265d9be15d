// The state behind the default log: its handle, the lock that guards it and
// the level saved by DisableDefaultLog. Constant-initialised, so usable from
// any static initialiser, and never destroyed: an exit handler releases the
// log instead.
#ifndef KELU_LOG_INTERNAL_DEFAULTLOG_STATE_H_
#define KELU_LOG_INTERNAL_DEFAULTLOG_STATE_H_

#include <stdint.h>

#include <cstdarg>

#include "log/log.h"
#include "string/sharedhandle.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace log_internal {

struct DefaultLogState {
  constexpr DefaultLogState() : lock(), log(), savedLevel(LOG_LEVEL_DEBUG) {}

  // Guards log and savedLevel; recursive, taken before any CLog lock.
  CFastLock lock;
  CSharedHandle<CLog> log;
  int32_t savedLevel;
};

DefaultLogState& GetDefaultLogState() KL_NOTHROW;

// One record to the default log, under its lock; nothing without one.
void LogToDefault(int level, const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogToDefaultV(int level, const char* module, const char* format, va_list args) KL_NOTHROW;

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_DEFAULTLOG_STATE_H_
