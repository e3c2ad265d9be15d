// The module-level calls that write to the process-wide default log. Until a
// program installs a default log every call is skipped, so library code may
// log unconditionally. Thread-safety: callable from any thread; the calls are
// serialised by the default log's own recursive lock.
#ifndef KELU_LOG_DEFAULTLOG_H_
#define KELU_LOG_DEFAULTLOG_H_

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Writes one Fatal record with module and message to the default log and
// flushes it; does nothing without a default log.
void LogFatal(const stringEx& module, const stringEx& message) KL_NOTHROW;

// As LogFatal, with the message formatted from a printf format first.
void LogFatalF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));

// Flushes the default log (without closing it); does nothing without one.
void FlushDefaultLog() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_LOG_DEFAULTLOG_H_
