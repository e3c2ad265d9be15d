/*
 * Each wrapper calls the system through the table that GetMiscPosixCalls returns, which holds the
 * real functions unless a test has swapped an entry. setenv and putenv pass through local
 * functions that take the fork fence first. Both waits retry while a signal interrupts them.
 */
#include "misc/posix_misc.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "platform/forkfence.h"
#include "platform/nocancel.h"

// Passed to posix_spawn, so the child gets the caller's environment as it stands at the spawn.
extern char** environ;

namespace Kelu {

namespace {

int SetEnv(const char* name, const char* value, int overwrite) {
  CForkFenceGuard fence;
  return ::setenv(name, value, overwrite);
}

int PutEnv(char* assignment) {
  CForkFenceGuard fence;
  return ::putenv(assignment);
}

}  // namespace

MiscPosixCalls& GetMiscPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static MiscPosixCalls calls = {::posix_spawn, ::waitpid, SetEnv, PutEnv, ::waitid};
  return calls;
}

int PosixSpawn(pid_t* pid, const char* path, const posix_spawnattr_t* attr,
               char* const argv[]) KL_NOTHROW {
  // With no file actions, the child's descriptors are only what the spawn inherits.
  return GetMiscPosixCalls().posix_spawn(pid, path, nullptr, attr, argv, environ);
}

int PosixAwaitChildEnd(pid_t pid) KL_CANCELS {
  siginfo_t info;
  int rc;
  // WNOWAIT leaves the ended child waitable, so the later waitpid still reaps it and gets its
  // status.
  while ((rc = GetMiscPosixCalls().waitid(P_PID, static_cast<id_t>(pid), &info,
                                          WEXITED | WNOWAIT)) == -1 &&
         errno == EINTR) {
  }
  return rc;
}

pid_t PosixWaitChild(pid_t pid, int* status) KL_NOTHROW {
  // An unwinding would leave the child unreaped.
  CNoCancelGuard noCancel;
  pid_t rc;
  // Only EINTR retries; any other failure, such as ECHILD, returns -1 with errno as waitpid set
  // it.
  while ((rc = GetMiscPosixCalls().waitpid(pid, status, 0)) == -1 && errno == EINTR) {
  }
  return rc;
}

int PosixSetEnv(const char* name, const char* value, int overwrite) KL_NOTHROW {
  return GetMiscPosixCalls().setenv(name, value, overwrite);
}

int PosixPutEnv(char* assignment) KL_NOTHROW { return GetMiscPosixCalls().putenv(assignment); }

}  // namespace Kelu
