// CLog: one log of the library. It drops records below its level, stamps the
// others with the current time and hands them to its loggers (log/logger.h):
// an optional primary logger first, then its list of loggers in list order.
// A Fatal record flushes the log after it is written. Messages come as
// finished strings or as a printf format, cut at the log's maximum length.
//
// A log writes synchronously, on the caller's thread, until SetAsync switches
// it to a logging thread of its own that drains a bounded record queue.
//
// Thread-safety: any thread may use a CLog. Its recursive lock serialises the
// changes of the list and the primary logger and every write, so records
// reach the loggers one at a time, in the order their writers took the lock.
// The level is read without the lock. In asynchronous mode the logging thread
// reads the list and the primary logger under the logger-list lock alone,
// which every change of them also takes (after the log's lock). A logger may
// write to its own synchronous log from inside a write (on the same thread)
// but must not change that log's loggers there. A logger of an asynchronous
// log must not write to it: a writer waiting for the queue holds the log's
// lock. A record made on the logging thread (a fatal handler running there)
// is written at once instead of queued.
//
// Cancellation: logging never acts on one. Destructors and catch blocks
// log, and nothing may unwind out of them: the writes and Flush hold the
// calling thread's cancellation off for their whole run (the loggers are
// called so) and take no request up, and the other calls of a log reach no
// cancellation point while it is on. A request made before or during a call
// stays pending, and the thread acts on it at its next cancellation point
// after the call. So a record whose destination takes no bytes (a pipe or
// FIFO whose reader stopped), or which waits for a slot in the full queue of
// a logging thread that waits so, waits for it, cancelled or not, and is
// written whole: the thread ends once the reader has drained the destination
// (TThread::Kill of the thread returns then). The logging thread is
// cancelled (killed) only while it waits for a record, or between two.
//
// Exit: at a normal exit (exit() from any thread, or a return from main)
// every log still alive, whoever holds it, writes the records it has queued,
// turns synchronous and flushes its loggers, as destroying it would, before
// the static objects made before the process's first log are destroyed. The
// exit waits for those writes: a destination that takes its bytes slowly (a
// FIFO read slowly, a slow disk) holds the exit as long as it holds the
// writes, and one that never takes them (a FIFO nobody reads) holds it for
// good, as it would hold a synchronous write. From then on SetAsync(true)
// fails, and records logged later (by the exit handlers and destructors
// still to run, or by other threads) are written by their own thread; one
// that another thread is writing at the instant the system stops the
// process's remaining threads may be left cut. A logger that calls exit()
// on the logging thread has the records queued behind its own written
// there; other writers then wait for good, as the thread never comes back.
// The fatal paths of the error handlers skip exit handlers and flush the
// default log themselves.
//
// Fork: a child forked from a process that logs finds every log free to use,
// whatever the parent's other threads were doing at the fork (a writer
// waiting for a slot of a full queue included): fork handlers reset the
// logs' locks in the child (log/internal/logfork.h), and the parent's fork
// never waits for a log. In the child a log is synchronous: its first use
// there (its end included) gives up the parent's logging thread without
// waiting for it, and the records the parent had queued or its loggers held
// back are not written by the child. A logger that another thread of the
// parent was in the middle of writing is used by the child as it stands.
//
//   CSharedHandle<CLog> log(new CLog(LOG_LEVEL_INFO, 4096));
//   log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
//   log->InfoF("vornel", "%d files wiped", count);
#ifndef KELU_LOG_LOG_H_
#define KELU_LOG_LOG_H_

#include <stdint.h>

#include <atomic>
#include <cstdarg>
#include <vector>

#include "log/logger.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/fastlock.h"
#include "time/time.h"

namespace Kelu {

// Levels of records and logs. A log writes the records whose level is at
// least its own; a log at LOG_LEVEL_DISABLED writes none of levels 0-5.
enum LogLevel : int32_t {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_ERROR = 3,
  LOG_LEVEL_NOTICE = 4,
  LOG_LEVEL_FATAL = 5,
  LOG_LEVEL_DISABLED = 6,
};

// Codes of logExp.
enum LogError : int32_t {
  LOG_ERR_NOTHING_TO_POP = 1,
  LOG_ERR_INVALID_LOGGER = 5,
};

// The name of a level: "debug only", "info", "warning", "error", "important
// notice", "fatal error", "disabled"; "unknown" for any other value.
stringEx LogLevelToStr(int level);

namespace IMPL {
class CLoggingThread;
}  // namespace IMPL

namespace log_internal {
class CForkHandlers;
}  // namespace log_internal

class CLog {
 public:
  // A synchronous log with no loggers. maxMessageLength bounds the formatted
  // messages of the F forms: they keep at most maxMessageLength - 1
  // characters (a value below 1 keeps none).
  CLog(int level, int maxMessageLength) KL_NOTHROW;
  // Leaves asynchronous mode (every queued record is written), flushes the
  // loggers and releases them.
  ~CLog() KL_NOTHROW;

  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // ---------------------------------------------------------------------------
  // Level and loggers
  // ---------------------------------------------------------------------------

  int GetLevel() const KL_NOTHROW { return level_.load(std::memory_order_relaxed); }
  // Any value is stored; it applies to the next record tested.
  void SetLevel(int level) KL_NOTHROW { level_.exchange(level); }
  int GetMaxMessageLength() const KL_NOTHROW { return maxMessageLength_; }

  // Appends logger to the list (a logger pushed twice is written twice).
  // Throws logExp 5 for an empty handle.
  void PushLogger(const CSharedHandle<ILogger>& logger) KL_THROWS(logExp);
  // Removes and returns the last list entry. Throws logExp 1 on an empty list.
  CSharedHandle<ILogger> PopLogger() KL_THROWS(logExp);
  // Removes the first entry holding logger's object; false when none does.
  bool RemoveLogger(const CSharedHandle<ILogger>& logger) KL_NOTHROW;
  // True when some entry holds logger's object.
  bool FindLogger(const CSharedHandle<ILogger>& logger) KL_NOTHROW;
  // Replaces the list with a copy of loggers (empty handles are kept and
  // skipped by writing and flushing). Throws syncExp.
  void SetLoggers(const std::vector<CSharedHandle<ILogger>>& loggers) KL_THROWS(syncExp);
  // Replaces out with a copy of the list. Throws syncExp.
  void GetLoggers(std::vector<CSharedHandle<ILogger>>& out) KL_THROWS(syncExp);
  // The number of list entries, empty handles included.
  int32_t GetLoggerCount() KL_NOTHROW;
  bool HasLoggers() KL_NOTHROW;

  // Sets the logger written before the list; an empty handle clears it.
  // Throws syncExp.
  void SetPrimaryLogger(const CSharedHandle<ILogger>& logger) KL_THROWS(syncExp);
  const CSharedHandle<ILogger>& GetPrimaryLogger() KL_NOTHROW;
  bool HasPrimaryLogger() KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Asynchronous mode
  // ---------------------------------------------------------------------------

  // Switches to a logging thread with a queue of capacity records (on), or
  // back to synchronous writing after every queued record has been written
  // (off; capacity unused). True when switched or already in that mode; false
  // when switching failed (a capacity below 1 included): the log is then
  // synchronous.
  bool SetAsync(bool on, int capacity) KL_NOTHROW;
  bool IsAsync() KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Writing. A record is written when its level is at least the log's and the
  // list is not empty (a primary logger alone does not count); level 5
  // flushes the log afterwards. A dropped record is never formatted.
  // ---------------------------------------------------------------------------

  void Log(int level, const stringEx& module, const stringEx& message) KL_NOTHROW;
  void LogF(int level, const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 4, 5)));
  void Fatal(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void FatalF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  void Notice(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void NoticeF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  void Error(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void ErrorF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  void Warning(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void WarningF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  void Info(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void InfoF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  void Debug(const stringEx& module, const stringEx& message) KL_NOTHROW;
  void DebugF(const char* module, const char* format, ...) KL_NOTHROW
      __attribute__((format(printf, 3, 4)));
  // As LogF, with the arguments as a va_list (consumed).
  void LogV(int level, const char* module, const char* format, va_list args) KL_NOTHROW;

  // Writes one record to the loggers (or queues it), whatever its level; no
  // failure leaves it (a record may then be lost for the loggers not yet
  // written). The primary logger must not throw: a failure escaping it ends
  // the process through the terminate handler.
  void Write(int level, const stringEx& module, const stringEx& message) KL_NOTHROW;
  // Waits until the logging thread has written every queued record, then
  // flushes each list logger (not the primary one); failures are discarded.
  void Flush() KL_NOTHROW;

  // Writes one record to the primary logger and the list. Requires: the
  // caller holds the log's lock (synchronous) or the logger-list lock, and
  // holds cancellation off.
  void __WriteLoggers(const CTime& time, int32_t level, const stringEx& module,
                      const stringEx& message);
  // Has the loggers that held lines back on the calling (logging) thread
  // write them. Requires: the logger-list lock.
  void __WriteHeldLines() KL_NOTHROW;
  // Flushes the primary logger and tells the list loggers that the logging
  // thread ends. Requires: the logger-list lock.
  void __OnLoggingThreadExit() KL_NOTHROW;
  // At a normal exit: writes every queued record, turns synchronous and
  // flushes the loggers, as the log's destruction would; the log stays
  // usable. On the log's own logging thread (a logger ending the process)
  // the queued records are written there instead.
  void __FinishAtExit() KL_NOTHROW;

 private:
  class ListGuard;
  friend class log_internal::CForkHandlers;

  // The logging thread, or null while the log is synchronous; in a child
  // forked from the thread's process, the thread is given up here first.
  // Requires: the log's lock.
  IMPL::CLoggingThread* __LoggingThread() KL_NOTHROW;
  // Has the loggers drop the lines they hold back. Requires: the log's lock.
  void __DropHeldLines() KL_NOTHROW;
  // Takes the logging thread's logger-list lock when there is a logging
  // thread (true), after the log's lock; __UnlockLoggerList releases it.
  bool __LockLoggerList() KL_THROWS(syncExp);
  void __UnlockLoggerList() KL_THROWS(syncExp);

  std::vector<CSharedHandle<ILogger>> loggers_;
  const int32_t maxMessageLength_;
  std::atomic<int32_t> level_;
  CSharedHandle<ILogger> primaryLogger_;
  // Null while the log is synchronous; owned.
  IMPL::CLoggingThread* loggingThread_;
  // Keeps the lock, which every write changes, off the cache line of the
  // fields the logging thread reads.
  __attribute__((unused)) char padLock_[64];
  // Guards every field but the level; also held through every write.
  CFastLock lock_;

  // The process's list of logs, walked by the fork handlers and at exit;
  // what the fork handlers took of this log before the fork in progress (its
  // lock; its logging thread's logger-list lock); the round of the log's last
  // visit at exit (log/internal/logfork.h). Guarded by the list's lock.
  CLog* forkPrev_;
  CLog* forkNext_;
  bool forkLocked_;
  CFastLock* forkListLock_;
  uint32_t visitRound_;
};

}  // namespace Kelu

#endif  // KELU_LOG_LOG_H_
