// A blocking system call that the C library does not make a cancellation
// point (flock's wait, for one) made one the way the C library makes its own
// blocking calls ones: the calling thread's cancellation acts at once for the
// length of the call, so a request pending as the call begins, or made while
// it blocks, unwinds the thread from there, and the system's call keeps every
// meaning it has (its queue, its prompt hand-off, its errors). As with the C
// library's own, a request may also act just after the call took effect (a
// lock granted): the caller gives that back as it unwinds (a guard whose
// destructor undoes it unless the call returned). Where cancellation is held
// off, the plain call. Thread-safety: acts on the calling thread alone.
//
//   CLockWaitUndo undo(fd);  // lets go of the lock unless Returned()
//   const int result = AsCancellationPoint(flock, fd, LOCK_EX);
//   undo.Returned();
#ifndef KELU_PLATFORM_CANCELPOINT_H_
#define KELU_PLATFORM_CANCELPOINT_H_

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

}  // namespace Kelu

#endif  // KELU_PLATFORM_CANCELPOINT_H_
