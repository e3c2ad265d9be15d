#include "misc/posix_misc.h"

#include <errno.h>
#include <sys/wait.h>

extern char** environ;

namespace Kelu {

MiscPosixCalls& GetMiscPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static MiscPosixCalls calls = {::posix_spawn, ::waitpid};
  return calls;
}

int PosixSpawn(pid_t* pid, const char* path, const posix_spawnattr_t* attr,
               char* const argv[]) KL_NOTHROW {
  return GetMiscPosixCalls().posix_spawn(pid, path, nullptr, attr, argv, environ);
}

pid_t PosixWaitChild(pid_t pid, int* status) KL_NOTHROW {
  pid_t rc;
  while ((rc = GetMiscPosixCalls().waitpid(pid, status, 0)) == -1 && errno == EINTR) {
  }
  return rc;
}

}  // namespace Kelu
