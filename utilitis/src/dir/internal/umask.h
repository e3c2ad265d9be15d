// The calling thread's umask, for the copies that take their source's
// permission bits under it where the system does not apply it itself.
#ifndef KELU_DIR_INTERNAL_UMASK_H_
#define KELU_DIR_INTERNAL_UMASK_H_

#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// The calling thread's umask (a thread that shares no file-system context,
// unshare(CLONE_FS), has its own), learned without changing it (umask(2)
// would, for a moment, for every thread that shares it): read once, when
// first asked for, from the thread's status under the process file system
// (platform/procfs.h). Where that cannot be read, the bits the system takes
// from the mode of a file made for the purpose in the directory held at
// dirFd (unnamed where the file system allows, else removed at once): the
// umask, or where the directory has a default ACL, which the system applies
// instead, what that ACL withholds from the file's owner, group and others
// (learned anew for each directory). 077 where neither tells. An object
// answers for the thread that asks it; it is not to be shared.
class CUmask {
 public:
  mode_t Get(int dirFd) KL_NOTHROW;

 private:
  int value_ = -1;
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_UMASK_H_
