// The library's children outside the exit table (a shell command, the mount
// command, a child between its start and its registration) beside the SIGCHLD
// handler of process/exittbl.h. Where the program had SIGCHLD ignored before
// the library installed that handler, the handler reaps the children outside
// the table, as the system would have; a child the library itself waits for
// by its process id must stay for that wait. CForeignReapHold holds that
// reaping back while the library starts or waits for such a child; the
// handler leaves the other children outside the table unreaped meanwhile and
// the last hold to go has them reaped then.
//
// Thread-safety: every function may be called from any thread;
// ForeignReapHeld is async-signal-safe.
//
//   { CForeignReapHold hold; spawn the child; wait for it; }
#ifndef KELU_MISC_CHILDREAP_H_
#define KELU_MISC_CHILDREAP_H_

#include "string/throws.h"

namespace Kelu {

class CForeignReapHold {
 public:
  CForeignReapHold() KL_NOTHROW;
  ~CForeignReapHold();
  CForeignReapHold(const CForeignReapHold&) = delete;
  CForeignReapHold& operator=(const CForeignReapHold&) = delete;
};

// For the SIGCHLD handler, before it reaps a child outside the table: true
// while a hold is taken (the child must stay), and the last hold to go then
// calls the reaper. Async-signal-safe.
bool ForeignReapHeld() KL_NOTHROW;
// Sets the function the last hold to go calls when children were left
// unreaped for it: the exit table's reaping, set when its handler is
// installed. Requires: reap is async-signal-safe and may run on any thread.
void SetForeignReaper(void (*reap)()) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_CHILDREAP_H_
