// Which descriptors' calls wait for a peer, and how an open that may wait is
// made. A read or write of a pipe, FIFO, socket, character device (a
// terminal among them) or of any descriptor the library cannot tell (an
// event, timer, signal or watch descriptor, whose status shows no file type;
// one whose status cannot be read) may wait for the other side: it is made as
// the C library's cancellation point it is, the call itself the wait
// (file/posix_file.h, the ...Waiting forms). A regular file's, a directory's
// or a block device's never waits for anyone: it is made with cancellation
// held off, so that no request lands after bytes moved.
#ifndef KELU_FILE_INTERNAL_WAITS_H_
#define KELU_FILE_INTERNAL_WAITS_H_

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// How a descriptor's transfers wait, learnt once per owned descriptor.
enum WaitKind : int32_t {
  kWaitUnknown = 0,
  kNeverWaits = 1,    // a regular file, a directory, a block device
  kWaitsForPeer = 2,  // anything else, and what cannot be told
};

// The kind of fd from its status; kWaitsForPeer where the status cannot be
// read.
int32_t WaitKindOf(int fd) KL_NOTHROW;

// One open of flags by open(waiting, flags, mode), where a request can come:
// the waiting form (the system's open made a cancellation point that leaves
// no descriptor behind), unless the open makes the file new, which waits for
// no one and is made held off: a creation is tried first as exclusive, and
// only a file found there is opened waiting. The descriptor, or -1 with
// errno.
template <class Open>
int OpenWaitingUnlessNew(Open open, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    const int made = open(false, flags | O_EXCL, mode);
    if (made >= 0 || errno != EEXIST) return made;
  }
  return open(true, flags, mode);
}

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_WAITS_H_
