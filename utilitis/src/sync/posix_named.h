// Thin wrappers of the system calls behind the named between-process objects:
// POSIX shared-memory objects and their mapped views, the making of an object
// without a name (or under a temporary one) that gets its name once it is
// whole, named semaphores, the
// process-shared and robust mutexes, the lock that guards a block's set-up,
// the locks by which the named objects count their users, and the futex word
// of the named event. Every wrapper calls the system
// through this table of function pointers, so a test can put a failing double
// in place of one entry (and must restore it afterwards, with no other thread
// using these objects meanwhile).
#ifndef KELU_SYNC_POSIX_NAMED_H_
#define KELU_SYNC_POSIX_NAMED_H_

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "string/throws.h"

namespace Kelu {

// The live entry points of the named objects.
struct NamedPosixCalls {
  int (*shm_open)(const char* name, int flags, mode_t mode);
  int (*shm_unlink)(const char* name);
  int (*fstat)(int fd, struct stat* status);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*close)(int fd);
  // The opening of the shared-memory directory for an object without a name
  // (O_TMPFILE), its mode, its space and first bytes, and its name.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*posix_fallocate)(int fd, off_t offset, off_t length);
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  ssize_t (*pread)(int fd, void* data, size_t size, off_t offset);
  // The older way to make one where O_TMPFILE or its linking is refused: a
  // private directory, a temporary name in it, and the name given by a rename
  // that replaces nothing (renameat2) or a link.
  char* (*mkdtemp)(char* pattern);
  int (*rmdir)(const char* path);
  int (*unlink)(const char* path);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*link)(const char* from, const char* to);
  // The look whether a name still leads to a use's object (its file's
  // status, a link not followed).
  int (*lstat)(const char* path, struct stat* status);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  // sem_open is variadic; the table's entry always takes the mode and count.
  sem_t* (*sem_open)(const char* name, int flags, mode_t mode, unsigned value);
  int (*sem_close)(sem_t* sem);
  int (*sem_unlink)(const char* name);
  int (*sem_getvalue)(sem_t* sem, int* value);
  int (*flock)(int fd, int operation);
  // fcntl is variadic; the table's entry takes the lock commands' record.
  int (*fcntl)(int fd, int command, struct flock* lock);
  int (*pthread_mutexattr_setpshared)(pthread_mutexattr_t* attr, int shared);
  int (*pthread_mutexattr_setrobust)(pthread_mutexattr_t* attr, int robustness);
  int (*pthread_mutex_consistent)(pthread_mutex_t* mutex);
  // platform/futex.h: 0 or the error number.
  int (*futex_wait)(const uint32_t* word, uint32_t expected, const struct timespec* deadline);
  int (*futex_wake)(uint32_t* word);
  int (*futex_wake_one)(uint32_t* word);
  // The calling thread's list of the robust mutexes it holds (its head, as
  // the system keeps it), and its kernel id: a view that holds one is not
  // unmapped, and a named mutex knows its holder by that id.
  long (*get_robust_list)(int tid, void** head, size_t* length);
  pid_t (*gettid)();
  // Whether a thread of this process still exists (signal 0): a view its
  // list reached is let go of once it has ended.
  int (*tgkill)(pid_t process, pid_t thread, int signal);
};

// The table the wrappers below call through; tests swap its entries.
NamedPosixCalls& GetNamedPosixCalls() KL_NOTHROW;

// Each wrapper returns what the system call returns and leaves errno as it
// set it (the pthread calls return their error number). Those that wrap a
// cancellation point (close, open, pread, pwrite) hold the caller's
// cancellation off for the call, as nothing may unwind through them; the
// waits for a lock and the futex wait alone are left cancellation points.
int PosixShmOpen(const char* name, int flags, mode_t mode) KL_NOTHROW;
int PosixShmUnlink(const char* name) KL_NOTHROW;
int PosixShmFStat(int fd, struct stat* status) KL_NOTHROW;
void* PosixShmMap(void* address, size_t length, int protection, int flags, int fd,
                off_t offset) KL_NOTHROW;
int PosixShmUnmap(void* address, size_t length) KL_NOTHROW;
int PosixShmClose(int fd) KL_NOTHROW;
// open, fchmod, posix_fallocate (which returns the error number, as the C
// library's does), pwrite and linkat, for objects in the making; pread, for
// the mark of an object found.
int PosixShmOpenPath(const char* path, int flags, mode_t mode) KL_NOTHROW;
int PosixShmFChmod(int fd, mode_t mode) KL_NOTHROW;
int PosixShmAllocate(int fd, off_t offset, off_t length) KL_NOTHROW;
ssize_t PosixShmPWrite(int fd, const void* data, size_t size, off_t offset) KL_NOTHROW;
ssize_t PosixShmPRead(int fd, void* data, size_t size, off_t offset) KL_NOTHROW;
int PosixShmLinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) KL_NOTHROW;
char* PosixShmMkdTemp(char* pattern) KL_NOTHROW;
int PosixShmRmDir(const char* path) KL_NOTHROW;
int PosixShmUnlinkPath(const char* path) KL_NOTHROW;
int PosixShmRenameAt2(int fromDir, const char* from, int toDir, const char* to,
                      unsigned flags) KL_NOTHROW;
int PosixShmLink(const char* from, const char* to) KL_NOTHROW;
int PosixShmLStat(const char* path, struct stat* status) KL_NOTHROW;
sem_t* PosixSemOpen(const char* name, int flags, mode_t mode, unsigned value) KL_NOTHROW;
int PosixSemClose(sem_t* sem) KL_NOTHROW;
int PosixSemUnlink(const char* name) KL_NOTHROW;
int PosixSemGetValue(sem_t* sem, int* value) KL_NOTHROW;
int PosixFLock(int fd, int operation) KL_NOTHROW;
// fcntl with a lock command that does not wait (F_OFD_SETLK, F_OFD_GETLK).
int PosixFcntlLock(int fd, int command, struct flock* lock) KL_NOTHROW;
// The waits for a lock another open file holds, each the system's own call
// and a cancellation point, as the C library's blocking calls are: flock
// with an operation that waits (made one: platform/cancelpoint.h), and fcntl
// with F_OFD_SETLKW (the C library's own). A request may act just after the
// system granted the lock: the caller gives it back as it unwinds
// (objectlock.h, namedblock.h). Held off, the plain wait.
int PosixFLockWait(int fd, int operation) KL_CANCELS;
int PosixFcntlLockWait(int fd, struct flock* lock) KL_CANCELS;
int PosixMutexAttrSetPShared(pthread_mutexattr_t* attr, int shared) KL_NOTHROW;
int PosixMutexAttrSetRobust(pthread_mutexattr_t* attr, int robustness) KL_NOTHROW;
int PosixMutexConsistent(pthread_mutex_t* mutex) KL_NOTHROW;
// The futex calls return 0 or the error number (platform/futex.h); the wait
// is a cancellation point.
int PosixFutexWait(const uint32_t* word, uint32_t expected, const struct timespec* deadline);
int PosixFutexWake(uint32_t* word) KL_NOTHROW;
int PosixFutexWakeOne(uint32_t* word) KL_NOTHROW;
// get_robust_list for the calling thread (0, or -1 with errno), and gettid.
int PosixGetRobustList(void** head) KL_NOTHROW;
pid_t PosixGetTid() KL_NOTHROW;
// tgkill of this process's thread (0, or -1 with errno; ESRCH: it has ended).
int PosixTgKill(pid_t thread, int signal) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_SYNC_POSIX_NAMED_H_
