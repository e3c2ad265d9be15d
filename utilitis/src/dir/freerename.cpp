// Renaming to a name nothing holds, on every file system.
#include "dir/freerename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "dir/posix_dir.h"

namespace Kelu {
namespace {

// The answers of a file system that cannot rename without replacing, or of
// a system without renameat2 (ENOSYS) or whose container profile refuses it
// (EPERM; where the rename itself is not permitted, the plain one says so).
bool FlagRefused(int err) {
  return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EPERM;
}

}  // namespace

int RenameToFreeName(const FreeRenameCalls& calls, int fromDir, const char* from, int toDir,
                     const char* to, bool* flagWorks) KL_NOTHROW {
  // The flag's refusal: an EPERM may also be the rename's own, which the
  // plain rename then repeats; the flag is given up only once it did not.
  int refused = 0;
  if (flagWorks == nullptr || *flagWorks) {
    if (calls.renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    refused = errno;
    if (!FlagRefused(refused)) return -1;
    if (flagWorks != nullptr && refused != EPERM) *flagWorks = false;
  }
  struct stat st;
  if (calls.fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  const int done = calls.renameat2(fromDir, from, toDir, to, 0);
  if (done == 0 && refused == EPERM && flagWorks != nullptr) *flagWorks = false;
  return done;
}

int RenameToFreeName(int fromDir, const char* from, int toDir, const char* to,
                     bool* flagWorks) KL_NOTHROW {
  static const FreeRenameCalls kCalls = {PosixRenameAt, PosixFStatAt};
  return RenameToFreeName(kCalls, fromDir, from, toDir, to, flagWorks);
}

}  // namespace Kelu
