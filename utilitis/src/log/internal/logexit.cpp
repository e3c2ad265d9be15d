#include "log/internal/logexit.h"

#include <stdlib.h>

#include <atomic>

#include "log/internal/logfork.h"
#include "log/log.h"
#include "platform/forkfence.h"

namespace Kelu {
namespace log_internal {
namespace {

std::atomic<bool> watched{false};
std::atomic<bool> exitBegun{false};

void FinishLog(CLog& log) KL_NOTHROW { log.__FinishAtExit(); }

void FinishLogsAtExit() {
  // Before the visit: a log the visit has passed can no longer turn
  // asynchronous (SetAsync reads the flag under the log's lock).
  exitBegun.store(true);
  VisitLogs(FinishLog);
}

}  // namespace

void WatchExit() KL_NOTHROW {
  if (watched.load() || watched.exchange(true)) return;
  // atexit holds the C library's lock of the exit handlers, which a child's
  // exit takes: inside the fork fence.
  CForkFenceGuard fence;
  if (atexit(FinishLogsAtExit) != 0) watched.store(false);
}

bool ExitBegun() KL_NOTHROW { return exitBegun.load(); }

}  // namespace log_internal
}  // namespace Kelu
