// The module-level logging calls: each writes one record under a module name
// to the process-wide default log (log/defaultlog.h), filtered by its level.
// Until a program installs a default log every call is skipped, so library
// code may log unconditionally. A Fatal record flushes the default log.
// Printf forms format into at most the default log's maximum message length
// less one character.
//
// Thread-safety: callable from any thread; each call holds the default log's
// recursive lock from its test to its end, so records written through these
// calls reach the default log one at a time.
// Cancellation: as CLog's writes (log/log.h), no call acts on one: each
// holds it off for its whole run and takes no request up (destructors and
// catch blocks log), and a record waits for a stalled destination until it
// takes the record; the thread acts on a request at its next cancellation
// point after the call.
//
//   LogInfoF("vornel", "%d files wiped", count);
#ifndef KELU_LOG_MODULELOG_H_
#define KELU_LOG_MODULELOG_H_

#include <cstdarg>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// A record of any level; level 5 flushes the default log afterwards.
void LogMessage(int level, const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogMessageF(int level, const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 3, 4)));

// A record of one level: Debug 0, Info 1, Warning 2, Error 3, Notice 4, and
// Fatal 5, which flushes the default log afterwards.
void LogDebug(const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogInfo(const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogWarning(const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogError(const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogNotice(const stringEx& module, const stringEx& message) KL_NOTHROW;
void LogFatal(const stringEx& module, const stringEx& message) KL_NOTHROW;

void LogDebugF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));
void LogInfoF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));
void LogWarningF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));
void LogErrorF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));
void LogNoticeF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));
void LogFatalF(const char* module, const char* format, ...) KL_NOTHROW
    __attribute__((format(printf, 2, 3)));

}  // namespace Kelu

#endif  // KELU_LOG_MODULELOG_H_
