// The calling thread's umask, read or learned without changing it.
#include "dir/internal/umask.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "dir/internal/fileops.h"
#include "dir/internal/tempname.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/procfs.h"
#include "string/stringex.h"

namespace Kelu {
namespace internal {
namespace {

// The value of the line "Umask:\t0022" of a thread's status text; -1 where
// it has none that reads as a mask.
int UmaskLine(const char* text) KL_NOTHROW {
  const char* line = strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  const char* at = line + 7;
  while (*at == '\t' || *at == ' ') ++at;
  int mask = 0;
  const char* digits = at;
  for (; *at >= '0' && *at <= '7'; ++at) {
    mask = mask * 8 + (*at - '0');
    if (mask > 0777) return -1;
  }
  return at != digits && (*at == '\n' || *at == '\0') ? mask : -1;
}

// The umask in the calling thread's status under the process file system;
// -1 where it cannot be read.
int ReadThreadUmask() KL_NOTHROW {
  char path[512];
  const int n = snprintf(path, sizeof path, "%s/thread-self/status", GetProcFsConfig().root);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;
  const int fd = PosixOpen(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The line comes early: the first block holds it.
  char text[4096];
  size_t got = 0;
  while (got < sizeof text - 1) {
    const ssize_t r = PosixRead(fd, text + got, sizeof text - 1 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  PosixClose(fd);
  text[got] = '\0';
  return UmaskLine(text);
}

// The bits the system takes from a file made with mode 0777 in the
// directory held at dirFd: a file made unnamed (O_TMPFILE), or where the
// file system makes none, under a temporary name removed at once. With an
// ACL (the directory's default), the group's bits are what its group entry
// gives, and inherited tells so. -1 where no file can be made there.
int ProbeUmask(int dirFd, bool* inherited) KL_NOTHROW {
  int fd = PosixDirOpenAt(dirFd, ".", O_TMPFILE | O_RDWR, 0777);
  stringEx name;
  if (fd < 0) {
    fd = MakeTempFileAt(dirFd, 0777, &name);
    if (fd < 0) return -1;
  }
  struct stat st;
  int mask = -1;
  if (PosixFStat(fd, &st) == 0 && HoldsAccessAcl(fd, inherited) == 0) {
    mask = static_cast<int>(0777 & ~PlainPermissions(fd, st));
  }
  if (!name.empty() && mask >= 0) RemoveIfMade(dirFd, name.c_str(), st);
  // One made under a name holds a sharing lock.
  if (name.empty()) {
    PosixClose(fd);
  } else {
    CloseEndingShareLock(fd);
  }
  return mask;
}

}  // namespace

mode_t CUmask::Get(int dirFd) KL_NOTHROW {
  if (value_ >= 0) return static_cast<mode_t>(value_);
  value_ = ReadThreadUmask();
  if (value_ >= 0) return static_cast<mode_t>(value_);
  // What a directory's default ACL withholds holds for that directory
  // alone: looked at again for the next.
  bool inherited = false;
  const int probed = ProbeUmask(dirFd, &inherited);
  if (probed >= 0 && !inherited) value_ = probed;
  return static_cast<mode_t>(probed >= 0 ? probed : 077);
}

}  // namespace internal
}  // namespace Kelu
