#include "platform/procident.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_platform.h"
#include "platform/procfs.h"

namespace Kelu {

namespace {

// The process descriptors' request for the PID namespace of their process
// (Linux 6.11 and later; the C library's headers may not have it yet).
const unsigned long kPidFdGetPidNamespace = _IO(0xFF, 5);

// The most a stat file of /proc takes: a line of some fifty numbers and a
// command name of at most 64 bytes.
const size_t kStatMaxBytes = 4096;

// "<root>/self/<name>" or "<root>/<pid>/<name>" into out; false where it does
// not fit.
bool ProcName(pid_t pid, const char* name, char* out, size_t size) {
  const char* root = GetProcFsConfig().root;
  const int n = pid == 0 ? snprintf(out, size, "%s/self/%s", root, name)
                         : snprintf(out, size, "%s/%ld/%s", root, static_cast<long>(pid), name);
  return n > 0 && static_cast<size_t>(n) < size;
}

void Close(int fd) { GetPlatformPosixCalls().close(fd); }

int FStat(int fd, struct stat* status) {
  int result;
  while ((result = GetPlatformPosixCalls().fstat(fd, status)) != 0 && errno == EINTR) {
  }
  return result;
}

bool Fail(PidNamespaceFailure* failure, int procErr, const char* call, int callErr) {
  failure->procErr = procErr;
  failure->call = call;
  failure->callErr = callErr;
  return false;
}

// The PID namespace told by a descriptor of the calling process.
bool PidNamespaceByDescriptor(PidNamespace* ns, int procErr, PidNamespaceFailure* failure) {
  PlatformPosixCalls& calls = GetPlatformPosixCalls();
  const int pidfd = PosixPidFdOpen(calls.getpid(), 0);
  if (pidfd < 0) return Fail(failure, procErr, "pidfd_open", errno);
  int nsfd;
  while ((nsfd = calls.ioctl(pidfd, kPidFdGetPidNamespace)) < 0 && errno == EINTR) {
  }
  const int ioctlErr = errno;
  Close(pidfd);
  if (nsfd < 0) return Fail(failure, procErr, "ioctl(PIDFD_GET_PID_NAMESPACE)", ioctlErr);
  struct stat status;
  const bool seen = FStat(nsfd, &status) == 0;
  const int statErr = errno;
  Close(nsfd);
  if (!seen) return Fail(failure, procErr, "fstat", statErr);
  ns->device = static_cast<uint64_t>(status.st_dev);
  ns->inode = static_cast<uint64_t>(status.st_ino);
  return true;
}

}  // namespace

bool SamePidNamespace(const PidNamespace& a, const PidNamespace& b) KL_NOTHROW {
  return a.device == b.device && a.inode == b.inode;
}

stringEx ShownPidNamespace(const PidNamespace& ns) {
  stringEx text;
  text.format(48, "pid:[%llu]", static_cast<unsigned long long>(ns.inode));
  return text;
}

bool ThisPidNamespace(PidNamespace* ns, PidNamespaceFailure* failure) KL_NOTHROW {
  char path[PATH_MAX];
  int procErr = ENAMETOOLONG;
  if (ProcName(0, PROC_PID_NS, path, sizeof path)) {
    struct stat status;
    int result;
    while ((result = GetPlatformPosixCalls().stat(path, &status)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
      ns->device = static_cast<uint64_t>(status.st_dev);
      ns->inode = static_cast<uint64_t>(status.st_ino);
      return true;
    }
    procErr = errno;
  }
  return PidNamespaceByDescriptor(ns, procErr, failure);
}

bool OpenPidFd(pid_t pid, PidFd* pidfd) KL_NOTHROW {
  pidfd->fd = -1;
  pidfd->device = pidfd->inode = 0;
  const int fd = PosixPidFdOpen(pid, 0);
  if (fd < 0) return false;
  struct stat status;
  if (FStat(fd, &status) != 0) {
    const int err = errno;
    Close(fd);
    errno = err;
    return false;
  }
  pidfd->fd = fd;
  pidfd->device = static_cast<uint64_t>(status.st_dev);
  pidfd->inode = static_cast<uint64_t>(status.st_ino);
  return true;
}

void ClosePidFd(PidFd* pidfd) KL_NOTHROW {
  if (pidfd->fd >= 0) Close(pidfd->fd);
  pidfd->fd = -1;
}

ProcessFate FateByPidFd(const PidFd& pidfd) KL_NOTHROW {
  if (pidfd.fd < 0) return ProcessFate::kUnknown;
  struct stat status;
  if (FStat(pidfd.fd, &status) != 0 || static_cast<uint64_t>(status.st_dev) != pidfd.device ||
      static_cast<uint64_t>(status.st_ino) != pidfd.inode) {
    return ProcessFate::kUnknown;
  }
  // Only a process descriptor takes a signal: another kind of descriptor that
  // shares the same inode (older kernels) is refused (EBADF). One of a
  // process that is not this one's to signal (EPERM), or that lives in a PID
  // namespace above this one's (EINVAL), is still told by its readiness.
  if (PosixPidFdSendSignal(pidfd.fd, 0) != 0) {
    if (errno == ESRCH) return ProcessFate::kEnded;
    if (errno != EPERM && errno != EINVAL) return ProcessFate::kUnknown;
  }
  struct pollfd ended = {pidfd.fd, POLLIN, 0};
  int n;
  while ((n = GetPlatformPosixCalls().poll(&ended, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return ProcessFate::kUnknown;
  return n > 0 && (ended.revents & POLLIN) != 0 ? ProcessFate::kEnded : ProcessFate::kLives;
}

bool ReadProcStart(pid_t pid, char* state, uint64_t* started) KL_NOTHROW {
  char path[PATH_MAX];
  if (!ProcName(pid, PROC_STAT, path, sizeof path)) return false;
  stringEx text;
  if (!ReadProcText(path, text, kStatMaxBytes)) return false;
  // The name in parentheses may hold anything, ')' too: the fields follow
  // the last one. The state is the first of them, the start time the
  // twentieth.
  const size_t close = text.rfind(')');
  if (close == stringEx::npos) return false;
  const char* p = text.c_str() + close + 1;
  for (int field = 0; field < 20; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 0) *state = *p;
    if (field == 19) {
      char* end = nullptr;
      *started = strtoull(p, &end, 10);
      return end != p;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return false;
}

bool ProcShowsThisProcess() KL_NOTHROW {
  char path[PATH_MAX];
  const int length = snprintf(path, sizeof path, "%s/self", GetProcFsConfig().root);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
  char self[32];
  const ssize_t n = GetPlatformPosixCalls().readlink(path, self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  char* end = nullptr;
  const long id = strtol(self, &end, 10);
  return end != self && *end == '\0' && id == static_cast<long>(getpid());
}

}  // namespace Kelu
