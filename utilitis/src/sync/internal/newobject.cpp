#include "sync/internal/newobject.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// Where the C library keeps the shared-memory objects, one file per name.
const char kShmDir[] = "/dev/shm";
// Permission bits of a new object before UsersOnlyMode (the umask applies).
const mode_t kMode = 0666;

}  // namespace

mode_t UsersOnlyMode(mode_t mode) KL_NOTHROW {
  mode_t kept = 0;
  for (const int shift : {6, 3, 0}) {
    const mode_t readWrite = static_cast<mode_t>(06 << shift);
    if ((mode & (02 << shift)) != 0) kept |= mode & readWrite;
  }
  return kept;
}

int OpenUnnamedObject() KL_NOTHROW {
  int fd;
  do {
    fd = PosixShmOpenPath(kShmDir, O_TMPFILE | O_RDWR | O_CLOEXEC, kMode);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return -1;
  // Nobody can open it before it has a name, so its bits are narrowed in time.
  struct stat status;
  int err = 0;
  if (PosixShmFStat(fd, &status) != 0) {
    err = errno;
  } else {
    const mode_t bits = status.st_mode & 07777;
    if (UsersOnlyMode(bits) != bits && PosixShmFChmod(fd, UsersOnlyMode(bits)) != 0) err = errno;
  }
  if (err == 0) return fd;
  PosixShmClose(fd);
  errno = err;
  return -1;
}

int NameObject(int fd, const stringEx& name) KL_NOTHROW {
  // The file the C library's shm_open finds for the name: what follows its
  // leading '/'s, a single component.
  const char* file = name.c_str();
  while (*file == '/') ++file;
  if (*file == '\0' || strchr(file, '/') != nullptr) return EINVAL;
  if (strlen(file) > NAME_MAX) return ENAMETOOLONG;
  stringEx path(kShmDir);
  path += "/";
  path += file;
  if (PosixShmLinkAt(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;  // EEXIST among them
  // A caller that may not link a descriptor itself links its /proc name.
  char self[40];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  if (PosixShmLinkAt(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace sync_internal
}  // namespace Kelu
