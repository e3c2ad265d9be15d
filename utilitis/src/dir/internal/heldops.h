// Acts on names in directories held for search only (O_PATH, as the walk
// holds them, since callers may lack read): forcing such a directory to the
// device, setting a mode through a descriptor, and making a symbolic link as
// a copy of another one.
#ifndef KELU_DIR_INTERNAL_HELDOPS_H_
#define KELU_DIR_INTERNAL_HELDOPS_H_

#include <sys/stat.h>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// Forces the entries of the directory held at dirFd to the device: through a
// descriptor of it open for reading, or where the caller may not read it,
// its whole file system (ForceFileSystem), through onSameFs (an open file on it, such as a
// copy just placed there) where given, else through the nearest directory
// above it on that file system the caller may read (every file system where
// there is none). 0 or the errno of the failure.
int ForceHeldDir(int dirFd, int onSameFs = -1) KL_NOTHROW;
// Forces the file system that holds fd (syncfs), or where the system or the
// file system refuses that (SyncFsRefused), every file system (sync). 0 or
// the errno of syncfs.
int ForceFileSystem(int fd) KL_NOTHROW;

// Sets the permission bits of what fd holds (O_PATH will do, which fchmod
// does not take) through the descriptor's own name under /proc, which leads
// to what fd holds whatever its names hold by now. 0 or the errno.
int ChmodHeld(int fd, mode_t mode) KL_NOTHROW;

// Makes the symbolic link name in the directory dirFd with target, as a copy
// of the link whose status is like, which fromName holds in the directory
// fromDir: with its owner and group where the caller may give them (as mv
// and cp -a do, so that a link of another user stays that user's and is
// never taken for the caller's), its extended attributes (those a link may
// hold: trusted and security ones) and with keepTimes its times
// (GiveLinkLike). 0, or the errno of the failure (the link is then not made,
// or taken away again).
int MakeLinkLike(const char* target, int dirFd, const char* name, const struct stat& like,
                 bool keepTimes, int fromDir, const char* fromName) KL_NOTHROW;
// Gives the link the caller just made at name in dirFd what MakeLinkLike
// gives it. The owner and attributes are given to the link made, looked at
// through a descriptor of its own, never to what another user puts at the
// name meanwhile, and read from the link like, never from another put at
// fromName since (ESTALE); the status of the link given it goes to made
// (where not null; zeroed where the name no longer holds a link of the
// caller's). 0, or the errno of the failure (the link then taken away
// again).
int GiveLinkLike(int dirFd, const char* name, const struct stat& like, bool keepTimes,
                 struct stat* made, int fromDir, const char* fromName) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_HELDOPS_H_
