// Which descriptors' calls wait for a peer. A read or write of a pipe, FIFO,
// socket or character device (a terminal among them) may wait for the other
// side: it is made as the C library's cancellation point it is, the call
// itself the wait (file/posix_file.h, the ...Waiting forms). A regular file's,
// a directory's or a block device's never waits for anyone: it is made with
// cancellation held off, so that no request lands after bytes moved.
#ifndef KELU_FILE_INTERNAL_WAITS_H_
#define KELU_FILE_INTERNAL_WAITS_H_

#include <stdint.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// How a descriptor's transfers wait, learnt once per owned descriptor.
enum WaitKind : int32_t {
  kWaitUnknown = 0,
  kNeverWaits = 1,     // a regular file, a directory, a block device
  kWaitsForPeer = 2,   // a pipe, a FIFO, a socket, a character device
};

// The kind of fd from its status. kNeverWaits where the status cannot be
// read: the transfer made next reports why (held off, it acts on no request).
int32_t WaitKindOf(int fd) KL_NOTHROW;

// Whether an open of a file of this mode may wait for a peer: a FIFO's, for
// its other side.
bool OpenMayWait(mode_t mode) KL_NOTHROW;

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_WAITS_H_
