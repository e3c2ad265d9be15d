// Thin wrappers of the system calls by which the tool walks the tree below a
// pattern's directory and reaches each matched file: calls relative to a
// directory descriptor, never a path resolved twice. Every wrapper calls the
// system through the tool's table of function pointers, so a test can put a
// double in place of one entry (and must restore it afterwards). The tool
// runs on one thread; tests swap entries only while no wipe runs elsewhere.
#ifndef KELU_TOOL_POSIX_TOOL_H_
#define KELU_TOOL_POSIX_TOOL_H_

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the tool.
struct ToolPosixCalls {
  // openat2(2); fails with ENOSYS where the kernel lacks it.
  int (*openat2)(int dirFd, const char* path, struct open_how* how, size_t size);
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  int (*fstat)(int fd, struct stat* st);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fstatvfs)(int fd, struct statvfs* st);
  // fcntl(2) with a lock record: F_OFD_SETLK and the like.
  int (*fcntl)(int fd, int cmd, struct flock* lock);
  // fcntl(2) with an int argument: F_GETFL and F_SETFL.
  int (*fcntl_flags)(int fd, int cmd, int arg);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  int (*dup)(int fd);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*close)(int fd);
  int (*fsync)(int fd);
  ssize_t (*write)(int fd, const void* data, size_t length);
  int (*fstatfs)(int fd, struct statfs* st);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  ssize_t (*pread)(int fd, void* data, size_t length, off_t offset);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
};

// The table the wrappers below call through; tests swap its entries.
ToolPosixCalls& GetToolPosixCalls() KL_NOTHROW;

// Each returns what the system call returns and leaves errno as it set it;
// the calls that may be interrupted are retried on EINTR. PosixClose is not:
// Linux releases the descriptor also when close is interrupted.
int PosixOpenAt2(int dirFd, const char* path, struct open_how* how) KL_NOTHROW;
int PosixOpenAt(int dirFd, const char* path, int flags, mode_t mode) KL_NOTHROW;
int PosixFStatAtName(int dirFd, const char* path, struct stat* st, int flags) KL_NOTHROW;
int PosixFStatFd(int fd, struct stat* st) KL_NOTHROW;
int PosixChmodPath(const char* path, mode_t mode) KL_NOTHROW;
int PosixChmodFd(int fd, mode_t mode) KL_NOTHROW;
int PosixFStatVfs(int fd, struct statvfs* st) KL_NOTHROW;
int PosixFStatFs(int fd, struct statfs* st) KL_NOTHROW;
ssize_t PosixReadLinkPath(const char* path, char* buf, size_t size) KL_NOTHROW;
// Sets the open file description's lock lock without waiting (F_OFD_SETLK).
int PosixSetOfdLock(int fd, struct flock* lock) KL_NOTHROW;
// Looks for a lock that would keep lock from being set (F_OFD_GETLK): lock
// then describes it, else its type is F_UNLCK.
int PosixGetOfdLock(int fd, struct flock* lock) KL_NOTHROW;
// Sets the process's lock lock without waiting (F_SETLK): where the kernel
// has no locks of open file descriptions (before 3.15).
int PosixSetProcessLock(int fd, struct flock* lock) KL_NOTHROW;
// Looks for a lock of another process that would keep lock from being set
// (F_GETLK), as PosixGetOfdLock does, where the kernel has no locks of open
// file descriptions.
int PosixGetProcessLock(int fd, struct flock* lock) KL_NOTHROW;
// The open file description's status flags (F_GETFL), or -1.
int PosixGetStatusFlags(int fd) KL_NOTHROW;
// Sets them (F_SETFL: O_APPEND, O_DIRECT, O_NONBLOCK and the like).
int PosixSetStatusFlags(int fd, int flags) KL_NOTHROW;
// renameat2 of from in fromDir to to in toDir with flags.
int PosixRenameAtFlags(int fromDir, const char* from, int toDir, const char* to,
                       unsigned flags) KL_NOTHROW;
int PosixUnlinkAt(int dirFd, const char* path) KL_NOTHROW;
int PosixDupFd(int fd) KL_NOTHROW;
DIR* PosixFdOpenDir(int fd) KL_NOTHROW;
// The next entry, or null at the end (errno 0) or on a failure (errno set).
struct dirent* PosixReadDirEntry(DIR* dir) KL_NOTHROW;
int PosixCloseDirStream(DIR* dir) KL_NOTHROW;
int PosixCloseFd(int fd) KL_NOTHROW;
// fsync(2) of a descriptor (of a directory: its entries reach the device).
int PosixFsyncFd(int fd) KL_NOTHROW;
// One write(2) of up to length bytes; returns the bytes written or -1.
ssize_t PosixWriteFd(int fd, const void* data, size_t length) KL_NOTHROW;
// One pread(2) of up to length bytes at offset; returns the bytes read or -1.
ssize_t PosixPReadFd(int fd, void* data, size_t length, off_t offset) KL_NOTHROW;
// fallocate(2) of length bytes at offset, with mode's flags.
int PosixFallocateFd(int fd, int mode, off_t offset, off_t length) KL_NOTHROW;
// One poll(2) of a single descriptor for events, waiting at most timeoutMs
// (-1: no bound); returns its revents, 0 when the time ran out, or -1 (errno
// set; EINTR when a signal's handler ran: the caller looks why).
int PosixPollOne(int fd, short events, int timeoutMs) KL_NOTHROW;

// A descriptor closed at the end of its scope (a failing close is dropped).
class CFd {
 public:
  CFd() KL_NOTHROW : fd_(-1) {}
  explicit CFd(int fd) KL_NOTHROW : fd_(fd) {}
  ~CFd() { Reset(-1); }
  CFd(CFd&& other) KL_NOTHROW : fd_(other.fd_) { other.fd_ = -1; }
  CFd& operator=(CFd&& other) KL_NOTHROW {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;

  int Get() const KL_NOTHROW { return fd_; }
  bool Valid() const KL_NOTHROW { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() KL_NOTHROW {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor and holds fd.
  void Reset(int fd) KL_NOTHROW {
    if (fd_ >= 0) PosixCloseFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace Kelu

#endif  // KELU_TOOL_POSIX_TOOL_H_
