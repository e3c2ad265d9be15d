#include "platform/posix_platform.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace Kelu {

namespace {

// Linux has no hardware information base to query; the kernel's list of
// configured processors answers the same question.
int HostHwCpuCount(uint32_t* count) {
  const int n = get_nprocs_conf();
  if (n < 1) return -1;
  *count = static_cast<uint32_t>(n);
  return 0;
}

int HostIoctl(int fd, unsigned long request) { return ::ioctl(fd, request, 0); }

// The C library may lack wrappers of the newer calls: they are made directly.
int HostPidFdOpen(pid_t pid, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int HostPidFdSendSignal(int pidfd, int signal, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, info, flags));
}

}  // namespace

PlatformPosixCalls& GetPlatformPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static PlatformPosixCalls calls = {::uname,         ::sysconf,
                                     ::clock_gettime, HostHwCpuCount,
                                     ::getpid,        ::kill,
                                     ::stat,          ::fstat,
                                     ::close,         ::readlink,
                                     ::poll,          HostIoctl,
                                     HostPidFdOpen,   HostPidFdSendSignal,
                                     ::nanosleep,     ::opendir,
                                     ::readdir,       ::closedir};
  return calls;
}

int PosixUname(struct utsname* name) KL_NOTHROW { return GetPlatformPosixCalls().uname(name); }

long PosixSysconf(int name) KL_NOTHROW { return GetPlatformPosixCalls().sysconf(name); }

int PosixClockGetTime(clockid_t clock, struct timespec* now) KL_NOTHROW {
  return GetPlatformPosixCalls().clock_gettime(clock, now);
}

int PosixHwCpuCount(uint32_t* count) KL_NOTHROW { return GetPlatformPosixCalls().hw_ncpu(count); }

int PosixPidFdOpen(pid_t pid, unsigned int flags) KL_NOTHROW {
  return GetPlatformPosixCalls().pidfd_open(pid, flags);
}

int PosixPidFdSendSignal(int pidfd, int signal) KL_NOTHROW {
  return GetPlatformPosixCalls().pidfd_send_signal(pidfd, signal, nullptr, 0);
}

int PosixPause(const struct timespec& length) KL_CANCELS {
  return GetPlatformPosixCalls().nanosleep(&length, nullptr);
}

}  // namespace Kelu
