#include "dir/internal/heldops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "dir/internal/fileops.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "platform/procfs.h"

namespace Kelu {
namespace internal {

int ChmodHeld(int fd, mode_t mode) KL_NOTHROW {
  char self[PATH_MAX];
  if (!ProcSelfFdName(fd, self, sizeof self)) return EBADF;
  return PosixChmod(self, mode) == 0 ? 0 : errno;
}

int ForceFileSystem(int fd) KL_NOTHROW {
  if (PosixSyncFs(fd) == 0) return 0;
  const int err = errno;
  if (!SyncFsRefused(err)) return err;
  PosixSync();
  return 0;
}

int ForceHeldDir(int dirFd, int onSameFs) KL_NOTHROW {
  const int fd = PosixDirOpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (fd >= 0) {
    const int err = ForceToDevice(fd, true);
    PosixClose(fd);
    return err;
  }
  if (errno != EACCES) return errno;
  // A directory the caller may write and search but not read (a sticky
  // 1733 one): its whole file system is forced, through onSameFs where
  // given, else the nearest directory above it on that file system the
  // caller may read.
  if (onSameFs >= 0) return ForceFileSystem(onSameFs);
  struct stat dir;
  if (PosixFStat(dirFd, &dir) != 0) return errno;
  struct stat below = dir;
  int at = PosixDirOpenAt(dirFd, "..", O_PATH | O_DIRECTORY, 0);
  while (at >= 0) {
    struct stat st;
    if (PosixFStat(at, &st) != 0 || st.st_dev != dir.st_dev ||
        (st.st_ino == below.st_ino && st.st_dev == below.st_dev)) {
      break;  // another file system above, or the root
    }
    const int readable = PosixDirOpenAt(at, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
    if (readable >= 0) {
      const int err = ForceFileSystem(readable);
      PosixClose(readable);
      PosixClose(at);
      return err;
    }
    below = st;
    const int up = PosixDirOpenAt(at, "..", O_PATH | O_DIRECTORY, 0);
    PosixClose(at);
    at = up;
  }
  if (at >= 0) PosixClose(at);
  PosixSync();
  return 0;
}

namespace {

// Carries to the link held at fd the extended attributes of the link like,
// which fromName holds in fromDir. 0 or the errno.
int CarryLinkAttrs(int fd, const struct stat& like, int fromDir, const char* fromName) KL_NOTHROW {
  const int from = PosixDirOpenAt(fromDir, fromName, O_PATH | O_NOFOLLOW, 0);
  if (from < 0) return errno;
  struct stat st;
  int err = PosixFStat(from, &st) == 0 ? 0 : errno;
  if (err == 0 && (!S_ISLNK(st.st_mode) || st.st_dev != like.st_dev || st.st_ino != like.st_ino)) {
    err = ESTALE;
  }
  mode_t mode = 0;  // a link has no permission bits of its own, nor an ACL
  if (err == 0) err = CarryAclAndXattrs(from, fd, &mode);
  PosixClose(from);
  return err;
}

}  // namespace

int GiveLinkLike(int dirFd, const char* name, const struct stat& like, bool keepTimes,
                 struct stat* made, int fromDir, const char* fromName) KL_NOTHROW {
  if (made != nullptr) *made = {};
  if (keepTimes) {
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    PosixUTimensAt(dirFd, name, times, AT_SYMLINK_NOFOLLOW);
  }
  const int fd = PosixDirOpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return errno == ENOENT ? 0 : errno;  // taken away meanwhile
  struct stat st;
  int err = PosixFStat(fd, &st) == 0 ? 0 : errno;
  // Only a link of the caller's can be the one just made.
  const bool mine = err == 0 && S_ISLNK(st.st_mode) && st.st_uid == geteuid();
  if (mine && (st.st_uid != like.st_uid || st.st_gid != like.st_gid)) {
    // Owner and group where the caller may give them, else the group alone,
    // else neither (the link stays the caller's, as the caller made it).
    const int flags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;
    if (PosixFChownAt(fd, "", like.st_uid, like.st_gid, flags) != 0) {
      err = errno;
      if ((err == EPERM || err == EINVAL) &&
          (PosixFChownAt(fd, "", static_cast<uid_t>(-1), like.st_gid, flags) == 0 ||
           errno == EPERM || errno == EINVAL)) {
        err = 0;
      }
    }
  }
  if (mine && err == 0) err = CarryLinkAttrs(fd, like, fromDir, fromName);
  if (mine && err != 0) {
    // A link with the caller's owner and another's text, or without the
    // attributes of its source, is not left.
    struct stat now;
    if (PosixFStatAt(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      PosixUnlinkAt(dirFd, name, 0);
    }
  }
  if (mine && err == 0 && made != nullptr && PosixFStat(fd, made) != 0) *made = {};
  PosixClose(fd);
  return err;
}

int MakeLinkLike(const char* target, int dirFd, const char* name, const struct stat& like,
                 bool keepTimes, int fromDir, const char* fromName) KL_NOTHROW {
  if (PosixSymlinkAt(target, dirFd, name) != 0) return errno;
  return GiveLinkLike(dirFd, name, like, keepTimes, nullptr, fromDir, fromName);
}

}  // namespace internal
}  // namespace Kelu
