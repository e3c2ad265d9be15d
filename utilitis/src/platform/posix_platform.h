// Thin wrappers of the system queries behind the platform services (system
// identity, configuration values, the boot-time clock, a process's identity),
// and the host's stand-in for the processor-count query of the hardware
// information base. Every
// wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and
// must restore it afterwards). Swap entries only while no other thread uses
// the component.
#ifndef KELU_PLATFORM_POSIX_PLATFORM_H_
#define KELU_PLATFORM_POSIX_PLATFORM_H_

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the platform component.
struct PlatformPosixCalls {
  int (*uname)(struct utsname* name);
  long (*sysconf)(int name);
  int (*clock_gettime)(clockid_t clock, struct timespec* now);
  // The hardware processor count: 0 and the count stored in *count, or -1.
  int (*hw_ncpu)(uint32_t* count);
  // A process's identity (procident.h).
  pid_t (*getpid)();
  int (*kill)(pid_t pid, int signal);
  int (*stat)(const char* path, struct stat* status);
  int (*fstat)(int fd, struct stat* status);
  int (*close)(int fd);
  ssize_t (*readlink)(const char* path, char* out, size_t size);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout);
  // An ioctl that takes no argument (0 is passed).
  int (*ioctl)(int fd, unsigned long request);
  // A descriptor that refers to the process pid itself.
  int (*pidfd_open)(pid_t pid, unsigned int flags);
  // Sends signal to the process of a process descriptor (0: none, a check).
  int (*pidfd_send_signal)(int pidfd, int signal, siginfo_t* info, unsigned int flags);
  int (*nanosleep)(const struct timespec* length, struct timespec* left);
  // The listing of a process's threads (procident.h).
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
};

// The table the wrappers below call through; tests swap its entries.
PlatformPosixCalls& GetPlatformPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it set it.
int PosixUname(struct utsname* name) KL_NOTHROW;
long PosixSysconf(int name) KL_NOTHROW;
int PosixClockGetTime(clockid_t clock, struct timespec* now) KL_NOTHROW;
// The number of processors the hardware reports: 0 with the count in *count,
// or -1 when the system cannot say.
int PosixHwCpuCount(uint32_t* count) KL_NOTHROW;
// The entries of a process's identity are called through the table by
// procident.cpp alone; the two process-descriptor calls also have wrappers.
int PosixPidFdOpen(pid_t pid, unsigned int flags) KL_NOTHROW;
// pidfd_send_signal without information or flags.
int PosixPidFdSendSignal(int pidfd, int signal) KL_NOTHROW;
// Sleeps length (nanosleep, without the time left). A cancellation point.
int PosixPause(const struct timespec& length) KL_CANCELS;

}  // namespace Kelu

#endif  // KELU_PLATFORM_POSIX_PLATFORM_H_
