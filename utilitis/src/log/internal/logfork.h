// The logs' side of fork: a child forked while other threads log must find
// every log lock free (or held by its own thread alone) and write
// synchronously. The process keeps a list of its logs; fork handlers, in
// place from the library's start, walk it.
//
// Before a fork the handlers take, without ever waiting, each free log lock:
// the default log's lock, each log's lock and each logging thread's
// logger-list lock, so that no other thread is inside what those guard while
// the child is made. A lock another thread holds is not waited for: its
// holder may itself wait for the forking thread (a logger that forks on the
// logging thread while a writer waits for its full queue), and a fork handler
// must never stop the fork. In the parent the handlers let go of what they
// took; in the child every log lock is reset to what the child's one thread
// holds, so whatever the parent's other threads held or waited for (a writer
// waiting for a slot of a full queue holds the log's lock and, through the
// module-level calls, the default log's lock) is gone. A log whose logging
// thread is left in the parent gives it up at its first use in the child
// (log/log.h).
//
// The same list lets a normal exit reach every log (log/internal/logexit.h):
// VisitLogs hands the logs over one at a time, without the list's lock held.
//
// Thread-safety: the list has a lock of its own, taken by a log's
// construction and destruction and held by the handlers from before the fork
// until after it; a log's destruction also waits while the log is visited.
// A fork handler that runs after the log's may wait while the lock is held
// (the store's block pool for its lock, the store's file fence for the
// threads inside it), so no log is made or destroyed under a lock or fence
// that another fork handler waits for; nothing in the library does.
#ifndef KELU_LOG_INTERNAL_LOGFORK_H_
#define KELU_LOG_INTERNAL_LOGFORK_H_

#include "string/throws.h"

namespace Kelu {

class CLog;

namespace log_internal {

// Puts log on, or takes it off, the process's list of logs.
void AddLog(CLog* log) KL_NOTHROW;
void RemoveLog(CLog* log) KL_NOTHROW;

// Calls visit on each log the process has, one log at a time and without the
// list's lock held, so that visit may wait for the log's lock and its logging
// thread. A log being visited is not destroyed until visit returns: its
// destruction waits (it holds none of the log's locks then). Logs made while
// the visit runs are left out. Requires: one visit at a time, and visit does
// not destroy the log it is given.
void VisitLogs(void (*visit)(CLog& log)) KL_NOTHROW;

// The fork handlers' work on the logs, and the visit; friends of CLog.
class CForkHandlers {
 public:
  static void Visit(void (*visit)(CLog& log)) KL_NOTHROW;
  static bool Prepare() KL_NOTHROW;
  static void Parent() KL_NOTHROW;
  static void Child() KL_NOTHROW;
  static void Add(CLog* log) KL_NOTHROW;
  static void Remove(CLog* log) KL_NOTHROW;
};

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_LOGFORK_H_
