// The process-wide default log: at most one CLog, installed by a program with
// SetDefaultLog and written by the module-level calls of log/modulelog.h
// (included here). Without a default log every call is skipped,
// FlushDefaultLog does nothing and the level reads as Disabled. At a normal
// exit the default log, as every log, first writes what it has queued and
// turns synchronous, whoever holds it (log/log.h); late in the exit it is
// released (and so closed when nobody else holds it), and calls made after
// that are skipped. The fatal paths of the error handlers skip both and
// flush it themselves.
//
// Thread-safety: every function may be called from any thread. The default
// log is replaced and read under one recursive lock, taken before the log's
// own lock; a log being replaced is destroyed under it, so no call can reach
// a log while it is destroyed. A child forked while another thread holds that
// lock finds it free (log/log.h).
//
//   CSharedHandle<CLog> log(new CLog(LOG_LEVEL_INFO, 4096));
//   log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
//   SetDefaultLog(log);
#ifndef KELU_LOG_DEFAULTLOG_H_
#define KELU_LOG_DEFAULTLOG_H_

#include "log/log.h"
#include "log/modulelog.h"
#include "string/sharedhandle.h"
#include "string/throws.h"

namespace Kelu {

// Installs log as the default log (an empty handle removes it). The previous
// default log is released, and destroyed when that was its last reference;
// installing the same log again changes nothing.
void SetDefaultLog(const CSharedHandle<CLog>& log) KL_NOTHROW;
// A copy of the default-log handle; empty when there is none.
CSharedHandle<CLog> GetDefaultLog() KL_NOTHROW;
// Flushes the default log (without closing it); does nothing without one.
// As CLog::Flush, it acts on no cancellation.
void FlushDefaultLog() KL_NOTHROW;

// The default log's level; LOG_LEVEL_DISABLED without a default log.
int GetDefaultLogLevel() KL_NOTHROW;
// Sets the default log's level; does nothing without a default log.
void SetDefaultLogLevel(int level) KL_NOTHROW;
// Saves the default log's level and sets it to Disabled. A second call before
// RestoreDefaultLogLevel saves Disabled.
void DisableDefaultLog() KL_NOTHROW;
// Sets the default log's level back to the saved one (initially Debug),
// unless the saved level is Disabled.
void RestoreDefaultLogLevel() KL_NOTHROW;

// Reports a failed debug check: when the default log writes Fatal records,
// logs one under "debugger" that names the expression, description, file,
// line and the build and change texts given; then ends the process with
// status 255 (flushing the default log, no exit handlers).
[[noreturn]] void ReportDebugCheckFailure(const char* expression, const char* fileName,
                                          long lineNumber, const char* description,
                                          const char* lastCompiled1, const char* lastCompiled2,
                                          const char* lastModified);

}  // namespace Kelu

#endif  // KELU_LOG_DEFAULTLOG_H_
