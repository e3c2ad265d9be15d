// Renaming to a name nothing holds, on every file system: the one way the
// library and the tool move a file, link or directory to a new name without
// replacing what may be there.
//
// The rename refuses to replace (RENAME_NOREPLACE) where the file system
// takes that flag. Where it does not (FUSE servers such as ntfs-3g and
// exfat-fuse answer EINVAL; EOPNOTSUPP, ENOSYS and the EPERM of a container
// profile that does not know the call are taken alike), a status
// call (a link at the name not followed) shows the name free and a plain
// rename follows. Nothing can close the instant between the two: a name
// another process makes there meanwhile is replaced as a plain rename
// replaces one (a file or link goes with its name; a directory moved
// replaces an empty directory only; a directory at the name of a file is
// refused, EISDIR). Only whoever may write the destination directory can
// make a name there, and could remove or rename what is there as well; in a
// sticky directory the rename of a caller without privilege does not replace
// another user's name (EPERM) where the file system keeps the sticky rule.
//
// Thread-safety: no state of its own; the caller's flag cache is the
// caller's to share or not.
#ifndef KELU_DIR_FREERENAME_H_
#define KELU_DIR_FREERENAME_H_

#include <sys/stat.h>

#include "string/throws.h"

namespace Kelu {

// The system calls a rename to a free name makes, for a caller with its own
// table of them (the tool); each as the system call, retried on EINTR.
struct FreeRenameCalls {
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*fstatat)(int dirFd, const char* name, struct stat* st, int flags);
};

// Renames from (in the directory open at fromDir) to to (in toDir) where to
// is free, as said above. flagWorks (where given) caches whether the file
// system takes the flag: once refused, it is cleared and later calls go
// straight to the status call. 0, or -1 with errno (EEXIST: to is taken;
// else the errno of the failed call).
int RenameToFreeName(const FreeRenameCalls& calls, int fromDir, const char* from, int toDir,
                     const char* to, bool* flagWorks = nullptr) KL_NOTHROW;
// The same through the directory component's own table (posix_dir.h).
int RenameToFreeName(int fromDir, const char* from, int toDir, const char* to,
                     bool* flagWorks = nullptr) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_DIR_FREERENAME_H_
