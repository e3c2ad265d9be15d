/*
 * Checks that a name, and then an opened descriptor, refer to a regular file, and formats the
 * report when they do not. NamesSpecialFile looks at the name before the open. KeepRegular looks
 * at the descriptor after a non-blocking open and clears O_NONBLOCK unless told to keep it.
 * NotRegularFileText names the type that was found in its message.
 */
#include "file/internal/regular.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "file/posix_file.h"
#include "file/sysfile.h"

namespace Kelu {
namespace file_internal {

namespace {

bool IsSpecial(mode_t mode) KL_NOTHROW {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

const char* KindOf(mode_t mode) KL_NOTHROW {
  // The order of the tests decides the name; a mode matching none of them, a symbolic link among
  // them, is reported as unknown.
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown";
}

}  // namespace

bool NamesSpecialFile(const char* path, bool noFollow, mode_t* mode) KL_NOTHROW {
  struct stat status;
  const int flags = noFollow ? AT_SYMLINK_NOFOLLOW : 0;
  if (PosixFileStatAt(AT_FDCWD, path, &status, flags) != 0 || !IsSpecial(status.st_mode)) {
    return false;
  }
  *mode = status.st_mode;
  return true;
}

int KeepRegular(int fd, bool keepNonBlocking, mode_t* mode) KL_NOTHROW {
  struct stat status;
  if (PosixFstat(fd, &status) != 0) return errno;
  // A directory also lands here, although NamesSpecialFile does not flag one, so the mode lets
  // NotRegularFileText name it.
  if (!S_ISREG(status.st_mode)) {
    *mode = status.st_mode;
    return -1;
  }
  if (keepNonBlocking) return 0;
  const int flags = PosixGetFileFlags(fd);
  // Only O_NONBLOCK is cleared, and the other status flags are written back as they were read.
  if (flags == -1 || PosixSetFileFlags(fd, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace file_internal

stringEx NotRegularFileText(const char* where, const stringEx& path, mode_t mode) {
  return CErrMsg(where, "not a regular file")
      .Field("file path", path)
      .Field("file type", file_internal::KindOf(mode))
      .Text();
}
}  // namespace Kelu
