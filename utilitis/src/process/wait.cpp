// Waiting for processes and reading their exit codes.
#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <sys/wait.h>

#include "platform/nocancel.h"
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

// A process descriptor, closed when it goes, also by a cancelled thread's
// unwinding; the close itself is no cancellation point, which could leave
// the descriptor closed or not.
class CPidFd {
 public:
  CPidFd() KL_NOTHROW : fd_(-1) {}
  ~CPidFd() {
    CNoCancelGuard noCancel;
    if (fd_ >= 0) close(fd_);
  }
  CPidFd(const CPidFd&) = delete;
  CPidFd& operator=(const CPidFd&) = delete;
  int Get() const KL_NOTHROW { return fd_; }
  void Hold(int fd) KL_NOTHROW { fd_ = fd; }

 private:
  int fd_;
};

// Blocks until the process of descriptor pidFd has ended (it then becomes
// readable); a failure ends the wait early, and the caller asks again. A
// cancellation point: the wait may last as long as the process.
void AwaitPidFd(int pidFd) {
  struct pollfd ready = {pidFd, POLLIN, 0};
  while (poll(&ready, 1, -1) == -1 && errno == EINTR) {
  }
}

// The wait of a process the exit table does not know: a child started
// elsewhere in the process is reaped here, any other process watched.
bool WaitUnregistered(CExitTbl& table, int pid, bool block) KL_THROWS(procExp) {
  int waitStatus = 0;
  const int reaped = PosixWait(pid, &waitStatus, block ? 0 : WNOHANG);
  if (reaped > 0) {
    table.RecordWaitStatus(pid, waitStatus);
    return true;
  }
  if (reaped == 0) return false;
  // The process cannot outlive itself; any other one is watched until it goes.
  if (pid == PosixGetPid()) return true;
  if (!block) return !IsRunning(pid);
  while (IsRunning(pid)) Sleep(10);
  return true;
}

}  // namespace

bool CProcess::__Wait(const char* member, bool block) KL_THROWS(procExp) {
  // A request held off by an earlier call (the close of a process
  // descriptor, here too) acts before the child is looked at; the wait
  // itself is a cancellation point.
  TakeUpCancellation();
  const PID_STORAGE& held = __Storage(member);
  const int pid = held.pid;
  CExitTbl& table = GetExitTbl();
  if (held.serial == 0) return WaitUnregistered(table, pid, block);
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  for (;;) {
    CPidFd pidFd;
    {
      // Reaps the child when it has ended; while the guard lives its id
      // cannot pass to another process, so the descriptor refers to it.
      CExitTbl::CChildGuard child(table, pid, held.serial);
      if (child.Ended()) return true;
      if (!block) return false;
      pidFd.Hold(sys.pidfd_open(pid, 0));
    }
    if (pidFd.Get() >= 0) {
      AwaitPidFd(pidFd.Get());
    } else {
      // No descriptor to be had (an old system, or none left): wait for the
      // child without reaping it. Should it be reaped meanwhile and its id
      // go to another child, this waits for that one too; the guard then
      // answers.
      PosixAwaitChild(pid, WEXITED);
    }
  }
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
  const PID_STORAGE& held = __Storage("GetExitCode");
  CExitTbl::ENTRY entry;
  if (!GetExitTbl().Find(held.pid, held.serial, &entry) || entry.status == -1) {
    throw procExp(
        CErrMsg("CProcess::GetExitCode", "failed getting process' exit code")
            .Field("error desc", "the specified process' dose not exists in the exit code table")
            .Text(),
        15);
  }
  return entry.status;
}

}  // namespace Kelu
