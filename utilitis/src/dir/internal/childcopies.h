// A read lease refused for a writer that is a copy alone. A child holds a
// copy of every descriptor its parent had open as it was made, until it
// replaces its image (those that are close-on-exec) or ends: a file written
// through a descriptor this process has closed since (a copy's destination)
// still counts as open for writing while such a child lives on. A move asks
// again once those copies are gone, so that it fails for no writer that is
// none; a real writer (another process, a child that keeps its copy across
// its image or past the wait) still refuses it.
#ifndef KELU_DIR_INTERNAL_CHILDCOPIES_H_
#define KELU_DIR_INTERNAL_CHILDCOPIES_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dir/internal/entries.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// The decimal number a name of the process file system holds (a process,
// a thread, a descriptor), or -1.
long NumberOf(const char* name) KL_NOTHROW;

// Calls each(number, dirFd, name) for every entry of the directory at path
// that a decimal number names, dirFd being the listing's own descriptor,
// until each returns false. 0, or the errno of the listing.
template <class Each>
int ForEachNumbered(const char* path, Each each) KL_NOTHROW {
  const int fd = PosixDirOpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (fd < 0) return errno;
  DIR* dir = PosixDirFdOpen(fd);
  if (dir == nullptr) {
    const int err = errno;
    PosixClose(fd);
    return err;
  }
  const DirStream stream(dir);
  try {
    while (const struct dirent* e = PosixReadDir(dir)) {
      const long n = NumberOf(e->d_name);
      if (n >= 0 && !each(n, fd, e->d_name)) break;
    }
  } catch (const dirExp&) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

// What the children of this process (of any of its threads) hold of the
// file of status file, as the process file system shows their descriptors.
struct ChildHolds {
  static constexpr int kHolders = 8;
  bool children = false;  // a child there is (also one that has ended, not reaped)
  bool copies = false;    // one holds a close-on-exec descriptor of it open for writing
  // One holds one that is not close-on-exec, or one that it kept through a
  // whole wait before, or cannot be looked at.
  bool kept = false;
  int holders[kHolders];  // the first of those that hold copies
  int holderCount = 0;
};
// 0 and what they hold into *holds, or the errno of the look (ENOENT where
// there is no process file system).
int LookAtChildren(const struct stat& file, ChildHolds* holds) KL_NOTHROW;

// Takes a read lease on fd, the file of status file, which was just refused
// (EAGAIN) for a writer, neither of this process's descriptors: where what
// refused it may be a child's copy (a start of the library's under way,
// platform/childstarts.h; a child that holds a close-on-exec copy of a
// descriptor open for writing), waits for the copies to go and asks again,
// as long as only copies can be seen, up to two seconds in all; a child that
// holds its copy through the whole wait is taken for a writer from then on
// (until it ends), so that no later move waits for it again. Where no
// copy is seen but the process has children, the lease is asked for a few
// times more over some tens of milliseconds: a child that replaces its image
// drops its copies as the system leaves the call, after they vanish from
// what it shows. 0: the lease is held; EAGAIN: a writer that is no copy, or
// copies that stayed, or children that could not be looked at; else the
// lease's errno. Never acts on a cancellation.
int LeaseAfterChildCopies(int fd, const struct stat& file) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_CHILDCOPIES_H_
