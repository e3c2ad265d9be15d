// CSysFile: the whole-file sharing lock.
//
// flock's lock belongs to the open file description, which lives as long as
// any descriptor of it in any process: a child keeps the lock of a file it
// inherited open, as a daemon keeps its lock file's after its parent has
// gone, and a close anywhere ends the lock only with the last descriptor.
// The children that hold copies they have no use for: one the library
// starts, until it has dropped them (platform/childstarts.h), where a
// refusal met meanwhile is asked once more after the start; and any child
// forked while the library held a file for one call of its own, which ends
// that lock as it closes the file (__EndLockWithClose, CloseEndingShareLock).
#include "file/sysfile.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include "file/posix_file.h"
#include "platform/childstarts.h"
#include "platform/forkrules.h"

namespace Kelu {

int TakeFlockNoWait(int fd, int operation) KL_NOTHROW {
  bool again = true;
  for (;;) {
    if (PosixFlock(fd, operation | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || !again || !AwaitChildStarts()) {
      errno = err;
      return -1;
    }
    again = false;
  }
}

void EndShareLock(int fd) KL_NOTHROW {
  const int saved = errno;
  while (PosixFlock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int CloseEndingShareLock(int fd) KL_NOTHROW {
  EndShareLock(fd);
  return PosixClose(fd);
}

// The process is told by its forks down the line (a child forked with the
// library's fork handlers counts one more) and by its id (one forked without
// them, by a raw system call, has another).
void CSysFile::__EndLockWithClose() KL_NOTHROW {
  if (_owners == nullptr) return;
  _owners->endLockForks = ForksDownTheLine();
  _owners->endLockPid = getpid();
  // No copy a child holds keeps the lock once it is closed here.
  __Uncount(static_cast<int>(_fd));
}

bool CSysFile::__EndsLockHere(const Owners& owners) KL_NOTHROW {
  return owners.endLockPid != 0 && owners.endLockForks == ForksDownTheLine() &&
         owners.endLockPid == getpid();
}

}  // namespace Kelu
