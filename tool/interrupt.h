// The signals by which a user stops a run (SIGINT, SIGTERM, SIGHUP): the
// first one is noted and the run ends at the next point that looks for it,
// after the write under way, saying where it stopped; a second one ends the
// process at once. The process then ends by the signal itself, so that its
// parent sees it killed by it (a shell reports 128 plus the number).
#ifndef KELU_TOOL_INTERRUPT_H_
#define KELU_TOOL_INTERRUPT_H_

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

// Thrown where a wipe stops for a signal; its code is the signal's number.
KELU_DECLARE_EXP(interruptExp, utilExp);

// Notes the first of the signals that arrives from now on; each one that was
// ignored when the process started stays ignored. Once one came, all three
// get their default action back: the next one ends the process at once.
void CatchInterrupts() KL_NOTHROW;

// The signal that asked the run to stop, 0 while none did.
int InterruptSignal() KL_NOTHROW;

// Throws interruptExp when a signal asked the run to stop.
void StopIfInterrupted();

// The signal's name: "SIGINT", "SIGTERM" or "SIGHUP".
const char* InterruptName(int signal) KL_NOTHROW;

// Ends the process by signal, with its default action; returns only where
// the signal does not end it (it is blocked or ignored).
void EndBySignal(int signal) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_TOOL_INTERRUPT_H_
