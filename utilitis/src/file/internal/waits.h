// How the system files wait for a peer where a cancellation can act. A read,
// write or open that would wait for the other side of a pipe, FIFO, socket
// or terminal (or a lock another process holds) waits in poll, which changes
// nothing and is a cancellation point; the call with an effect (the read,
// write, open or lock) is made only once it will not wait, with cancellation
// held off, so that a request never lands after the effect and loses it.
// What cannot wait in poll (the open of a FIFO with no reader, a lock another
// process holds) pauses between attempts (platform/retrypause.h).
#ifndef KELU_FILE_INTERNAL_WAITS_H_
#define KELU_FILE_INTERNAL_WAITS_H_

#include <stdint.h>

#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// How a descriptor's transfers wait, learnt from its type once per owned
// descriptor (kinds 2 and 3 may carry kFifo).
enum WaitKind : int32_t {
  kWaitUnknown = 0,
  // A regular file, a directory, a block device: nothing to wait for.
  kNeverWaits = 1,
  // A pipe, a socket, a character device: the call is made without waiting
  // (RWF_NOWAIT), and where it would wait the thread waits in poll.
  kNoWaitFirst = 2,
  // One that refuses RWF_NOWAIT (a FIFO opened by name, a terminal, a
  // system that refuses preadv2): the thread waits in poll, then calls.
  kPollFirst = 3,
  // With 2 or 3: a pipe or FIFO, whose read finds the end also before its
  // first writer came (a FIFO opened without waiting for one).
  kFifo = 4,
};

// The kind of fd from its status; kNeverWaits when it cannot be read (the
// transfer then reports why).
int32_t WaitKindOf(int fd) KL_NOTHROW;

// Whether a transfer on fd returns at once where it would wait (O_NONBLOCK).
bool IsNonBlocking(int fd) KL_NOTHROW;

// The events of fd that are there now (poll without waiting); 0 when none,
// -1 when poll fails.
int EventsNow(int fd, short events) KL_CANCELS;

// Waits until fd has one of events (or hangs up, or fails). A cancellation
// point; a failure of poll ends the wait (the transfer that follows reports).
void AwaitEvents(int fd, short events) KL_CANCELS;

// Whether a read of fd that found the end (0 bytes) may have come before the
// first writer of a FIFO opened without waiting for one: nothing there and
// no writer gone yet (poll shows neither data nor a hang-up).
bool NoWriterYet(int fd) KL_CANCELS;

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_WAITS_H_
