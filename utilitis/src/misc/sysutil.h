// Small platform services: the system's line break and the detection of the
// line break a text source uses, the last system error and its text, ignoring
// the user signals, running a shell command and releasing a thread's caches.
// Nothing here throws.
//
// Thread-safety: every function may run on any thread. IgnoreUserSignals
// changes process-wide dispositions; DetectLineBreak moves the position of the
// source it is given, which no other thread may use meanwhile.
#ifndef KELU_MISC_SYSUTIL_H_
#define KELU_MISC_SYSUTIL_H_

#include <stddef.h>

#include "data/dataobject.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// "\n", as a read-only view of constant text.
stringEx GetSysLineBreak();
wstringEx GetSysLineBreakW();

// The line break a text uses, judged from one read of probeSize bytes (0:
// 8192; the wide form 16384, read as 4-byte characters) from where source
// stands: "\r\n" when every break is a CR LF pair, "\r" when CRs outnumber
// LFs, else "\n" (also when nothing could be read or anything failed). After a
// read of at least one byte the source is put back to its beginning. The read
// acts on no cancellation: a request made meanwhile acts at the caller's next
// cancellation point.
stringEx DetectLineBreak(TSeekableSource& source, size_t probeSize) KL_NOTHROW;
wstringEx DetectLineBreakW(TSeekableSource& source, size_t probeSize) KL_NOTHROW;

// The calling thread's errno.
int GetLastSysError() KL_NOTHROW;

// The C library's text for the error number err, without a final LF and then
// without a final CR.
//   GetSysErrorDesc(ENOENT) -> "No such file or directory"
stringEx GetSysErrorDesc(int err) KL_NOTHROW;

// Sets SIGUSR1 and/or SIGUSR2 to be ignored; failures are not reported.
void IgnoreUserSignals(bool ignoreUsr1, bool ignoreUsr2) KL_NOTHROW;

// Runs command with "/bin/sh -c" and waits for it, as system(3) does: returns
// the shell's wait status; when the shell cannot run, the status of a shell
// that ended with exit status 127 (errno says why); -1 with errno when no
// child can be made. While it waits, SIGINT and SIGQUIT are ignored in the
// process (until the last of several waiting threads returns) and SIGCHLD is
// blocked in the calling thread. The shell starts with the caller's signal
// mask, SIGINT and SIGQUIT as the process had them, and the signals the
// library's start-up handlers ignored at their default action.
// A command holding a NUL does not run (cut there it would be another
// command): -1 with errno EINVAL. The wait is a cancellation point, as
// system(3)'s: a cancelled thread kills the shell (SIGKILL), reaps it and puts
// the signals back as it unwinds; a request held off meanwhile acts at the
// next call's entry. Nothing else lets an exception out.
int ExecSysCmd(const stringEx& command) KL_CANCELS;
// The same after converting command to the system encoding; a command that
// has no exact system form (ConvWStrToSysStrExact) does not run: -1 with
// errno EILSEQ.
int ExecSysCmd(const wstringEx& command) KL_CANCELS;

// Releases the calling thread's cached text converters and the string
// classes' compiled-pattern cache entries.
void ReleaseThreadCaches() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_SYSUTIL_H_
