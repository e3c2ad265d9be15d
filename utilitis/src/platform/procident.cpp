#include "platform/procident.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nocancel.h"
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

// No cancellation point: nothing unwinds through here, and a descriptor must
// not be left closed or not.
void Close(int fd) {
  CNoCancelGuard noCancel;
  GetPlatformPosixCalls().close(fd);
}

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
  {
    CNoCancelGuard noCancel;  // a cancellation point, where nothing may unwind
    while ((n = GetPlatformPosixCalls().poll(&ended, 1, 0)) < 0 && errno == EINTR) {
    }
  }
  if (n < 0) return ProcessFate::kUnknown;
  return n > 0 && (ended.revents & POLLIN) != 0 ? ProcessFate::kEnded : ProcessFate::kLives;
}

namespace {

// A thread as its stat file shows it: ended (a zombie, or gone), on its way
// out, or running on.
enum class ThreadEnd { kRuns, kEnding, kEnded, kUnknown };

// The system's mark of a thread that has begun to exit, in the flags of its
// stat file, and the bit of SIGKILL in the signals pending for it.
const unsigned long kExitingFlag = 0x4;
const unsigned long long kKillPending = 1ull << (SIGKILL - 1);

ThreadEnd EndOfThread(const char* taskDir, const char* tid) {
  char path[PATH_MAX];
  const int length = snprintf(path, sizeof path, "%s/%s/stat", taskDir, tid);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return ThreadEnd::kUnknown;
  stringEx text;
  if (!ReadProcText(path, text, kStatMaxBytes)) {
    return errno == ENOENT || errno == ESRCH ? ThreadEnd::kEnded : ThreadEnd::kUnknown;
  }
  // The fields follow the name in parentheses: the state first, the flags
  // seventh, the signals pending for the thread alone twenty-ninth.
  const size_t close = text.rfind(')');
  if (close == stringEx::npos) return ThreadEnd::kUnknown;
  const char* p = text.c_str() + close + 1;
  char state = 0;
  unsigned long flags = 0;
  for (int field = 0; field <= 28; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return ThreadEnd::kUnknown;
    if (field == 0) {
      state = *p;
      if (state == 'Z' || state == 'X' || state == 'x') return ThreadEnd::kEnded;
    } else if (field == 6) {
      flags = strtoul(p, nullptr, 10);
    } else if (field == 28) {
      const unsigned long long pending = strtoull(p, nullptr, 10);
      return (flags & kExitingFlag) != 0 || (pending & kKillPending) != 0 ? ThreadEnd::kEnding
                                                                          : ThreadEnd::kRuns;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return ThreadEnd::kUnknown;
}

// Closes a process descriptor as its scope ends, unwinding too.
class CPidFdHolder {
 public:
  explicit CPidFdHolder(PidFd* pidfd) : pidfd_(pidfd) {}
  ~CPidFdHolder() { ClosePidFd(pidfd_); }
  CPidFdHolder(const CPidFdHolder&) = delete;
  CPidFdHolder& operator=(const CPidFdHolder&) = delete;

 private:
  PidFd* pidfd_;
};

// The milliseconds left until deadline (null: -1, no limit), at most cap
// (-1: none); 0 once it has passed.
int MillisecondsLeft(const struct timespec* deadline, int cap) {
  if (deadline == nullptr) return cap;
  struct timespec now;
  GetPlatformPosixCalls().clock_gettime(CLOCK_REALTIME, &now);
  const long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000 +
                         (deadline->tv_nsec - now.tv_nsec + 999999) / 1000000;
  if (left <= 0) return 0;
  if (cap >= 0 && left > cap) return cap;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

ProcessEnd EndOfProcess(pid_t pid) KL_NOTHROW {
  char taskDir[PATH_MAX];
  if (pid <= 0 || !ProcName(pid, "task", taskDir, sizeof taskDir)) return ProcessEnd::kUnknown;
  // A /proc of this process's PID namespace, whose files name the processes
  // by the ids it knows: no /proc, or another namespace's, tells nothing.
  if (!ProcShowsThisProcess()) return ProcessEnd::kUnknown;
  PlatformPosixCalls& calls = GetPlatformPosixCalls();
  CNoCancelGuard noCancel;  // nothing unwinds here, and the listing is closed
  DIR* dir = calls.opendir(taskDir);
  if (dir == nullptr) {
    return errno == ENOENT || errno == ESRCH ? ProcessEnd::kGone : ProcessEnd::kUnknown;
  }
  ProcessEnd end = ProcessEnd::kEnded;
  for (;;) {
    errno = 0;
    const struct dirent* entry = calls.readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) end = ProcessEnd::kUnknown;
      break;
    }
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const ThreadEnd thread = EndOfThread(taskDir, entry->d_name);
    if (thread == ThreadEnd::kRuns) {
      end = ProcessEnd::kLives;
      break;
    }
    if (thread == ThreadEnd::kUnknown) {
      end = ProcessEnd::kUnknown;
      break;
    }
    if (thread == ThreadEnd::kEnding) end = ProcessEnd::kEnding;
  }
  calls.closedir(dir);
  return end;
}

int AwaitEndingProcess(pid_t pid, const struct timespec* deadline) KL_CANCELS {
  PidFd pidfd;
  // A process that is gone has closed its files; where the system gives no
  // descriptor of it, /proc alone tells.
  if (!OpenPidFd(pid, &pidfd) && errno == ESRCH) return 0;
  CPidFdHolder holder(&pidfd);
  const bool descriptor = pidfd.fd >= 0;
  for (;;) {
    if (descriptor && FateByPidFd(pidfd) == ProcessFate::kEnded) return 0;
    // Every thread a zombie: its files are closed. Gone from /proc: reaped,
    // or hidden from this user, who cannot tell.
    if (EndOfProcess(pid) != ProcessEnd::kEnding) return 0;
    const int left = MillisecondsLeft(deadline, descriptor ? -1 : 1);
    if (left == 0) return ETIMEDOUT;
    if (descriptor) {
      // Readable once the process has ended: the system's own wait.
      struct pollfd ended = {pidfd.fd, POLLIN, 0};
      if (GetPlatformPosixCalls().poll(&ended, 1, left) < 0 && errno != EINTR) return 0;
    } else {
      const struct timespec pause = {0, 1000000};
      PosixPause(pause);
    }
  }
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
