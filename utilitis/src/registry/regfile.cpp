// The descriptor of a store file being loaded or saved.
#include "registry/internal/regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dir/dir.h"
#include "file/posix_file.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

namespace {

const char* KindOf(mode_t mode) KL_NOTHROW {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "other";
}

}  // namespace

StoreFile::StoreFile(const stringEx& path, bool write, int share, const char* where)
    KL_THROWS(sysfileExp)
    : fd_(-1) {
  // Made absolute and normal, as a file opened by name and the working file
  // are: a ".." after a symbolic link steps back up the name.
  stringEx full(path);
  try {
    CDir::ConvToFullPath(full);
  } catch (const dirExp& failure) {
    throw sysfileExp(CErrMsg(where, "failed determine the file path to open")
                         .Label("  file name  = ", path)
                         .Inner(failure)
                         .Text(),
                     SYSFILE_ERR_OPEN);
  }
  // O_NONBLOCK: a FIFO opens at once (or fails, for writing without a
  // reader) instead of waiting for its peer; a regular file ignores it.
  const int flags = (write ? O_WRONLY : O_RDONLY) | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  int fd;
  while ((fd = PosixOpen(full.c_str(), flags, 0666)) < 0) {
    const int err = errno;
    if (err == EINTR) continue;
    throw sysfileExp(CErrMsg(where, "failed open specified file")
                         .Field("file path", full)
                         .SysError(err, nullptr, 0)
                         .Text(),
                     SYSFILE_ERR_OPEN);
  }
  struct stat status;
  int statErr = 0;
  while (PosixFstat(fd, &status) != 0) {
    if (errno == EINTR) continue;
    statErr = errno;
    break;
  }
  if (statErr != 0 || !S_ISREG(status.st_mode)) {
    PosixClose(fd);
    CErrMsg message(where, statErr != 0 ? "failed open specified file" : "not a regular file");
    message.Field("file path", full);
    if (statErr != 0) {
      message.SysError(statErr, nullptr, 0);
    } else {
      message.Field("file type", KindOf(status.st_mode));
    }
    throw sysfileExp(message.Text(), SYSFILE_ERR_OPEN);
  }
  SetShareMode(fd, share, full.c_str());  // closes fd when it fails
  fd_ = fd;
  file_ = CSysFile(fd, full);
}

StoreFile::~StoreFile() {
  if (fd_ >= 0) PosixClose(fd_);
}

void StoreFile::Close() KL_THROWS(sysfileExp) {
  const int fd = fd_;
  fd_ = -1;
  file_ = CSysFile();
  CSysFile::__Close(fd);
}

}  // namespace reg_internal
}  // namespace Kelu
