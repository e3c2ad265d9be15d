// The process-wide handling of fatal failures. The first construction of
// CErrHndInit in the process ignores the signals that must not end it
// (SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU), routes the fatal
// signals (SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP) to OnFatalSignal,
// blocks SIGRTMIN for every thread created later, and installs the memory-
// exhaustion, unexpected-exception and terminate handlers. Each fatal handler
// writes one line to standard error, whether or not a default log is
// installed, then one Fatal record under "util.errhnd" to the default log
// (when one is installed; record and flush go through platform/loghook.h),
// flushes it and ends the process with _exit(-1): exit status 255, no exit
// handlers, no static destructors. The line is the program's name
// (program_invocation_short_name), ": " and the record's first line, for an
// unexpected exception followed by " @ " and the first line of the
// exception's message (control characters shown as '?'), so
//   kestrum: not enough memory, process aborted
//   kestrum: process has been terminated in an unexpected way
//   kestrum: unrecoverable underlaying error ocurred: invalid memory reference
//   kestrum: an unexpected exception has occured, process aborted @ <message>
// It is built in fixed storage and written with write(2) (again after a short
// count): nothing is allocated, so it is said also when memory ran out. A
// handler never waits for good: when the line, the record and the flush have
// not finished within two seconds (a lock held by a thread that waits
// forever, a logger or standard error blocked on a full pipe), the process
// ends the same way. (Ten seconds in a ThreadSanitizer build, whose run-time
// stops the handler for seconds to report its allocations.)
// The signals it ignores are the library's own choice: a child the library
// starts gets them back at their default action before its program runs,
// except those the program had ignored already when the handlers were
// installed (ResetStartupIgnoredSignals).
// Every object file of the library with a static initialiser constructs its
// own static CErrHndInit first:
//
//   namespace { CErrHndInit errHndInit; }
//
// Thread-safety: CErrHndInit is constructed by static initialisers only; the
// handlers may run on any thread and exit at once when entered a second time.
#ifndef KELU_PLATFORM_ERRHND_H_
#define KELU_PLATFORM_ERRHND_H_

#include <signal.h>
#include <stdint.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CErrHndInit {
 public:
  // Counts the construction; the first one in the process calls
  // PlatformStartupHook and installs the handlers.
  CErrHndInit() KL_NOTHROW;

  // The installation steps alone, without the counter and the hook.
  static void InstallHandlers() KL_NOTHROW;
  // The process-wide construction counter.
  static int32_t* GetInitCounter() KL_NOTHROW;
};

// Fills *set with the signals that the installation set to ignored from
// another disposition (a signal already ignored then is the program's choice
// and not among them).
void GetStartupIgnoredSignals(sigset_t* set) KL_NOTHROW;
// Sets the signals of GetStartupIgnoredSignals that are still ignored back to
// their default action; for a process about to replace its image. A signal
// caught or set to default since then is left as it is. Async-signal-safe.
void ResetStartupIgnoredSignals() KL_NOTHROW;

// A hook for platform set-up that must precede the handlers; does nothing here.
void PlatformStartupHook() KL_NOTHROW;

// Ends the process with status 255 at once, without exit handlers; flushes the
// default log first when flushLog is true.
[[noreturn]] void AbortProcess(bool flushLog) KL_NOTHROW;

// The fatal handlers; each writes its line to standard error, logs, flushes
// the default log and ends the process. Given to std::set_new_handler; on a
// thread with an out-of-memory hook (below) it calls the hook instead, which
// throws.
[[noreturn]] void OnOutOfMemory();
// Sets the function that OnOutOfMemory calls on this thread instead of
// ending the process (null: none), for work that fails whole and cleanly
// when memory runs out, such as a load of the configuration store; returns
// the one it replaces. The hook must throw. Every other thread, and this one
// without a hook, still ends the process when memory runs out.
typedef void (*OutOfMemoryHook)();
OutOfMemoryHook SetThreadOutOfMemoryHook(OutOfMemoryHook hook) KL_NOTHROW;
// Given to std::set_terminate.
[[noreturn]] void OnTerminate() KL_NOTHROW;
// Given to std::set_unexpected: an exception left a function through its
// declared exception list.
[[noreturn]] void OnUnexpectedException() KL_NOTHROW;
// The SA_SIGINFO handler of the fatal signals, installed with the C
// library's own signals in its mask (AddReservedSignals): no cancellation
// unwinds a thread out of it and leaves the process running.
[[noreturn]] void OnFatalSignal(int signo, siginfo_t* info, void* context) KL_NOTHROW;

// The multi-line description of a fatal signal that OnFatalSignal logs: the
// headline, signal number and name, reason, pid, tid, error number, address
// and the interrupted thread's context pointer.
stringEx DescribeSignalInfo(const siginfo_t& info, const void* context);

}  // namespace Kelu

#endif  // KELU_PLATFORM_ERRHND_H_
