#include "sync/internal/newobject.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "platform/procfs.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// Where the C library keeps the shared-memory objects, one file per name.
const char kShmDir[] = "/dev/shm";
// The private directory of an object made under a temporary name (with the
// maker's process id, and random letters), and that name in it.
const char kTempDirFormat[] = "/dev/shm/.kelu-new-%ld-XXXXXX";
const char kTempFile[] = "/object";
// Permission bits of a new object before UsersOnlyMode (the umask applies).
const mode_t kMode = 0666;

int Failed(FailedCall* failed, const char* call, int err, int flags = -1) {
  *failed = {call, flags, err};
  return err;
}

// Narrows the bits of a new object that nobody else can open yet to
// UsersOnlyMode of them; 0 or the error number with *failed.
int NarrowMode(int fd, FailedCall* failed) {
  struct stat status;
  if (PosixShmFStat(fd, &status) != 0) return Failed(failed, "fstat", errno);
  const mode_t bits = status.st_mode & 07777;
  if (UsersOnlyMode(bits) != bits && PosixShmFChmod(fd, UsersOnlyMode(bits)) != 0) {
    return Failed(failed, "fchmod", errno);
  }
  return 0;
}

int OpenRetried(const char* path, int flags) {
  int fd;
  do {
    fd = PosixShmOpenPath(path, flags, kMode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// The directory of a temporary name.
stringEx DirectoryOf(const stringEx& temp) {
  return stringEx(temp.c_str(), temp.size() - (sizeof(kTempFile) - 1));
}

// A new object under a temporary name in a directory of its own.
int OpenTemporary(stringEx* temp, FailedCall* failed) {
  char dir[sizeof(kTempDirFormat) + 24];
  snprintf(dir, sizeof(dir), kTempDirFormat, static_cast<long>(getpid()));
  if (PosixShmMkdTemp(dir) == nullptr) {
    Failed(failed, "mkdir", errno);
    return -1;
  }
  *temp = stringEx(dir) + stringEx(kTempFile);
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = OpenRetried(temp->c_str(), flags);
  if (fd == -1) {
    Failed(failed, "open", errno, flags);
    DropTemporary(temp);
  }
  return fd;
}

// Gives the object under the temporary name its name without replacing
// another: by a rename, else by a link whose temporary name then goes.
int NameTemporary(const stringEx& temp, const stringEx& path, FailedCall* failed) {
  if (PosixShmRenameAt2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (!IsRefusal(errno)) return Failed(failed, "renameat2", errno);
  if (PosixShmLinkAt(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    if (!IsRefusal(errno)) return Failed(failed, "linkat", errno);
    if (PosixShmLink(temp.c_str(), path.c_str()) != 0) return Failed(failed, "link", errno);
  }
  // Until the temporary name goes the object has two links: a maker killed
  // here leaves it so, and its users tell by the name (nameuse.h), not by
  // the count, whether it still has its name.
  if (PosixShmUnlinkPath(temp.c_str()) != 0) return Failed(failed, "unlink", errno);
  return 0;
}

}  // namespace

bool IsRefusal(int err) KL_NOTHROW {
  return err == ENOSYS || err == EPERM || err == EINVAL || err == EOPNOTSUPP;
}

mode_t UsersOnlyMode(mode_t mode) KL_NOTHROW {
  mode_t kept = 0;
  for (const int shift : {6, 3, 0}) {
    const mode_t readWrite = static_cast<mode_t>(06 << shift);
    if ((mode & (02 << shift)) != 0) kept |= mode & readWrite;
  }
  return kept;
}

int OpenNewObject(bool named, stringEx* temp, FailedCall* failed) KL_NOTHROW {
  temp->clear();
  int fd = -1;
  if (!named) {
    const int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    fd = OpenRetried(kShmDir, flags);
    // A kernel that does not know the flag opens the directory: EISDIR.
    if (fd == -1 && !IsRefusal(errno) && errno != EISDIR) {
      Failed(failed, "open(O_TMPFILE)", errno, flags);
      return -1;
    }
  }
  if (fd == -1) fd = OpenTemporary(temp, failed);
  if (fd == -1) return -1;
  // Nobody else can open it yet, so its bits are narrowed in time.
  const int err = NarrowMode(fd, failed);
  if (err == 0) return fd;
  PosixShmClose(fd);
  DropTemporary(temp);
  errno = err;
  return -1;
}

int NameObject(int fd, stringEx* temp, const stringEx& name, FailedCall* failed,
               bool* refused) KL_NOTHROW {
  *refused = false;
  stringEx path;
  if (!ObjectPath(name, &path)) return Failed(failed, "shm_open", errno);
  if (!temp->empty()) {
    const int err = NameTemporary(*temp, path, failed);
    if (err != 0) return err;
    // An empty directory that stays (it cannot be removed) holds nothing.
    PosixShmRmDir(DirectoryOf(*temp).c_str());
    temp->clear();
    return 0;
  }
  if (PosixShmLinkAt(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && !IsRefusal(errno)) return Failed(failed, "linkat", errno);
  // A caller that may not link a descriptor itself links its /proc name.
  char self[PATH_MAX];
  if (!ProcSelfFdName(fd, self, sizeof self)) return Failed(failed, "linkat", ENAMETOOLONG);
  if (PosixShmLinkAt(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  *refused = errno == ENOENT || IsRefusal(errno);
  return Failed(failed, "linkat", errno);
}

bool ObjectPath(const stringEx& name, stringEx* path) {
  // The file the C library's shm_open finds for the name: what follows its
  // leading '/'s, a single component. shm_open refuses any other name so.
  const char* file = name.c_str();
  while (*file == '/') ++file;
  if (*file == '\0' || strchr(file, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  if (strlen(file) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  *path = stringEx(kShmDir);
  *path += "/";
  *path += file;
  return true;
}

void DropTemporary(stringEx* temp) KL_NOTHROW {
  if (temp->empty()) return;
  PosixShmUnlinkPath(temp->c_str());
  PosixShmRmDir(DirectoryOf(*temp).c_str());
  temp->clear();
}

int GiveSpace(int fd, off_t size, FailedCall* failed) KL_NOTHROW {
  int err;
  do {
    err = PosixShmAllocate(fd, 0, size);
  } while (err == EINTR);
  if (err == 0) return 0;
  if (!IsRefusal(err)) return Failed(failed, "posix_fallocate", err);
  // Nobody else has the object, so its bytes are all this maker's: written,
  // they have their space, and a full file system fails the write.
  static const char kZeros[4096] = {};
  for (off_t at = 0; at < size;) {
    const size_t chunk = static_cast<size_t>(
        size - at < static_cast<off_t>(sizeof(kZeros)) ? size - at : sizeof(kZeros));
    const ssize_t written = PosixShmPWrite(fd, kZeros, chunk, at);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) return Failed(failed, "pwrite", written == 0 ? EIO : errno);
    at += written;
  }
  return 0;
}

}  // namespace sync_internal
}  // namespace Kelu
