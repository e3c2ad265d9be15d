/*
 * Sends every named-object system call through one table of function pointers, so each Posix*
 * wrapper calls whatever entry the table holds when it runs, and the non-const reference lets a
 * caller replace entries. A few entries are local adapters: calls made by number through syscall,
 * fixed-argument forms of the variadic fcntl and open, and sem_open and sem_close inside the fork
 * fence. The wrappers that touch files either run under CNoCancelGuard or are marked as
 * cancellation points.
 */
#include "sync/posix_named.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/cancelpoint.h"
#include "platform/forkfence.h"
#include "platform/futex.h"
#include "platform/nocancel.h"

namespace Kelu {

namespace {

// sem_open and sem_close hold the C library's lock of its list of mappings:
// inside the fork fence, so that no child finds it held by a thread it does
// not have.
sem_t* SemOpen(const char* name, int flags, mode_t mode, unsigned value) {
  CForkFenceGuard fence;
  return ::sem_open(name, flags, mode, value);
}

int SemClose(sem_t* sem) {
  CForkFenceGuard fence;
  return ::sem_close(sem);
}

// ::fcntl is variadic, so only a fixed three-argument form can fill a typed pointer entry of the
// table.
int FcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

// Fixed-argument form of the variadic ::open, for the same reason.
int OpenPath(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Reaches the system call by number; a tid of 0 makes the kernel report the calling thread's list
// head and length.
long GetRobustList(int tid, void** head, size_t* length) {
  return ::syscall(SYS_get_robust_list, tid, head, length);
}

// The kernel's id of the calling thread, the kind that tgkill and robust-list owners use;
// syscall's long is narrowed to pid_t.
pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Targets one thread of the given process; signal 0 only checks that the thread exists.
int TgKill(pid_t process, pid_t thread, int signal) {
  return static_cast<int>(::syscall(SYS_tgkill, process, thread, signal));
}

}  // namespace

// Aggregate initialisation is positional: the entries must stay in the order of NamedPosixCalls'
// members.
NamedPosixCalls& GetNamedPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static NamedPosixCalls calls = {::shm_open,
                                  ::shm_unlink,
                                  ::fstat,
                                  ::mmap,
                                  ::munmap,
                                  ::close,
                                  OpenPath,
                                  ::fchmod,
                                  ::posix_fallocate,
                                  ::pwrite,
                                  ::pread,
                                  ::mkdtemp,
                                  ::rmdir,
                                  ::unlink,
                                  ::renameat2,
                                  ::link,
                                  ::lstat,
                                  ::linkat,
                                  SemOpen,
                                  SemClose,
                                  ::sem_unlink,
                                  ::sem_getvalue,
                                  ::flock,
                                  FcntlLock,
                                  ::pthread_mutexattr_setpshared,
                                  ::pthread_mutexattr_setrobust,
                                  ::pthread_mutex_consistent,
                                  FutexWait,
                                  FutexWakeAll,
                                  FutexWakeOne,
                                  GetRobustList,
                                  GetTid,
                                  TgKill};
  return calls;
}

int PosixShmOpen(const char* name, int flags, mode_t mode) KL_NOTHROW {
  return GetNamedPosixCalls().shm_open(name, flags, mode);
}

int PosixShmUnlink(const char* name) KL_NOTHROW { return GetNamedPosixCalls().shm_unlink(name); }

int PosixShmFStat(int fd, struct stat* status) KL_NOTHROW {
  return GetNamedPosixCalls().fstat(fd, status);
}

void* PosixShmMap(void* address, size_t length, int protection, int flags, int fd,
                off_t offset) KL_NOTHROW {
  return GetNamedPosixCalls().mmap(address, length, protection, flags, fd, offset);
}

int PosixShmUnmap(void* address, size_t length) KL_NOTHROW {
  return GetNamedPosixCalls().munmap(address, length);
}

int PosixShmClose(int fd) KL_NOTHROW {
  // close is a POSIX cancellation point; the guard keeps it from acting as one here, and the same
  // guard wraps open, pwrite, pread and fcntl below.
  CNoCancelGuard noCancel;
  return GetNamedPosixCalls().close(fd);
}

int PosixShmOpenPath(const char* path, int flags, mode_t mode) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetNamedPosixCalls().open(path, flags, mode);
}

int PosixShmFChmod(int fd, mode_t mode) KL_NOTHROW { return GetNamedPosixCalls().fchmod(fd, mode); }

// posix_fallocate returns the error number itself (0 on success) rather than -1 with errno.
int PosixShmAllocate(int fd, off_t offset, off_t length) KL_NOTHROW {
  return GetNamedPosixCalls().posix_fallocate(fd, offset, length);
}

ssize_t PosixShmPWrite(int fd, const void* data, size_t size, off_t offset) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetNamedPosixCalls().pwrite(fd, data, size, offset);
}

ssize_t PosixShmPRead(int fd, void* data, size_t size, off_t offset) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetNamedPosixCalls().pread(fd, data, size, offset);
}

int PosixShmLinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) KL_NOTHROW {
  return GetNamedPosixCalls().linkat(fromDir, from, toDir, to, flags);
}

// The trailing XXXXXX of pattern is overwritten in place with the chosen name; null on failure.
char* PosixShmMkdTemp(char* pattern) KL_NOTHROW { return GetNamedPosixCalls().mkdtemp(pattern); }

int PosixShmRmDir(const char* path) KL_NOTHROW { return GetNamedPosixCalls().rmdir(path); }

int PosixShmUnlinkPath(const char* path) KL_NOTHROW { return GetNamedPosixCalls().unlink(path); }

int PosixShmRenameAt2(int fromDir, const char* from, int toDir, const char* to,
                      unsigned flags) KL_NOTHROW {
  return GetNamedPosixCalls().renameat2(fromDir, from, toDir, to, flags);
}

int PosixShmLink(const char* from, const char* to) KL_NOTHROW {
  return GetNamedPosixCalls().link(from, to);
}

int PosixShmLStat(const char* path, struct stat* status) KL_NOTHROW {
  return GetNamedPosixCalls().lstat(path, status);
}

sem_t* PosixSemOpen(const char* name, int flags, mode_t mode, unsigned value) KL_NOTHROW {
  return GetNamedPosixCalls().sem_open(name, flags, mode, value);
}

int PosixSemClose(sem_t* sem) KL_NOTHROW { return GetNamedPosixCalls().sem_close(sem); }

int PosixSemUnlink(const char* name) KL_NOTHROW { return GetNamedPosixCalls().sem_unlink(name); }

int PosixSemGetValue(sem_t* sem, int* value) KL_NOTHROW {
  return GetNamedPosixCalls().sem_getvalue(sem, value);
}

int PosixFLock(int fd, int operation) KL_NOTHROW {
  return GetNamedPosixCalls().flock(fd, operation);
}

int PosixFcntlLock(int fd, int command, struct flock* lock) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return GetNamedPosixCalls().fcntl(fd, command, lock);
}

// Same table entry as PosixFLock, but called through AsCancellationPoint and marked KL_CANCELS
// rather than KL_NOTHROW.
int PosixFLockWait(int fd, int operation) KL_CANCELS {
  return AsCancellationPoint(GetNamedPosixCalls().flock, fd, operation);
}

// Waits for an open-file-description lock (F_OFD_SETLKW) and, unlike PosixFcntlLock, runs without
// the no-cancel guard.
int PosixFcntlLockWait(int fd, struct flock* lock) KL_CANCELS {
  return GetNamedPosixCalls().fcntl(fd, F_OFD_SETLKW, lock);
}

int PosixMutexAttrSetPShared(pthread_mutexattr_t* attr, int shared) KL_NOTHROW {
  return GetNamedPosixCalls().pthread_mutexattr_setpshared(attr, shared);
}

int PosixMutexAttrSetRobust(pthread_mutexattr_t* attr, int robustness) KL_NOTHROW {
  return GetNamedPosixCalls().pthread_mutexattr_setrobust(attr, robustness);
}

int PosixMutexConsistent(pthread_mutex_t* mutex) KL_NOTHROW {
  return GetNamedPosixCalls().pthread_mutex_consistent(mutex);
}

int PosixFutexWait(const uint32_t* word, uint32_t expected, const struct timespec* deadline) {
  return GetNamedPosixCalls().futex_wait(word, expected, deadline);
}

int PosixFutexWake(uint32_t* word) KL_NOTHROW { return GetNamedPosixCalls().futex_wake(word); }

int PosixFutexWakeOne(uint32_t* word) KL_NOTHROW {
  return GetNamedPosixCalls().futex_wake_one(word);
}

// Only the head is passed back; the length the kernel reports is dropped, and a failure maps to -1
// with errno as syscall set it.
int PosixGetRobustList(void** head) KL_NOTHROW {
  size_t length = 0;
  return GetNamedPosixCalls().get_robust_list(0, head, &length) == 0 ? 0 : -1;
}

pid_t PosixGetTid() KL_NOTHROW { return GetNamedPosixCalls().gettid(); }

// Always aims at the calling process, so thread must be a kernel thread id of this process, as
// PosixGetTid returns.
int PosixTgKill(pid_t thread, int signal) KL_NOTHROW {
  return GetNamedPosixCalls().tgkill(getpid(), thread, signal);
}

}  // namespace Kelu
