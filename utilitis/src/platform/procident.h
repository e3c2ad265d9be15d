// A process's identity, for the components that must tell processes apart
// across forks, deaths and reused ids (the named objects, the store's
// savers): the PID namespace the calling process lives in, a descriptor of a
// process (pidfd) and whether the process behind it has ended, and a
// process's start time as /proc shows it. /proc is read under the process
// file system's root (procfs.h); where it is missing or cannot be read (a
// chroot, a sandbox without /proc), the kernel's process descriptors tell
// what they can. The system calls go through the platform's table
// (posix_platform.h), so tests can refuse them.
// Thread-safety: every function may be called from any thread.
#ifndef KELU_PLATFORM_PROCIDENT_H_
#define KELU_PLATFORM_PROCIDENT_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// A PID namespace as the system names it: the device and inode of its
// namespace file (<root>/<pid>/ns/pid, or the descriptor the kernel gives of
// it). All zero: none known.
struct PidNamespace {
  uint64_t device;
  uint64_t inode;
};

bool SamePidNamespace(const PidNamespace& a, const PidNamespace& b) KL_NOTHROW;

// As the system shows it: "pid:[<inode>]". Throws std::bad_alloc.
stringEx ShownPidNamespace(const PidNamespace& ns);

// Why the calling process's PID namespace could not be had: the error of the
// look at <root>/self/ns/pid, and the call of the descriptors' way that failed
// ("pidfd_open", "ioctl(PIDFD_GET_PID_NAMESPACE)", "fstat") with its error.
struct PidNamespaceFailure {
  int procErr;
  const char* call;
  int callErr;
};

// The calling process's PID namespace: from <root>/self/ns/pid, else (no
// /proc, or one that does not show this process) from a descriptor of the
// process (PIDFD_GET_PID_NAMESPACE), which gives the same device and inode.
// False, with *failure, where neither answers (an older kernel or a
// container profile that lacks the descriptors' call, too: ENOSYS, EPERM,
// ENOTTY, EINVAL).
bool ThisPidNamespace(PidNamespace* ns, PidNamespaceFailure* failure) KL_NOTHROW;

// A descriptor of a process, and what it is (its device and inode), which
// tells it from a descriptor given the same number after a close.
struct PidFd {
  int fd;  // -1: none
  uint64_t device;
  uint64_t inode;
};

// Opens a descriptor of process pid: false, with errno (and fd -1), where
// the system gives none (an older kernel or a container profile: ENOSYS,
// EPERM; no descriptor left: EMFILE).
bool OpenPidFd(pid_t pid, PidFd* pidfd) KL_NOTHROW;
void ClosePidFd(PidFd* pidfd) KL_NOTHROW;

enum class ProcessFate { kLives, kEnded, kUnknown };

// The fate the descriptor tells of its process, while it is still the
// descriptor opened (a process that closed its descriptors may have given
// the number to another file): kEnded once the process has ended, though
// nobody reaped it. kUnknown where it cannot tell.
ProcessFate FateByPidFd(const PidFd& pidfd) KL_NOTHROW;

// How far the threads of process pid have come in ending, as
// <root>/<pid>/task shows them: kLives while one of them runs on (neither
// ending nor ended); kEnding while none does and one at least is on its way
// out (the system marks it exiting, or a SIGKILL waits for it: the whole
// process was killed, or another thread called exit(), and the system takes
// each thread down in turn); kEnded when every thread shown has ended (a
// zombie). kGone when the process has no task directory (it was reaped, or a
// /proc mounted to hide other users' processes hides it); kUnknown when it
// cannot be read (no /proc, or one of another PID namespace; no descriptor
// left, no memory).
enum class ProcessEnd { kLives, kEnding, kEnded, kGone, kUnknown };
ProcessEnd EndOfProcess(pid_t pid) KL_NOTHROW;

// Waits while process pid (of the calling process's PID namespace) is ending
// (EndOfProcess), until it has ended, with every file it held closed: 0 once
// it has, and at once where it runs on, is gone, or cannot be looked at;
// ETIMEDOUT at deadline on the real-time clock (null: none). Sleeps on a
// descriptor of the process, else (an older kernel or a sandbox refuses
// them) looks again every millisecond. A cancellation point while it sleeps;
// the descriptor is closed as the thread unwinds.
int AwaitEndingProcess(pid_t pid, const struct timespec* deadline) KL_CANCELS;

// The state letter and the start time (clock ticks since boot) that
// <root>/<pid>/stat shows of process pid (0: of the calling process, through
// <root>/self). False when it cannot be read or lacks the fields.
bool ReadProcStart(pid_t pid, char* state, uint64_t* started) KL_NOTHROW;

// Whether <root>/self names the calling process by its own id: a /proc of
// its own PID namespace, whose files name the processes by the ids it knows
// them by.
bool ProcShowsThisProcess() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_PROCIDENT_H_
