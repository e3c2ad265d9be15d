#include "log/posix_log.h"

#include <fcntl.h>

namespace Kelu {

namespace {

int HostFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

}  // namespace

LogPosixCalls& GetLogPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static LogPosixCalls calls = {HostFcntl};
  return calls;
}

int PosixGetFileFlags(int fd) KL_NOTHROW { return GetLogPosixCalls().fcntl(fd, F_GETFL, 0); }

int PosixSetFileFlags(int fd, int flags) KL_NOTHROW {
  return GetLogPosixCalls().fcntl(fd, F_SETFL, flags);
}

}  // namespace Kelu
