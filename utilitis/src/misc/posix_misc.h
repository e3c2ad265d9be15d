// Thin wrappers of the system calls behind the small platform helpers. Every
// wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and must
// restore it afterwards). Swap entries only while no other thread uses the
// component.
#ifndef KELU_MISC_POSIX_MISC_H_
#define KELU_MISC_POSIX_MISC_H_

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the miscellaneous component.
struct MiscPosixCalls {
  int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*setenv)(const char* name, const char* value, int overwrite);
  int (*putenv)(char* assignment);
  int (*waitid)(idtype_t type, id_t id, siginfo_t* info, int options);
};

// The table the wrappers below call through; tests swap its entries.
MiscPosixCalls& GetMiscPosixCalls() KL_NOTHROW;

// posix_spawn of path with the calling process's environment; returns 0 or
// the error number, as posix_spawn does.
int PosixSpawn(pid_t* pid, const char* path, const posix_spawnattr_t* attr,
               char* const argv[]) KL_NOTHROW;
// waitid(P_PID, pid, WEXITED | WNOWAIT), retried on EINTR: waits until the
// child has ended and leaves it to be reaped; 0, or -1 with errno. A
// cancellation point: the wait consumes nothing, so a request acting in it or
// just after it loses nothing.
int PosixAwaitChildEnd(pid_t pid) KL_CANCELS;
// waitpid(pid, status, 0), retried on EINTR; returns what waitpid returns and
// leaves errno as it set it. Holds the caller's cancellation off (an unwinding
// would leave the child unreaped), so it waits only for a child that has
// ended (PosixAwaitChildEnd) or was killed; a request made meanwhile acts at
// the caller's next take-up.
pid_t PosixWaitChild(pid_t pid, int* status) KL_NOTHROW;
// setenv and putenv, as the C library answers them. They hold its environment
// lock, so they run inside the fork fence (platform/forkfence.h): a child
// never finds that lock held by a thread it does not have.
int PosixSetEnv(const char* name, const char* value, int overwrite) KL_NOTHROW;
int PosixPutEnv(char* assignment) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_POSIX_MISC_H_
