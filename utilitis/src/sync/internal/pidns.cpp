/*
 * Looks up the calling process's PID namespace and, where that fails, throws mutexExp under the
 * caller's name and code, naming the /proc path, its error, the failed call and that call's error.
 */
#include "sync/internal/pidns.h"

#include "platform/errhnd.h"
#include "platform/procfs.h"
#include "string/errmsg.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

}  // namespace

void LookAtPidNamespace(const char* where, int code, PidNamespace* ns) KL_THROWS(mutexExp) {
  PidNamespaceFailure failure;
  if (ThisPidNamespace(ns, &failure)) return;
  // The exception carries the failed call's error number, not the /proc path's.
  ThrowError<mutexExp>(
      CErrMsg(where, "failed look at the PID namespace")
          .Field("path", ProcSelfPath(PROC_PID_NS))
          .SysError(failure.procErr, nullptr, 0, "path error code", "path error desc")
          .Field("failed call", failure.call)
          .SysError(failure.callErr, nullptr, 0),
      failure.callErr, code);
}

}  // namespace sync_internal
}  // namespace Kelu
