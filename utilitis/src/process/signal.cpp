// Opening existing processes and signalling them.
#include <errno.h>
#include <signal.h>

#include "process/exittbl.h"
#include "process/internal/heldpid.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// Texts for the errno of a failed sigqueue; EAGAIN means the target's signal queue is full.
const ErrPhrase kQueuePhrases[] = {
    {ESRCH, "invalid process id"},
    {EPERM, "permission denied"},
    {EINVAL, "invalid signal"},
    {EAGAIN, "signal queue overflow"},
};

// Throws procExp code 31 naming the target pid; ESRCH is passed in directly when the held child
// has already ended.
[[noreturn]] void ThrowQueueFailure(int pid, int err) {
  ThrowError<procExp>(
      CErrMsg("CProcess::QueueSignal", "failed queue signal to process").Field("target pid", pid),
      err, kQueuePhrases, 31);
}

}  // namespace

// Signal 0 probes the process without sending anything; any procExp the probe throws counts as not
// existing.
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
    // errno is read at once, before the message is built.
    const int err = errno;
    ThrowError<procExp>(CErrMsg("CProcess::Open", "failed opening process")
                            .Field("process id", pid)
                            .Field("system error", err)
                            .Field("error desc", "the specified process dose not exist"),
                        err, 3);
  }
  __Hold(pid, 0);
  // The exit table's serial ties this handle to the process opened now; __Hold must come first
  // because it sets up pid_.
  pid_->serial = GetExitTbl().AddHandle(pid);
}

namespace {

// PosixKill on the held process; a registered child that has ended fails as a
// process that no longer exists (signal 0: false).
bool KillHeld(const CProcess::PID_STORAGE& held, int signal, int errorCode) KL_THROWS(procExp) {
  // ActOnProcess takes two actions, one for a live pid and one for a registered child that has
  // ended.
  return internal::ActOnProcess(
      held, [&](int pid) { return PosixKill(pid, signal, errorCode); },
      [&](int pid) -> bool {
        // A probe of an ended child answers false instead of throwing, as IsProcessExist does.
        if (signal == 0) return false;
        ThrowError<procExp>(PosixKillFailure(pid, signal, ESRCH, errorCode).message, ESRCH,
                            errorCode);
      });
}

}  // namespace

bool CProcess::SendSignal(int signal) KL_THROWS(procExp) {
  return KillHeld(__Storage("SendSignal"), signal, 31);
}

void CProcess::QueueSignal(int signal, sigval value) KL_THROWS(procExp) {
  internal::ActOnProcess(
      __Storage("QueueSignal"),
      [&](int pid) {
        // sigqueue returns 0 on success; otherwise its errno goes into the message.
        if (GetProcessPosixCalls().sigqueue(pid, signal, value) == 0) return;
        ThrowQueueFailure(pid, errno);
      },
      [](int pid) { ThrowQueueFailure(pid, ESRCH); });
}

void CProcess::Terminate() KL_THROWS(procExp) { KillHeld(__Storage("Terminate"), SIGKILL, 8); }

void CProcess::SuspendMainThread() KL_THROWS(procExp) {
  // Unlike SIGKILL above, SIGTSTP can be caught or ignored by the target, so suspension is not
  // guaranteed.
  KillHeld(__Storage("SuspendMainThread"), SIGTSTP, 6);
}

void CProcess::ResumeMainThread() KL_THROWS(procExp) {
  KillHeld(__Storage("ResumeMainThread"), SIGCONT, 7);
}

namespace internal {

stringEx EndedChildText(int pid) {
  return CErrMsg("CProcess", "the child process has ended").Field("process id", pid).Text();
}

}  // namespace internal

}  // namespace Kelu
