// Waiting for processes and reading their exit codes.
#include <errno.h>
#include <sys/wait.h>

#include "platform/tickcount.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "string/errmsg.h"
#include "thread/threadutil.h"

namespace Kelu {

namespace {

// Whether pid names a live process (one the caller may not signal included).
bool IsRunning(int pid) { return GetProcessPosixCalls().kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool CProcess::__Wait(const char* member, bool block) KL_THROWS(procExp) {
  const int pid = __Pid(member);
  CExitTbl& table = GetExitTbl();
  CExitTbl::ENTRY entry;
  const bool registered = table.Find(pid, &entry);
  if (registered && entry.status != -1) return true;

  int waitStatus = 0;
  const int reaped = PosixWait(pid, &waitStatus, block ? 0 : WNOHANG);
  if (reaped > 0) {
    table.RecordWaitStatus(__Pid(member), waitStatus);
    return true;
  }
  if (reaped == 0) return false;

  // Not (or no longer) a child to wait for. A registered child was reaped by
  // the SIGCHLD handler: let it park the status before anyone asks for it.
  if (registered) {
    CExitTbl::AwaitHandlers();
    return true;
  }
  // The process cannot outlive itself; any other one is watched until it goes.
  if (pid == PosixGetPid()) return true;
  if (!block) return !IsRunning(pid);
  while (IsRunning(pid)) Sleep(10);
  return true;
}

bool CProcess::TryWait() KL_THROWS(procExp) { return __Wait("TryWait", false); }

bool CProcess::Wait() KL_THROWS(procExp) { return __Wait("Wait", true); }

bool CProcess::Wait(uint32_t timeoutMs) KL_THROWS(procExp) {
  __Pid("Wait");
  const uint64_t start = GetTickCount();
  for (;;) {
    if (TryWait()) return true;
    Sleep(10);
    if (GetTickCount() - start >= timeoutMs) return false;
  }
}

bool CProcess::WaitForReady() KL_THROWS(procExp) {
  __Pid("WaitForReady");
  return true;
}

bool CProcess::WaitForReady(uint32_t) KL_THROWS(procExp) { return WaitForReady(); }

bool CProcess::WaitForReady(uint32_t, uint32_t) KL_THROWS(procExp) { return WaitForReady(); }

int CProcess::GetExitCode() const KL_THROWS(procExp) {
  const int pid = __Pid("GetExitCode");
  CExitTbl::ENTRY entry;
  if (!GetExitTbl().Find(pid, &entry) || entry.status == -1) {
    throw procExp(
        CErrMsg("CProcess::GetExitCode", "failed getting process' exit code")
            .Field("error desc", "the specified process' dose not exists in the exit code table")
            .Text(),
        15);
  }
  return entry.status;
}

}  // namespace Kelu
