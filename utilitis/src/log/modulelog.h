// Module-level logging calls at the lower levels, beside the fatal ones of
// log/defaultlog.h. Until a program installs a default log every call is
// skipped, so library code may log unconditionally. Thread-safety: callable
// from any thread.
#ifndef KELU_LOG_MODULELOG_H_
#define KELU_LOG_MODULELOG_H_

#include "string/throws.h"

namespace Kelu {

// Writes one Debug record with the printf-formatted text under module to the
// default log, subject to its level; does nothing without a default log.
void LogDebugF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));

}  // namespace Kelu

#endif  // KELU_LOG_MODULELOG_H_
