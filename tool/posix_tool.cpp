/*
 * Routes every system call the tool makes through one table of function pointers, which a test may
 * swap entry by entry. The table is built once, on first use, from the system's functions and from
 * small local adapters that give variadic or missing calls a fixed signature. Each public wrapper
 * looks the table up anew on every call, so a swapped entry takes effect at once. Most wrappers go
 * through Retried, which repeats the call after EINTR. The directory-stream calls, close, readlink
 * and poll are made exactly once.
 */
#include "posix_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kelu {
namespace {

// glibc may offer no wrapper for openat2, so the call is made by number. Where the build's headers
// do not define SYS_openat2, it fails with ENOSYS, as any kernel without the call would.
int SystemOpenAt2(int dirFd, const char* path, struct open_how* how, size_t size) {
#ifdef SYS_openat2
  return static_cast<int>(syscall(SYS_openat2, dirFd, path, how, size));
#else
  (void)dirFd;
  (void)path;
  (void)how;
  (void)size;
  errno = ENOSYS;
  return -1;
#endif
}

// openat is variadic, so it cannot fill a table entry with fixed parameters; this adapter always
// passes the mode.
int SystemOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}

// fcntl is variadic too; this adapter and the next fix its third argument as a lock record or as
// an int, one for each table entry.
int SystemFcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

int SystemFcntlFlags(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

int SystemRenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

// Calls fn until it is not interrupted.
template <class Fn>
auto Retried(Fn fn) -> decltype(fn()) {
  decltype(fn()) rc;
  // fn runs at least once. It is repeated only when it returns a negative value with errno EINTR;
  // any other failure is returned with errno as fn left it. Example: an fsync interrupted once and
  // then done returns 0.
  do {
    rc = fn();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

ToolPosixCalls& GetToolPosixCalls() KL_NOTHROW {
  // A function-local static, so it is built on the first call and shared after that. Aggregate
  // initialisation is positional, so these names must stay in the order of ToolPosixCalls' fields;
  // two entries of the same type swapped would still compile.
  static ToolPosixCalls calls = {
      SystemOpenAt2, SystemOpenAt,    ::fstatat,        ::fstat,         ::chmod,    ::fchmod,
      ::fstatvfs,    SystemFcntlLock, SystemFcntlFlags, SystemRenameAt2, ::unlinkat, ::dup,
      ::fdopendir,   ::readdir,       ::closedir,       ::close,         ::fsync,    ::write,
      ::fstatfs,     ::readlink,      ::pread,          ::fallocate,     ::poll};
  return calls;
}

int PosixOpenAt2(int dirFd, const char* path, struct open_how* how) KL_NOTHROW {
  // The size passed is that of the open_how this build declares, which openat2 uses to tell which
  // fields the caller knows.
  return Retried([&] { return GetToolPosixCalls().openat2(dirFd, path, how, sizeof(*how)); });
}

int PosixOpenAt(int dirFd, const char* path, int flags, mode_t mode) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().openat(dirFd, path, flags, mode); });
}

int PosixFStatAtName(int dirFd, const char* path, struct stat* st, int flags) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fstatat(dirFd, path, st, flags); });
}

int PosixFStatFd(int fd, struct stat* st) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fstat(fd, st); });
}

int PosixChmodPath(const char* path, mode_t mode) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().chmod(path, mode); });
}

int PosixChmodFd(int fd, mode_t mode) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fchmod(fd, mode); });
}

int PosixFStatVfs(int fd, struct statvfs* st) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fstatvfs(fd, st); });
}

int PosixSetOfdLock(int fd, struct flock* lock) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl(fd, F_OFD_SETLK, lock); });
}

int PosixSetProcessLock(int fd, struct flock* lock) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl(fd, F_SETLK, lock); });
}

int PosixGetProcessLock(int fd, struct flock* lock) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl(fd, F_GETLK, lock); });
}

int PosixGetOfdLock(int fd, struct flock* lock) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl(fd, F_OFD_GETLK, lock); });
}

int PosixGetStatusFlags(int fd) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl_flags(fd, F_GETFL, 0); });
}

int PosixSetStatusFlags(int fd, int flags) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fcntl_flags(fd, F_SETFL, flags); });
}

int PosixRenameAtFlags(int fromDir, const char* from, int toDir, const char* to,
                       unsigned flags) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().renameat2(fromDir, from, toDir, to, flags); });
}

int PosixUnlinkAt(int dirFd, const char* path) KL_NOTHROW {
  // With flags 0 it removes only names that are not directories, since AT_REMOVEDIR is not passed.
  return Retried([&] { return GetToolPosixCalls().unlinkat(dirFd, path, 0); });
}

int PosixDupFd(int fd) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().dup(fd); });
}

DIR* PosixFdOpenDir(int fd) KL_NOTHROW { return GetToolPosixCalls().fdopendir(fd); }

struct dirent* PosixReadDirEntry(DIR* dir) KL_NOTHROW {
  // readdir returns null both at the end and on a failure, and sets errno only on a failure.
  // Clearing errno first lets the caller tell the two apart.
  errno = 0;
  return GetToolPosixCalls().readdir(dir);
}

int PosixCloseDirStream(DIR* dir) KL_NOTHROW { return GetToolPosixCalls().closedir(dir); }

int PosixCloseFd(int fd) KL_NOTHROW { return GetToolPosixCalls().close(fd); }

int PosixFsyncFd(int fd) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fsync(fd); });
}


ssize_t PosixWriteFd(int fd, const void* data, size_t length) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().write(fd, data, length); });
}

int PosixFStatFs(int fd, struct statfs* st) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fstatfs(fd, st); });
}

ssize_t PosixReadLinkPath(const char* path, char* buf, size_t size) KL_NOTHROW {
  return GetToolPosixCalls().readlink(path, buf, size);
}

ssize_t PosixPReadFd(int fd, void* data, size_t length, off_t offset) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().pread(fd, data, length, offset); });
}

int PosixFallocateFd(int fd, int mode, off_t offset, off_t length) KL_NOTHROW {
  return Retried([&] { return GetToolPosixCalls().fallocate(fd, mode, offset, length); });
}

int PosixPollOne(int fd, short events, int timeoutMs) KL_NOTHROW {
  // revents starts at 0 and is filled by poll.
  struct pollfd one = {fd, events, 0};
  const int ready = GetToolPosixCalls().poll(&one, 1, timeoutMs);
  // With one descriptor, a positive count means it has events, so its nonzero revents is returned.
  // A timeout gives 0 and a failure gives -1, both passed through unchanged.
  return ready > 0 ? one.revents : ready;
}

}  // namespace Kelu
