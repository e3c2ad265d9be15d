// Blocking system calls made cancellation points the way the C library makes
// its own blocking calls ones: the calling thread's cancellation acts at once
// for the length of the call, so a request pending as the call begins, or
// made while it blocks, unwinds the thread from there, and the system's call
// keeps every meaning it has (its queue, its prompt hand-off, its errors).
// AsCancellationPoint makes one of a call the C library does not (flock's
// wait): as with the C library's own, a request may also act just after the
// call took effect (a lock granted), which the caller gives back as it
// unwinds (a guard whose destructor undoes it unless the call returned).
// OpenAtAsCancellationPoint makes one of an open that loses no descriptor to
// that window. Both end as the C library's own do: a request made during
// the call whose signal is still on its way is taken in before they return
// (it acts there), never in a later call made held off. Where cancellation
// is held off, the plain calls.
// Thread-safety: act on the calling thread alone.
//
//   CLockWaitUndo undo(fd);  // lets go of the lock unless Returned()
//   const int result = AsCancellationPoint(flock, fd, LOCK_EX);
//   undo.Returned();
#ifndef KELU_PLATFORM_CANCELPOINT_H_
#define KELU_PLATFORM_CANCELPOINT_H_

#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {

// call(first, second), as a cancellation point: its result, errno as call
// left it.
// Requires: call is the C library's wrapper of a system call, or a function
// without cleanups (no object with a destructor, no handler) that takes no
// lock and allocates nothing: the unwinding may leave it at any instruction.
// Declares no exception list: an unwinding that starts at any of its
// instructions passes only through a function without handlers, cleanups or
// an exception list (elsewhere the C++ runtime ends the process).
int AsCancellationPoint(int (*call)(int, int), int first, int second);

// openat(dirFd, name, flags, mode) as a cancellation point that leaves no
// descriptor behind: the open is the system's own, with every wait it makes
// (a FIFO's for its other side, on the FIFO it began with; a leased file's
// for the lease's break) and every answer. A request made before the call,
// or while the open waits, unwinds the thread from there with nothing
// opened; one that lands just as the open completed (the window of the C
// library's own open, whose descriptor the unwinding loses) unwinds it with
// the descriptor closed again. Effects beyond the descriptor stay, as after
// the C library's open: a file the open made, a lease's break begun. Where
// cancellation is held off, the plain call. Returns the descriptor, or -1
// with errno. Written for x86-64 Linux; elsewhere the C library's open,
// whose window may lose a descriptor.
int OpenAtAsCancellationPoint(int dirFd, const char* name, int flags, mode_t mode) KL_CANCELS;

}  // namespace Kelu

#endif  // KELU_PLATFORM_CANCELPOINT_H_
