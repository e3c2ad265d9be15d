// Thin wrappers of the system calls behind system files, standard-I/O files
// and pipes. Every wrapper calls the system through the component's table of
// function pointers, so a test can put a failing double in place of one entry
// (and must restore it afterwards). The table is shared by all threads: swap
// entries only while no other thread uses the component.
#ifndef KELU_FILE_POSIX_FILE_H_
#define KELU_FILE_POSIX_FILE_H_

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the file component.
struct FilePosixCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*dup)(int fd);
  int (*flock)(int fd, int operation);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  int (*fsync)(int fd);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* status);
  int (*futimens)(int fd, const struct timespec times[2]);
  // fcntl with F_SETLK or F_SETLKW.
  int (*setlock)(int fd, int command, struct flock* lock);
  // fcntl with F_GETFL (flags unused) or F_SETFL.
  int (*fileflags)(int fd, int command, int flags);
  int (*pipe2)(int fds[2], int flags);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  // ioctl with FIONREAD.
  int (*bytes_readable)(int fd, int* count);
  FILE* (*fopen)(const char* path, const char* mode);
  FILE* (*fdopen)(int fd, const char* mode);
  int (*fclose)(FILE* stream);
  void* (*mmap)(void* hint, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*msync)(void* address, size_t length, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  // Extended attributes of an open file.
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // open relative to the directory open at dirFd.
  int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
  // The status of what a name names (flags 0 or AT_SYMLINK_NOFOLLOW).
  int (*fstatat)(int dirFd, const char* name, struct stat* status, int flags);
  // Extended attributes by path (links followed), for a file held as a path
  // alone (O_PATH), which the calls above refuse: through /proc/self/fd/N
  // (ProcSelfFdName).
  ssize_t (*listxattr)(const char* path, char* list, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  int (*setxattr)(const char* path, const char* name, const void* value, size_t size, int flags);
  int (*removexattr)(const char* path, const char* name);
};

// The table the wrappers below call through; tests swap its entries.
FilePosixCalls& GetFilePosixCalls() KL_NOTHROW;

// Each wrapper makes the call once, returns what the system returns and leaves
// errno as the system set it. Those that wrap a cancellation point with an
// effect (open, openat, close, read, write, fsync, the lock commands of fcntl,
// fopen, fclose, msync) hold the caller's cancellation off for the call:
// nothing may unwind through them, and a descriptor must not be left closed
// or not, nor bytes taken and dropped. A request made meanwhile is taken up by
// the library operation that called them.
//
// The ...Waiting forms make the same call as the C library's cancellation
// point it is, for a call that may wait for the other side of a descriptor
// (a pipe's, FIFO's, socket's or terminal's bytes or room; an open, which
// may find a FIFO, or a leased file) or for another process's byte-range
// lock: the call itself is the wait, with every meaning the system gives it
// (a terminal's VMIN and VTIME, a socket's time limits, a datagram written
// whole, EDEADLK), and a cancelled thread unwinds out of it. A request that
// arrives while the thread waits acts with the call undone (the system
// interrupts the wait); one that arrives as the call returns may act with
// its effect done (bytes taken or written, a lock granted): the C library
// switches to asynchronous cancellation around the call and cannot tell the
// two apart. Their callers say what becomes of such an effect. The opens
// leave none: the table's open and openat are the system's opens made
// cancellation points that close what they opened as such a request unwinds
// the thread (platform/cancelpoint.h).
int PosixOpen(const char* path, int flags, mode_t mode) KL_NOTHROW;
int PosixOpenWaiting(const char* path, int flags, mode_t mode) KL_CANCELS;
// openat ("File" in its name: the tool has a wrapper of its own named after
// the bare call).
int PosixFileOpenAt(int dirFd, const char* name, int flags, mode_t mode) KL_NOTHROW;
int PosixFileOpenAtWaiting(int dirFd, const char* name, int flags, mode_t mode) KL_CANCELS;
// fstatat, named as PosixFileOpenAt is.
int PosixFileStatAt(int dirFd, const char* name, struct stat* status, int flags) KL_NOTHROW;
int PosixClose(int fd) KL_NOTHROW;
int PosixDup(int fd) KL_NOTHROW;
int PosixFlock(int fd, int operation) KL_NOTHROW;
ssize_t PosixRead(int fd, void* buffer, size_t length) KL_NOTHROW;
ssize_t PosixWrite(int fd, const void* buffer, size_t length) KL_NOTHROW;
ssize_t PosixReadWaiting(int fd, void* buffer, size_t length) KL_CANCELS;
ssize_t PosixWriteWaiting(int fd, const void* buffer, size_t length) KL_CANCELS;
int PosixFsync(int fd) KL_NOTHROW;
off_t PosixLseek(int fd, off_t offset, int whence) KL_NOTHROW;
int PosixFtruncate(int fd, off_t length) KL_NOTHROW;
int PosixFstat(int fd, struct stat* status) KL_NOTHROW;
int PosixFutimens(int fd, const struct timespec times[2]) KL_NOTHROW;
int PosixSetLock(int fd, int command, struct flock* lock) KL_NOTHROW;
// fcntl F_SETLKW.
int PosixSetLockWaiting(int fd, struct flock* lock) KL_CANCELS;
// The open file's status flags (F_GETFL), or -1.
int PosixGetFileFlags(int fd) KL_NOTHROW;
// Sets the open file's status flags (F_SETFL).
int PosixSetFileFlags(int fd, int flags) KL_NOTHROW;
int PosixPipe2(int fds[2], int flags) KL_NOTHROW;
// A cancellation point: a cancelled thread unwinds out of the wait.
int PosixPoll(struct pollfd* fds, nfds_t count, int timeout_ms) KL_CANCELS;
int PosixBytesReadable(int fd, int* count) KL_NOTHROW;
FILE* PosixFopen(const char* path, const char* mode) KL_NOTHROW;
FILE* PosixFdopen(int fd, const char* mode) KL_NOTHROW;
int PosixFclose(FILE* stream) KL_NOTHROW;
void* PosixMmap(void* hint, size_t length, int protection, int flags, int fd,
                off_t offset) KL_NOTHROW;
int PosixMunmap(void* address, size_t length) KL_NOTHROW;
int PosixMsync(void* address, size_t length, int flags) KL_NOTHROW;
int PosixFchmod(int fd, mode_t mode) KL_NOTHROW;
int PosixFchown(int fd, uid_t owner, gid_t group) KL_NOTHROW;
ssize_t PosixFListXattr(int fd, char* list, size_t size) KL_NOTHROW;
ssize_t PosixFGetXattr(int fd, const char* name, void* value, size_t size) KL_NOTHROW;
int PosixFSetXattr(int fd, const char* name, const void* value, size_t size, int flags) KL_NOTHROW;
int PosixFRemoveXattr(int fd, const char* name) KL_NOTHROW;
ssize_t PosixListXattr(const char* path, char* list, size_t size) KL_NOTHROW;
ssize_t PosixGetXattr(const char* path, const char* name, void* value, size_t size) KL_NOTHROW;
int PosixSetXattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) KL_NOTHROW;
int PosixRemoveXattr(const char* path, const char* name) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_FILE_POSIX_FILE_H_
