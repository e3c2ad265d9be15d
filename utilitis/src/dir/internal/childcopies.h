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

#include <sys/stat.h>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// What the children of this process (of any of its threads) hold of the
// file of status file, as the process file system shows their descriptors.
struct ChildHolds {
  bool children = false;  // a child there is (also one that has ended, not reaped)
  bool copies = false;    // one holds a close-on-exec descriptor of it open for writing
  bool kept = false;      // one holds one that is not close-on-exec, or cannot be looked at
};
// 0 and what they hold into *holds, or the errno of the look (ENOENT where
// there is no process file system).
int LookAtChildren(const struct stat& file, ChildHolds* holds) KL_NOTHROW;

// Takes a read lease on fd, the file of status file, which was just refused
// (EAGAIN) for a writer, neither of this process's descriptors: where what
// refused it may be a child's copy (a start of the library's under way,
// platform/childstarts.h; a child that holds a close-on-exec copy of a
// descriptor open for writing), waits for the copies to go and asks again,
// as long as only copies can be seen, up to two seconds in all. Where no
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
