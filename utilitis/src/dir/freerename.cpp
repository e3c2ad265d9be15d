// Renaming to a name nothing holds, on every file system.
#include "dir/freerename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "dir/posix_dir.h"

namespace Kelu {
namespace {

// Whether err, from a rename that refuses to replace, says that the flag or
// the call is not there: a file system without the flag (EINVAL,
// EOPNOTSUPP), a kernel without the call (ENOSYS), or a container profile
// that does not know it (EPERM, told from the EPERM of a sticky or immutable
// directory by a call that renames nothing: the call there answers ENOENT).
bool FlagRefused(const FreeRenameCalls& calls, int err) {
  if (err == EINVAL || err == EOPNOTSUPP || err == ENOSYS) return true;
  if (err != EPERM) return false;
  const bool refused =
      calls.renameat2(-1, "", -1, "", RENAME_NOREPLACE) != 0 && (errno == EPERM || errno == ENOSYS);
  errno = err;
  return refused;
}

}  // namespace

int RenameToFreeName(const FreeRenameCalls& calls, int fromDir, const char* from, int toDir,
                     const char* to, bool* flagWorks) KL_NOTHROW {
  if (flagWorks == nullptr || *flagWorks) {
    if (calls.renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!FlagRefused(calls, errno)) return -1;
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
