// The logs at a normal exit (exit(), or a return from main). An exit handler,
// put in place when the process makes its first log, has every log still
// alive, whoever holds it, write what it has queued, turn synchronous and
// flush its loggers, as destroying it would; it runs before the static
// objects made before that first log are destroyed, so a logging thread
// never outlives what its loggers use. From then on no log turns
// asynchronous (CLog::SetAsync fails), so records logged later, by the exit
// handlers and static destructors still to run or by other threads, are
// written by their own thread before the call returns.
#ifndef KELU_LOG_INTERNAL_LOGEXIT_H_
#define KELU_LOG_INTERNAL_LOGEXIT_H_

#include "string/throws.h"

namespace Kelu {
namespace log_internal {

// Puts the exit handler in place once per process (a failure is tried again
// by the next call).
void WatchExit() KL_NOTHROW;
// True once the exit handler has begun.
bool ExitBegun() KL_NOTHROW;

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_LOGEXIT_H_
