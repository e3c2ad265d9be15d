// The fork fence: the sections of work that a fork must not cut in two. Any
// number of threads may be inside at once, and a thread may enter again; a
// fork waits until no other thread is inside and keeps new ones out until it
// is made, so a forked child finds what they make whole or not begun, and no
// lock they take held by a thread it does not have. The fork waits only for
// the sections under way when it asks; it and the threads it keeps out
// sleep meanwhile. Entering and leaving cost an atomic addition each while
// no fork is under way. The fence is one row of the fork rules
// (platform/forkrules.h), whose handlers close it after the locks a fork
// waits for are taken. The library's users:
// text conversion (its one-time set-ups and the back ends' opening and
// closing of converters, inside which the C library and ICU hold locks of
// their own), the regular-expression programs (what is added to a
// program's shared automata under its lock), and the calls into the C
// library that hold a lock of its own which a child's call of the same kind
// would take: the named semaphores' open and close, the environment's set
// and put, the loader's open, look-up and close, the user and group
// look-ups, and the registration of exit handlers. (The C library makes its
// memory allocator's, its streams' and its name service's locks right in a
// child itself; the local zone is read before the fork, time/time.cpp.)
//
// Rule that keeps the wait finite: a thread inside never waits for anything
// the forking thread may hold. A section takes only locks that are taken
// inside the fence alone (or that its thread holds already), and the
// process lock (GetProcessEnvLock) only before entering. Likewise a thread
// kept out holds nothing that a fork handler waits for: the process lock's
// handler only tries it.
//
// Thread-safety: any thread may enter, and any number of threads may fork at
// once: their forks pass the fence one at a time. A fork made from inside a
// section does not wait for its own thread, whose section the child finds as
// it stood: no section of the library forks.
//
//   { CForkFenceGuard fence; ...iconv_open... }
#ifndef KELU_PLATFORM_FORKFENCE_H_
#define KELU_PLATFORM_FORKFENCE_H_

#include "platform/nocancel.h"
#include "string/throws.h"

namespace Kelu {

// Enters the fence, waiting while a fork is under way (at once when the
// calling thread is inside already, or is the one forking: a fork handler
// may convert text); every entry is left once.
void EnterForkFence() KL_NOTHROW;
void LeaveForkFence() KL_NOTHROW;

// Holds the calling thread inside the fence for a scope, with its
// cancellation held off (platform/nocancel.h): a section runs calls inside
// which the C library or ICU hold locks of their own, which a thread unwound
// by its cancellation would leave held for good, as a fork would in its child.
class CForkFenceGuard {
 public:
  CForkFenceGuard() KL_NOTHROW { EnterForkFence(); }
  ~CForkFenceGuard() { LeaveForkFence(); }

  CForkFenceGuard(const CForkFenceGuard&) = delete;
  CForkFenceGuard& operator=(const CForkFenceGuard&) = delete;

 private:
  CNoCancelGuard noCancel_;  // made before the entry, gone after the leaving
};

}  // namespace Kelu

#endif  // KELU_PLATFORM_FORKFENCE_H_
