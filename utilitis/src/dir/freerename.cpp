// Renaming to a name nothing holds, on every file system.
#include "dir/freerename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "dir/posix_dir.h"

namespace Kelu {
namespace {

// The answers of a file system that cannot rename without replacing.
bool FlagRefused(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

int RenameToFreeName(const FreeRenameCalls& calls, int fromDir, const char* from, int toDir,
                     const char* to, bool* flagWorks) KL_NOTHROW {
  if (flagWorks == nullptr || *flagWorks) {
    if (calls.renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!FlagRefused(errno)) return -1;
    if (flagWorks != nullptr) *flagWorks = false;
  }
  struct stat st;
  if (calls.fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return calls.renameat2(fromDir, from, toDir, to, 0);
}

int RenameToFreeName(int fromDir, const char* from, int toDir, const char* to,
                     bool* flagWorks) KL_NOTHROW {
  static const FreeRenameCalls kCalls = {PosixRenameAt, PosixFStatAt};
  return RenameToFreeName(kCalls, fromDir, from, toDir, to, flagWorks);
}

}  // namespace Kelu
