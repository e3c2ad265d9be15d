// Thin wrappers of the system calls used by the directory services. Every
// call goes through the component's table of function pointers, so a test can
// put a failing double in place of one entry (and must restore it afterwards).
// The table is shared by all threads: swap entries only while no other thread
// uses the component.
#ifndef KELU_DIR_POSIX_DIR_H_
#define KELU_DIR_POSIX_DIR_H_

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

// The live entry points of the directory component.
struct DirPosixCalls {
  int (*stat)(const char* path, struct stat* st);
  int (*statvfs)(const char* path, struct statvfs* st);
  int (*chmod)(const char* path, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*chdir)(const char* path);
  char* (*getcwd)(char* buf, size_t size);
  long (*pathconf)(const char* path, int name);

  // Listings, file operations and trees.
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*fstatat)(int dirFd, const char* name, struct stat* st, int flags);
  int (*fstat)(int fd, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*rmdir)(const char* path);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  int (*symlink)(const char* target, const char* path);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*getrandom)(void* buffer, size_t length, unsigned flags);
  int (*unlinkat)(int dirFd, const char* name, int flags);

  // Whole-file reads.
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*sysinfo)(struct sysinfo* info);

  // The tree walk and the file copy: every step relative to an open directory.
  int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
  DIR* (*fdopendir)(int fd);
  int (*mkdirat)(int dirFd, const char* name, mode_t mode);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  ssize_t (*readlinkat)(int dirFd, const char* name, char* buf, size_t size);
  int (*symlinkat)(const char* target, int dirFd, const char* name);
  int (*mknodat)(int dirFd, const char* name, mode_t mode, dev_t dev);
  int (*syncfs)(int fd);
  int (*utimensat)(int dirFd, const char* name, const struct timespec times[2], int flags);
  int (*statx)(int dirFd, const char* name, int flags, unsigned mask, struct statx* st);
  int (*fchownat)(int dirFd, const char* name, uid_t owner, gid_t group, int flags);
  void (*sync)();
  // The batches of forced copies'.
  int (*fstatfs)(int fd, struct statfs* st);
  // fcntl with F_DUPFD_CLOEXEC from 0.
  int (*dupfd)(int fd);
  // The mount a file lies on (dir/mountplace.h).
  int (*name_to_handle_at)(int dirFd, const char* name, struct file_handle* handle, int* mountId,
                           int flags);
  // ioctl with FS_IOC_GETFLAGS: a file's inode flags (append-only,
  // immutable).
  int (*inode_flags)(int fd, int* flags);
  // fcntl with a lease command (F_SETLEASE, F_GETLEASE) and its int
  // argument: whether another has a source file open for writing.
  int (*lease)(int fd, int cmd, int arg);
  // Where a lease's break is signalled: fcntl F_SETOWN_EX with the owner's
  // type (F_OWNER_PGRP, F_OWNER_TID) and id.
  int (*lease_owner)(int fd, int type, pid_t id);
};

// The table the wrappers below call through; tests swap its entries.
DirPosixCalls& GetDirPosixCalls() KL_NOTHROW;

// stat of path (links followed), retried on EINTR. dirExp 21 "PosixStat -
// failed retrive the status of giving path" with the path and errno.
void PosixStat(const char* path, struct stat* st) KL_THROWS(dirExp);
// The failure PosixStat throws for path and err (a status had otherwise).
[[noreturn]] void ThrowPosixStatFailure(const char* path, int err) KL_THROWS(dirExp);
// statvfs of path, retried on EINTR. dirExp 21 as PosixStat.
void PosixStatVfs(const char* path, struct statvfs* st) KL_THROWS(dirExp);

// Each returns what the system call returns and leaves errno as it set it;
// those that may be interrupted are retried on EINTR.
int PosixChmod(const char* path, mode_t mode) KL_NOTHROW;
int PosixMkdir(const char* path, mode_t mode) KL_NOTHROW;
int PosixChdir(const char* path) KL_NOTHROW;
char* PosixGetcwd(char* buf, size_t size) KL_NOTHROW;
long PosixPathconf(const char* path, int name) KL_NOTHROW;

// ---------------------------------------------------------------------------
// Listings, file operations and trees
// ---------------------------------------------------------------------------

// The next entry of an open directory stream; null at its end. dirExp 18
// "PosixReadDir - error enum entries in the directory" with errno.
struct dirent* PosixReadDir(DIR* dir) KL_THROWS(dirExp);

// Each returns what the system call returns and leaves errno as it set it;
// those that may be interrupted are retried on EINTR. Those that wrap a
// cancellation point (open, openat, close, getrandom) hold the caller's
// cancellation off for the call, as nothing may unwind through them; the
// operation of CDir that made the call takes the request up before it
// returns (the long ones between blocks and entries; see dir.h).
DIR* PosixOpenDir(const char* path) KL_NOTHROW;
int PosixCloseDir(DIR* dir) KL_NOTHROW;
int PosixFStatAt(int dirFd, const char* name, struct stat* st, int flags) KL_NOTHROW;
int PosixFStat(int fd, struct stat* st) KL_NOTHROW;
int PosixLStat(const char* path, struct stat* st) KL_NOTHROW;
int PosixUnlink(const char* path) KL_NOTHROW;
// unlinkat of name in the directory dirFd (a link itself, never followed).
int PosixUnlinkAt(int dirFd, const char* name, int flags) KL_NOTHROW;
int PosixLink(const char* from, const char* to) KL_NOTHROW;
int PosixRename(const char* from, const char* to) KL_NOTHROW;
int PosixRmdir(const char* path) KL_NOTHROW;
ssize_t PosixReadLink(const char* path, char* buf, size_t size) KL_NOTHROW;
int PosixSymlink(const char* target, const char* path) KL_NOTHROW;
// open with O_PATH | O_CLOEXEC and flags: a descriptor that names the file
// (with O_NOFOLLOW: the link itself) without opening its content.
int PosixOpenPath(const char* path, int flags) KL_NOTHROW;
int PosixClosePath(int fd) KL_NOTHROW;
// Fills length bytes from the system's random source; false when it cannot.
bool PosixGetRandom(void* buffer, size_t length) KL_NOTHROW;
// The most bytes this process can hope to hold at once: the smaller of its
// address-space limit and the machine's memory with its swap; UINT64_MAX when
// neither can be read.
uint64_t PosixMemoryCeiling() KL_NOTHROW;

// ---------------------------------------------------------------------------
// Relative to an open directory: the tree walk and the file copy
// ---------------------------------------------------------------------------

// Each returns what the system call returns and leaves errno as it set it,
// retried on EINTR. Descriptors are opened close-on-exec. (openat and
// fdopendir carry "Dir" in their names: the tool, linked with the library,
// has wrappers of its own named after the bare calls.)
int PosixDirOpenAt(int dirFd, const char* name, int flags, mode_t mode) KL_NOTHROW;
// A stream over the open directory fd, which it then owns.
DIR* PosixDirFdOpen(int fd) KL_NOTHROW;
int PosixMkdirAt(int dirFd, const char* name, mode_t mode) KL_NOTHROW;
int PosixLinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) KL_NOTHROW;
ssize_t PosixReadLinkAt(int dirFd, const char* name, char* buf, size_t size) KL_NOTHROW;
int PosixSymlinkAt(const char* target, int dirFd, const char* name) KL_NOTHROW;
// mknodat of name in dirFd: a FIFO, socket file or device node.
int PosixMknodAt(int dirFd, const char* name, mode_t mode, dev_t dev) KL_NOTHROW;
// pread of up to size bytes of fd from offset at.
ssize_t PosixPread(int fd, void* buffer, size_t size, off_t at) KL_NOTHROW;
// renameat2 of from in fromDir to to in toDir.
int PosixRenameAt(int fromDir, const char* from, int toDir, const char* to,
                  unsigned flags) KL_NOTHROW;
// Forces the file system that holds fd to the device.
int PosixSyncFs(int fd) KL_NOTHROW;
// utimensat of name in dirFd (with AT_SYMLINK_NOFOLLOW: a link's own times).
int PosixUTimensAt(int dirFd, const char* name, const struct timespec times[2],
                   int flags) KL_NOTHROW;
// statx of name in dirFd.
int PosixStatx(int dirFd, const char* name, int flags, unsigned mask, struct statx* st) KL_NOTHROW;
// fchownat of name in dirFd (with AT_SYMLINK_NOFOLLOW: a link's own owner;
// with AT_EMPTY_PATH and an O_PATH descriptor of a link: the link itself).
int PosixFChownAt(int dirFd, const char* name, uid_t owner, gid_t group, int flags) KL_NOTHROW;
// Forces every file system to the device (where nothing narrower can be
// opened).
void PosixSync() KL_NOTHROW;
// fstatfs of fd (O_PATH will do); "Dir" in its name: the tool has a wrapper
// of its own named after the bare call.
int PosixDirFStatFs(int fd, struct statfs* st) KL_NOTHROW;
// A new descriptor of what fd holds, closed on exec.
int PosixDupCloexec(int fd) KL_NOTHROW;
// name_to_handle_at of name in dirFd: the file's handle and its mount id.
int PosixNameToHandleAt(int dirFd, const char* name, struct file_handle* handle, int* mountId,
                        int flags) KL_NOTHROW;
// The inode flags (FS_*_FL) of the file open at fd (not O_PATH).
int PosixInodeFlags(int fd, int* flags) KL_NOTHROW;
// fcntl of fd with the lease command cmd (F_SETLEASE, F_GETLEASE) and arg.
int PosixLeaseFcntl(int fd, int cmd, int arg) KL_NOTHROW;
// Directs the signals of fd (a lease's break) at the owner of type type
// (F_OWNER_PGRP: the process group of id id, its members, none where no
// group has that id; F_OWNER_TID: the thread id).
int PosixLeaseOwner(int fd, int type, pid_t id) KL_NOTHROW;
// The calling thread's id (gettid) and its process's (getpid).
pid_t PosixThreadId() KL_NOTHROW;
pid_t PosixProcessId() KL_NOTHROW;
// 0 where tid is a live thread of the calling process, else the errno
// (ESRCH).
int PosixThreadAlive(pid_t tid) KL_NOTHROW;
// Whether the C library has never started a thread in this process (a
// forked child starts afresh): true means no other thread runs.
bool PosixSingleThreaded() KL_NOTHROW;
// 0 where the calling thread is its process's only one and shares its
// signal dispositions with no other process (unshare of CLONE_SIGHAND, which
// changes nothing then), else the errno (EINVAL; EPERM or ENOSYS where a
// profile refuses the call).
int PosixAloneInProcess() KL_NOTHROW;
// The calling thread's signal mask into blocked, and the disposition of sig
// into action: 0, or -1 with errno.
int PosixBlockedSignals(sigset_t* blocked) KL_NOTHROW;
int PosixSignalAction(int sig, struct sigaction* action) KL_NOTHROW;
// Sleeps for ns nanoseconds on the monotonic clock,
// resumed after signals; no cancellation point.
void PosixSleepNs(long ns) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_DIR_POSIX_DIR_H_
