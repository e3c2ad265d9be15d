/*
 * Binds the file component's system calls to one table of function pointers and defines each Posix
 * wrapper as a single call through that table. A wrapper whose call has an effect that must not be
 * lost holds cancellation off with a CNoCancelGuard for the call; the Waiting forms and PosixPoll
 * call the same entry unguarded so their wait can be cancelled, and the rest call straight
 * through. The table's open and openat entries decide at each call whether the open is a
 * cancellation point. The variadic fcntl and ioctl go through fixed-signature adapters, since a
 * variadic function cannot fill a typed pointer.
 */
#include "file/posix_file.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/cancelpoint.h"
#include "platform/nocancel.h"

namespace Kelu {

namespace {

// The system's opens: where a request can come, cancellation points that
// leave no descriptor behind; elsewhere the plain call.
int HostOpen(const char* path, int flags, mode_t mode) {
  // AT_FDCWD resolves a relative path from the working directory, as the plain open would; the
  // plain call serves when no request can arrive.
  return CancellationCanArrive() ? OpenAtAsCancellationPoint(AT_FDCWD, path, flags, mode)
                                 : ::open(path, flags, mode);
}
int HostOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  return CancellationCanArrive() ? OpenAtAsCancellationPoint(dirFd, name, flags, mode)
                                 : ::openat(dirFd, name, flags, mode);
}
// Serves F_SETLK and F_SETLKW alike; the command alone decides whether the call waits.
int HostSetLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int HostFileFlags(int fd, int command, int flags) {
  // F_GETFL takes no third argument, so flags is dropped for it; any other command passes it on.
  return command == F_GETFL ? ::fcntl(fd, F_GETFL) : ::fcntl(fd, command, flags);
}
// FIONREAD writes the number of bytes ready to read into *count.
int HostBytesReadable(int fd, int* count) { return ::ioctl(fd, FIONREAD, count); }

}  // namespace

// Entries are bound by position, so their order must follow FilePosixCalls field for field;
// swapping two fields of the same signature would still compile and call the wrong function.
// Returning a reference lets a test's replacement reach every wrapper.
FilePosixCalls& GetFilePosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static FilePosixCalls calls = {
      HostOpen,      ::close,     ::dup,       ::flock,           ::read,     ::write,
      ::fsync,       ::lseek,     ::ftruncate, ::fstat,           ::futimens, HostSetLock,
      HostFileFlags, ::pipe2,     ::poll,      HostBytesReadable, ::fopen,    ::fdopen,
      ::fclose,      ::mmap,      ::munmap,    ::msync,           ::fchmod,   ::fchown,
      ::flistxattr,  ::fgetxattr, ::fsetxattr, ::fremovexattr,    HostOpenAt, ::fstatat,
      ::listxattr,   ::getxattr,  ::setxattr,  ::removexattr};
  return calls;
}

int PosixOpen(const char* path, int flags, mode_t mode) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().open(path, flags, mode);
}
// The same entry as PosixOpen, only without the guard.
int PosixOpenWaiting(const char* path, int flags, mode_t mode) KL_CANCELS {
  return GetFilePosixCalls().open(path, flags, mode);
}
int PosixFileOpenAt(int dirFd, const char* name, int flags, mode_t mode) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().openat(dirFd, name, flags, mode);
}
int PosixFileOpenAtWaiting(int dirFd, const char* name, int flags, mode_t mode) KL_CANCELS {
  return GetFilePosixCalls().openat(dirFd, name, flags, mode);
}
// No guard: a status query has no effect to lose.
int PosixFileStatAt(int dirFd, const char* name, struct stat* status, int flags) KL_NOTHROW {
  return GetFilePosixCalls().fstatat(dirFd, name, status, flags);
}
int PosixClose(int fd) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().close(fd);
}
// dup waits for nothing, so it runs without the guard.
int PosixDup(int fd) KL_NOTHROW { return GetFilePosixCalls().dup(fd); }
int PosixFlock(int fd, int operation) KL_NOTHROW {
  return GetFilePosixCalls().flock(fd, operation);
}
ssize_t PosixRead(int fd, void* buffer, size_t length) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().read(fd, buffer, length);
}
ssize_t PosixWrite(int fd, const void* buffer, size_t length) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().write(fd, buffer, length);
}
// The same read as PosixRead; the guard is the only difference between the two forms.
ssize_t PosixReadWaiting(int fd, void* buffer, size_t length) KL_CANCELS {
  return GetFilePosixCalls().read(fd, buffer, length);
}
ssize_t PosixWriteWaiting(int fd, const void* buffer, size_t length) KL_CANCELS {
  return GetFilePosixCalls().write(fd, buffer, length);
}
int PosixFsync(int fd) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().fsync(fd);
}
off_t PosixLseek(int fd, off_t offset, int whence) KL_NOTHROW {
  return GetFilePosixCalls().lseek(fd, offset, whence);
}
int PosixFtruncate(int fd, off_t length) KL_NOTHROW {
  return GetFilePosixCalls().ftruncate(fd, length);
}
int PosixFstat(int fd, struct stat* status) KL_NOTHROW {
  return GetFilePosixCalls().fstat(fd, status);
}
int PosixFutimens(int fd, const struct timespec times[2]) KL_NOTHROW {
  return GetFilePosixCalls().futimens(fd, times);
}
// Given F_SETLKW, the wait for the lock happens under the guard and cannot be cancelled;
// PosixSetLockWaiting is the cancellable form.
int PosixSetLock(int fd, int command, struct flock* lock) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().setlock(fd, command, lock);
}
int PosixSetLockWaiting(int fd, struct flock* lock) KL_CANCELS {
  return GetFilePosixCalls().setlock(fd, F_SETLKW, lock);
}
// The 0 is only a placeholder: HostFileFlags drops it for F_GETFL.
int PosixGetFileFlags(int fd) KL_NOTHROW { return GetFilePosixCalls().fileflags(fd, F_GETFL, 0); }
int PosixSetFileFlags(int fd, int flags) KL_NOTHROW {
  return GetFilePosixCalls().fileflags(fd, F_SETFL, flags);
}
int PosixPipe2(int fds[2], int flags) KL_NOTHROW { return GetFilePosixCalls().pipe2(fds, flags); }
// Unguarded: a poll takes no bytes, so unwinding out of it loses nothing.
int PosixPoll(struct pollfd* fds, nfds_t count, int timeout_ms) KL_CANCELS {
  return GetFilePosixCalls().poll(fds, count, timeout_ms);
}
int PosixBytesReadable(int fd, int* count) KL_NOTHROW {
  return GetFilePosixCalls().bytes_readable(fd, count);
}
FILE* PosixFopen(const char* path, const char* mode) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().fopen(path, mode);
}
// fdopen only wraps an already open descriptor in a stream, so unlike fopen and fclose it runs
// without the guard.
FILE* PosixFdopen(int fd, const char* mode) KL_NOTHROW {
  return GetFilePosixCalls().fdopen(fd, mode);
}
int PosixFclose(FILE* stream) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().fclose(stream);
}

// The offset must be a multiple of the page size, as mmap(2) requires; CFileMapping's views report
// the distance from that page start through GetAdjust.
void* PosixMmap(void* hint, size_t length, int protection, int flags, int fd,
                off_t offset) KL_NOTHROW {
  return GetFilePosixCalls().mmap(hint, length, protection, flags, fd, offset);
}
int PosixMunmap(void* address, size_t length) KL_NOTHROW {
  return GetFilePosixCalls().munmap(address, length);
}
// Guarded because msync writes pages back, an effect a cancelled thread could not undo.
int PosixMsync(void* address, size_t length, int flags) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetFilePosixCalls().msync(address, length, flags);
}
int PosixFchmod(int fd, mode_t mode) KL_NOTHROW { return GetFilePosixCalls().fchmod(fd, mode); }
int PosixFchown(int fd, uid_t owner, gid_t group) KL_NOTHROW {
  return GetFilePosixCalls().fchown(fd, owner, group);
}
ssize_t PosixFListXattr(int fd, char* list, size_t size) KL_NOTHROW {
  return GetFilePosixCalls().flistxattr(fd, list, size);
}
ssize_t PosixFGetXattr(int fd, const char* name, void* value, size_t size) KL_NOTHROW {
  return GetFilePosixCalls().fgetxattr(fd, name, value, size);
}
int PosixFSetXattr(int fd, const char* name, const void* value, size_t size, int flags) KL_NOTHROW {
  return GetFilePosixCalls().fsetxattr(fd, name, value, size, flags);
}
int PosixFRemoveXattr(int fd, const char* name) KL_NOTHROW {
  return GetFilePosixCalls().fremovexattr(fd, name);
}
ssize_t PosixListXattr(const char* path, char* list, size_t size) KL_NOTHROW {
  return GetFilePosixCalls().listxattr(path, list, size);
}
ssize_t PosixGetXattr(const char* path, const char* name, void* value, size_t size) KL_NOTHROW {
  return GetFilePosixCalls().getxattr(path, name, value, size);
}
int PosixSetXattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) KL_NOTHROW {
  return GetFilePosixCalls().setxattr(path, name, value, size, flags);
}
int PosixRemoveXattr(const char* path, const char* name) KL_NOTHROW {
  return GetFilePosixCalls().removexattr(path, name);
}

}  // namespace Kelu
