#include "platform/posix_platform.h"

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

}  // namespace

PlatformPosixCalls& GetPlatformPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static PlatformPosixCalls calls = {::uname, ::sysconf, ::clock_gettime, HostHwCpuCount};
  return calls;
}

int PosixUname(struct utsname* name) KL_NOTHROW { return GetPlatformPosixCalls().uname(name); }

long PosixSysconf(int name) KL_NOTHROW { return GetPlatformPosixCalls().sysconf(name); }

int PosixClockGetTime(clockid_t clock, struct timespec* now) KL_NOTHROW {
  return GetPlatformPosixCalls().clock_gettime(clock, now);
}

int PosixHwCpuCount(uint32_t* count) KL_NOTHROW { return GetPlatformPosixCalls().hw_ncpu(count); }

}  // namespace Kelu
