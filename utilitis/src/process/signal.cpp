// Opening existing processes and signalling them.
#include <errno.h>
#include <signal.h>

#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

const ErrPhrase kQueuePhrases[] = {
    {ESRCH, "invalid process id"},
    {EPERM, "permission denied"},
    {EINVAL, "invalid signal"},
    {EAGAIN, "signal queue overflow"},
};

}  // namespace

bool IsProcessExist(int pid) {
  try {
    return PosixKill(pid, 0, 0);
  } catch (const procExp&) {
    return false;
  }
}

void CProcess::Open(int pid) KL_THROWS(procExp) {
  __Release();
  if (!IsProcessExist(pid)) {
    const int err = errno;
    ThrowError<procExp>(CErrMsg("CProcess::Open", "failed opening process")
                            .Field("process id", pid)
                            .Field("system error", err)
                            .Field("error desc", "the specified process dose not exist"),
                        err, 3);
  }
  __SetPid(pid);
  GetExitTbl().AddHandle(pid);
}

bool CProcess::SendSignal(int signal) KL_THROWS(procExp) {
  return PosixKill(__Pid("SendSignal"), signal, 31);
}

void CProcess::QueueSignal(int signal, sigval value) KL_THROWS(procExp) {
  const int pid = __Pid("QueueSignal");
  if (GetProcessPosixCalls().sigqueue(pid, signal, value) == 0) return;
  const int err = errno;
  ThrowError<procExp>(
      CErrMsg("CProcess::QueueSignal", "failed queue signal to process").Field("target pid", pid),
      err, kQueuePhrases, 31);
}

void CProcess::Terminate() KL_THROWS(procExp) { PosixKill(__Pid("Terminate"), SIGKILL, 8); }

void CProcess::SuspendMainThread() KL_THROWS(procExp) {
  PosixKill(__Pid("SuspendMainThread"), SIGTSTP, 6);
}

void CProcess::ResumeMainThread() KL_THROWS(procExp) {
  PosixKill(__Pid("ResumeMainThread"), SIGCONT, 7);
}

}  // namespace Kelu
