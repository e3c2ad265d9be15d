/*
 * Fills the component's table of entry points with C library and system calls, putting the user,
 * group and login look-ups behind a fork fence, and builds the kill and wait helpers on that
 * table. Each helper reaches the system through GetProcessPosixCalls, so a double that a test
 * swaps in takes effect there too. Failures become procExp messages whose errno phrases come from
 * the tables at the top, and the two wait helpers share one failure path with code 30.
 */
#include "process/posix_process.h"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/forkfence.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

const ErrPhrase kKillPhrases[] = {
    {ESRCH, "no process or process group can be found corresponding to the specified pid"},
    {EINVAL, "unsupported signal number"},
    {EPERM, "permission denied"},
};

const ErrPhrase kWaitPhrases[] = {
    {EINVAL, "invalid option(s)"},
};

// The table entry takes an int resource while glibc declares __rlimit_resource_t, hence the cast
// here and in SysSetRlimit.
int SysGetRlimit(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

int SysSetRlimit(int resource, const struct rlimit* limit) {
  return ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

// Goes through syscall(SYS_pidfd_open): the result is the new descriptor, or -1 with errno set.
int SysPidfdOpen(pid_t pid, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

// The user and group look-ups may load a module of the name service (the
// loader's lock) and read the login records under the C library's lock of
// them: inside the fork fence, so that no child finds either held by a
// thread it does not have.
int GetPwNamR(const char* name, struct passwd* entry, char* buffer, size_t size,
              struct passwd** found) {
  CForkFenceGuard fence;
  return ::getpwnam_r(name, entry, buffer, size, found);
}

int GetPwUidR(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  CForkFenceGuard fence;
  return ::getpwuid_r(uid, entry, buffer, size, found);
}

int GetGroupList(const char* user, gid_t group, gid_t* groups, int* count) {
  CForkFenceGuard fence;
  return ::getgrouplist(user, group, groups, count);
}

int GetLoginR(char* buffer, size_t size) {
  CForkFenceGuard fence;
  return ::getlogin_r(buffer, size);
}

// Every wait failure other than EINTR and ECHILD ends here as procExp 30.
[[noreturn]] void ThrowWaitFailure(int pid, int err) {
  ThrowError<procExp>(
      CErrMsg("PosixWait", "failed waiting the specified process").Field("process id", pid), err,
      kWaitPhrases, 30);
}

}  // namespace

ProcessPosixCalls& GetProcessPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static ProcessPosixCalls calls = {
      ::getpid,
      ::kill,
      ::sigqueue,
      ::waitpid,
      ::waitid,
      SysPidfdOpen,
      ::sigaction,
      ::pthread_sigmask,
      ::sched_getscheduler,
      ::sched_getparam,
      ::sched_setscheduler,
      ::sched_get_priority_min,
      ::sched_get_priority_max,
      ::getpriority,
      ::setpriority,
      ::fork,
      ::clone,
      ::execve,
      ::setgroups,
      ::setgid,
      ::setuid,
      GetPwNamR,
      GetGroupList,
      SysGetRlimit,
      SysSetRlimit,
      GetLoginR,
      GetPwUidR,
  };
  // Returned by reference, so a test's swap of an entry reaches every later call.
  return calls;
}

int PosixGetPid() { return GetProcessPosixCalls().getpid(); }

void PosixExit(int status) { ::_exit(status); }

bool PosixKill(int pid, int signal, int errorCode) KL_THROWS(procExp) {
  if (GetProcessPosixCalls().kill(pid, signal) == 0) return true;
  // errno is copied before the message is built.
  const int err = errno;
  // Only a signal 0 probe of a missing process answers false; ESRCH with a real signal still
  // throws.
  if (signal == 0 && err == ESRCH) return false;
  ThrowError<procExp>(PosixKillFailure(pid, signal, err, errorCode).message, err, errorCode);
}

procExp PosixKillFailure(int pid, int signal, int err, int errorCode) {
  return procExp(CErrMsg("PosixKill", "failed send signal")
                     .Field("process id", pid)
                     .Field("signal no", signal)
                     .SysError(err, kKillPhrases)
                     .Text(),
                 errorCode);
}

int PosixWait(int pid, int* status, int options) KL_THROWS(procExp) {
  for (;;) {
    const int result = GetProcessPosixCalls().waitpid(pid, status, options);
    if (result >= 0) return result;
    const int err = errno;
    // An interrupting signal repeats the wait with the same arguments.
    if (err == EINTR) continue;
    if (err == ECHILD) return -1;
    ThrowWaitFailure(pid, err);
  }
}

bool PosixAwaitChild(int pid, int options) KL_THROWS(procExp) {
  for (;;) {
    siginfo_t info;
    // info is not read: only whether waitid succeeded matters.
    if (GetProcessPosixCalls().waitid(P_PID, static_cast<id_t>(pid), &info, options | WNOWAIT) == 0) {
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ECHILD) return false;
    ThrowWaitFailure(pid, err);
  }
}

}  // namespace Kelu
