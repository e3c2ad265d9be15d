// Thin wrappers of the system calls behind the process component, and the
// component's table of entry points. The component calls the system only
// through this table, so a test can put a failing double in place of one entry
// (and must restore it afterwards); swap entries only while no other thread
// uses the component. Only the reaping of ended children for the exit table
// (which runs in the SIGCHLD handler) calls waitpid directly.
#ifndef KELU_PROCESS_POSIX_PROCESS_H_
#define KELU_PROCESS_POSIX_PROCESS_H_

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

// The live entry points of the process component.
struct ProcessPosixCalls {
  decltype(&::getpid) getpid;
  decltype(&::kill) kill;
  decltype(&::sigqueue) sigqueue;
  decltype(&::waitpid) waitpid;
  decltype(&::waitid) waitid;
  // A descriptor that refers to the process pid itself (pidfd_open).
  int (*pidfd_open)(pid_t pid, unsigned int flags);
  decltype(&::sigaction) sigaction;
  decltype(&::pthread_sigmask) pthread_sigmask;
  decltype(&::sched_getscheduler) sched_getscheduler;
  decltype(&::sched_getparam) sched_getparam;
  decltype(&::sched_setscheduler) sched_setscheduler;
  decltype(&::sched_get_priority_min) sched_get_priority_min;
  decltype(&::sched_get_priority_max) sched_get_priority_max;
  decltype(&::getpriority) getpriority;
  decltype(&::setpriority) setpriority;
  // Child creation (a double swapped in the parent acts in the child too).
  // clone starts the children that share the parent's memory, fork the
  // others (see process/create.cpp).
  decltype(&::fork) fork;
  decltype(&::clone) clone;
  decltype(&::execve) execve;
  decltype(&::setgroups) setgroups;
  decltype(&::setgid) setgid;
  decltype(&::setuid) setuid;
  decltype(&::getpwnam_r) getpwnam_r;
  decltype(&::getgrouplist) getgrouplist;
  // Limits and identity.
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*setrlimit)(int resource, const struct rlimit* limit);
  decltype(&::getlogin_r) getlogin_r;
  decltype(&::getpwuid_r) getpwuid_r;
};

// The table the component calls through; tests swap its entries.
ProcessPosixCalls& GetProcessPosixCalls() KL_NOTHROW;

// The calling process's id.
int PosixGetPid();

// Ends the calling process at once with status, without exit handlers and
// without flushing standard-I/O buffers.
[[noreturn]] void PosixExit(int status);

// kill(pid, signal): true when the system accepted the signal; false when
// signal is 0 and no process has the id. Any other failure throws procExp
// with errorCode ("PosixKill - failed send signal").
bool PosixKill(int pid, int signal, int errorCode) KL_THROWS(procExp);
// The procExp that PosixKill throws when kill(pid, signal) fails with err.
procExp PosixKillFailure(int pid, int signal, int err, int errorCode);

// waitpid(pid, status, options), repeated after EINTR: the process id of a
// reaped child, 0 when WNOHANG finds it running, -1 when the process is not (or
// no longer) a child to wait for (ECHILD). Other failures throw procExp 30.
int PosixWait(int pid, int* status, int options) KL_THROWS(procExp);

// waitid(P_PID, pid, options | WNOWAIT), repeated after EINTR: waits for the
// child's state to change as options ask (WEXITED, WSTOPPED) and leaves it to
// be reaped. True when it reported a change; false when pid is not (or no
// longer) a child to wait for (ECHILD). Other failures throw procExp 30.
bool PosixAwaitChild(int pid, int options) KL_THROWS(procExp);

}  // namespace Kelu

#endif  // KELU_PROCESS_POSIX_PROCESS_H_
