// Thin wrappers of the system calls behind the small platform helpers. Every
// wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and must
// restore it afterwards). Swap entries only while no other thread uses the
// component.
#ifndef KELU_MISC_POSIX_MISC_H_
#define KELU_MISC_POSIX_MISC_H_

#include <spawn.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the miscellaneous component.
struct MiscPosixCalls {
  int (*posix_spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*setenv)(const char* name, const char* value, int overwrite);
  int (*putenv)(char* assignment);
};

// The table the wrappers below call through; tests swap its entries.
MiscPosixCalls& GetMiscPosixCalls() KL_NOTHROW;

// posix_spawn of path with the calling process's environment; returns 0 or
// the error number, as posix_spawn does.
int PosixSpawn(pid_t* pid, const char* path, const posix_spawnattr_t* attr,
               char* const argv[]) KL_NOTHROW;
// waitpid(pid, status, 0), retried on EINTR; returns what waitpid returns and
// leaves errno as it set it.
pid_t PosixWaitChild(pid_t pid, int* status) KL_NOTHROW;
// setenv and putenv, as the C library answers them. They hold its environment
// lock, so they run inside the fork fence (platform/forkfence.h): a child
// never finds that lock held by a thread it does not have.
int PosixSetEnv(const char* name, const char* value, int overwrite) KL_NOTHROW;
int PosixPutEnv(char* assignment) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_POSIX_MISC_H_
