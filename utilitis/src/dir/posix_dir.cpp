/*
 * Fills the component's single table of system-call entry points and wraps each entry as a Posix*
 * function. Each wrapper calls through the table rather than the system, so a test's double placed
 * in a slot reaches every caller. Most wrappers repeat a call that fails with EINTR and return its
 * result with errno as the call left it. PosixStat, PosixStatVfs and PosixReadDir instead throw
 * dirExp with phrases keyed by errno. Wrappers of cancellation points hold cancellation off with
 * CNoCancelGuard, and pread, the thread, process, signal and sleep helpers call the system
 * directly, outside the table.
 */
#include "dir/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/single_threaded.h>
#include <time.h>
#include <unistd.h>

#include "TextConv/convfuncs.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// First line of the message shared by the stat and statvfs failures.
const char kStatFailed[] = "failed retrive the status of giving path";

// Pairs of errno and phrase handed to ThrowError for a failed stat.
const ErrPhrase kStatPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {EIO, "an error occurred while reading from the file system"},
    {ELOOP, "a loop exists in symbolic links, or too many links levels"},
    {ENAMETOOLONG, "path name is too long"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {EOVERFLOW, "file size out-of-range"},
};

// Same errno keys as kStatPhrases, worded for statvfs; only the ELOOP and EOVERFLOW phrases
// differ.
const ErrPhrase kStatVfsPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {EIO, "an error occurred while reading from the file system"},
    {ELOOP, "a loop exists in symbolic links encountered during resolution of the path"},
    {ENAMETOOLONG, "path name is too long"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {EOVERFLOW, "one of the value is out-of-range"},
};

// Both status wrappers report under the same first line.
template <size_t N>
[[noreturn]] void ThrowStatFailure(const char* path, int err, const ErrPhrase (&phrases)[N]) {
  // The path is converted to system form for the message field; 21 is the dirExp code both status
  // wrappers throw.
  ThrowError<dirExp>(CErrMsg("PosixStat", kStatFailed).Field("path", TStrToSysStr(stringEx(path))),
                     err, phrases, 21);
}

// link(2) pinned to the link itself when the old path is a symbolic link.
int HostLink(const char* from, const char* to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

// open is variadic, so this fixed three-argument function is what fits the table's slot; mode is
// only used where flags create the file.
int HostOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Same adaptation for the variadic openat.
int HostOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}

// glibc types getrlimit's resource as __rlimit_resource_t, so the table's int is cast here.
int HostGetRLimit(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

// fcntl is variadic; F_DUPFD_CLOEXEC from 0 gives the lowest free descriptor, closed on exec.
int HostDupFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// ioctl is variadic; this fixes its third argument to an int pointer.
int HostInodeFlags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }

int HostLease(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

int HostLeaseOwner(int fd, int type, pid_t id) {
  // Builds the f_owner_ex from plain ints, so the table's signature carries no struct.
  const struct f_owner_ex owner = {static_cast<__pid_type>(type), id};
  return ::fcntl(fd, F_SETOWN_EX, &owner);
}

}  // namespace

// Each wrapper reads its slot at every call, so a test's assignment takes effect on the next call.
// The initialiser is positional: its order must match the field order of DirPosixCalls, and a
// misplaced entry whose signature matches the slot's would still compile.
DirPosixCalls& GetDirPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static DirPosixCalls calls = {
      ::stat, ::statvfs, ::chmod, ::mkdir, ::chdir, ::getcwd, ::pathconf, ::opendir, ::readdir,
      ::closedir, ::fstatat, ::fstat, ::lstat, ::unlink, HostLink, ::rename, ::renameat2, ::rmdir,
      ::readlink, ::symlink, HostOpen, ::close, ::getrandom, ::unlinkat, HostGetRLimit, ::sysinfo,
      // The tree walk's and the file copy's.
      HostOpenAt, ::fdopendir, ::mkdirat, ::linkat, ::readlinkat, ::symlinkat, ::mknodat, ::syncfs,
      ::utimensat, ::statx, ::fchownat, ::sync, ::fstatfs, HostDupFd, ::name_to_handle_at,
      HostInodeFlags, HostLease, HostLeaseOwner};
  return calls;
}

void PosixStat(const char* path, struct stat* st) KL_THROWS(dirExp) {
  int rc;
  // The table is looked up afresh on each try; the loop ends on success or on any errno but EINTR.
  while ((rc = GetDirPosixCalls().stat(path, st)) != 0 && errno == EINTR) {
  }
  // errno is read right after the loop, before anything else can change it.
  if (rc != 0) ThrowStatFailure(path, errno, kStatPhrases);
}

// For a caller that got a status failure some other way and must throw what PosixStat throws.
void ThrowPosixStatFailure(const char* path, int err) KL_THROWS(dirExp) {
  ThrowStatFailure(path, err, kStatPhrases);
}

void PosixStatVfs(const char* path, struct statvfs* st) KL_THROWS(dirExp) {
  int rc;
  while ((rc = GetDirPosixCalls().statvfs(path, st)) != 0 && errno == EINTR) {
  }
  if (rc != 0) ThrowStatFailure(path, errno, kStatVfsPhrases);
}

int PosixChmod(const char* path, mode_t mode) KL_NOTHROW {
  int rc;
  while ((rc = GetDirPosixCalls().chmod(path, mode)) != 0 && errno == EINTR) {
  }
  return rc;
}

// mkdir, chdir, getcwd and pathconf are passed straight through, with no EINTR retry.
int PosixMkdir(const char* path, mode_t mode) KL_NOTHROW {
  return GetDirPosixCalls().mkdir(path, mode);
}

int PosixChdir(const char* path) KL_NOTHROW { return GetDirPosixCalls().chdir(path); }

char* PosixGetcwd(char* buf, size_t size) KL_NOTHROW {
  return GetDirPosixCalls().getcwd(buf, size);
}

long PosixPathconf(const char* path, int name) KL_NOTHROW {
  return GetDirPosixCalls().pathconf(path, name);
}

// ---------------------------------------------------------------------------
// Listings, file operations and trees
// ---------------------------------------------------------------------------

namespace {

// Phrases for the errno values readdir can leave.
const ErrPhrase kReadDirPhrases[] = {
    {EBADF, "the argument does not refer to an open directory stream"},
    {EOVERFLOW,
     "one of the values in the structure to be returned cannot be represented correctly"},
    {ENOENT, "the current position of the directory stream is invalid"},
};

// Calls f until it does not fail with EINTR.
template <class F>
auto RetryOnIntr(F f) -> decltype(f()) {
  decltype(f()) rc;
  // Only -1 counts as failure here, so this fits calls whose failure value is -1; opendir, which
  // returns a pointer, loops inline against nullptr instead.
  while ((rc = f()) == -1 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

struct dirent* PosixReadDir(DIR* dir) KL_THROWS(dirExp) {
  // readdir returns null both at the end and on error. Clearing errno first is what tells them
  // apart: null with errno still 0 is the end.
  errno = 0;
  struct dirent* entry = GetDirPosixCalls().readdir(dir);
  if (entry == nullptr && errno != 0) {
    // Copied before CErrMsg and ThrowError run, as they may call functions that set errno.
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("PosixReadDir", "error enum entries in the directory"), err,
                       kReadDirPhrases, 18);
  }
  return entry;
}

DIR* PosixOpenDir(const char* path) KL_NOTHROW {
  DIR* dir;
  while ((dir = GetDirPosixCalls().opendir(path)) == nullptr && errno == EINTR) {
  }
  return dir;
}

// closedir is called once, not retried.
int PosixCloseDir(DIR* dir) KL_NOTHROW { return GetDirPosixCalls().closedir(dir); }

int PosixFStatAt(int dirFd, const char* name, struct stat* st, int flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().fstatat(dirFd, name, st, flags); });
}

int PosixFStat(int fd, struct stat* st) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().fstat(fd, st); });
}

int PosixLStat(const char* path, struct stat* st) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().lstat(path, st); });
}

int PosixUnlink(const char* path) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().unlink(path); });
}

int PosixUnlinkAt(int dirFd, const char* name, int flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().unlinkat(dirFd, name, flags); });
}

int PosixLink(const char* from, const char* to) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().link(from, to); });
}

int PosixRename(const char* from, const char* to) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().rename(from, to); });
}

int PosixRmdir(const char* path) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().rmdir(path); });
}

ssize_t PosixReadLink(const char* path, char* buf, size_t size) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().readlink(path, buf, size); });
}

int PosixSymlink(const char* target, const char* path) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().symlink(target, path); });
}

int PosixOpenPath(const char* path, int flags) KL_NOTHROW {
  // The guard's scope ends at return, so cancellation is held off only for the open. O_PATH and
  // O_CLOEXEC are always added, and flags can only add to them.
  CNoCancelGuard noCancel;
  return RetryOnIntr([&] { return GetDirPosixCalls().open(path, O_PATH | O_CLOEXEC | flags, 0); });
}

int PosixClosePath(int fd) KL_NOTHROW {
  CNoCancelGuard noCancel;
  // close is called once, not retried on EINTR.
  return GetDirPosixCalls().close(fd);
}

bool PosixGetRandom(void* buffer, size_t length) KL_NOTHROW {
  CNoCancelGuard noCancel;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  // getrandom may return fewer bytes than asked. Example: asking 8 and getting 5 advances p by 5
  // and leaves 3 for the next call.
  while (length > 0) {
    const ssize_t n = GetDirPosixCalls().getrandom(p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // Any failure other than EINTR, or a return of 0, gives false, with the buffer possibly part
    // filled.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t PosixMemoryCeiling() KL_NOTHROW {
  // UINT64_MAX means no limit found yet; each source below can only lower it.
  uint64_t ceiling = UINT64_MAX;
  struct rlimit limit;
  // RLIM_INFINITY means no address-space limit, so that source leaves the ceiling as it is.
  if (GetDirPosixCalls().getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    ceiling = static_cast<uint64_t>(limit.rlim_cur);
  }
  struct sysinfo info;
  if (GetDirPosixCalls().sysinfo(&info) == 0) {
    // sysinfo counts totalram and totalswap in units of mem_unit bytes; a unit of 0 is taken as 1.
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const uint64_t units = static_cast<uint64_t>(info.totalram) + info.totalswap;
    // Clamped rather than wrapped: 2^40 units of 2^30 bytes exceed UINT64_MAX / 2^30, so machine
    // becomes UINT64_MAX.
    const uint64_t machine = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
    if (machine < ceiling) ceiling = machine;
  }
  return ceiling;
}

// ---------------------------------------------------------------------------
// Relative to an open directory: the tree walk and the file copy
// ---------------------------------------------------------------------------

int PosixDirOpenAt(int dirFd, const char* name, int flags, mode_t mode) KL_NOTHROW {
  CNoCancelGuard noCancel;
  // O_CLOEXEC is added to whatever flags the caller passes.
  return RetryOnIntr(
      [&] { return GetDirPosixCalls().openat(dirFd, name, flags | O_CLOEXEC, mode); });
}

ssize_t PosixPread(int fd, void* buffer, size_t size, off_t at) KL_NOTHROW {
  CNoCancelGuard noCancel;
  // pread bypasses the table, so a test cannot replace it.
  return RetryOnIntr([&] { return ::pread(fd, buffer, size, at); });
}

// Not retried; on success the stream owns fd, and closing the stream closes it.
DIR* PosixDirFdOpen(int fd) KL_NOTHROW { return GetDirPosixCalls().fdopendir(fd); }

int PosixMkdirAt(int dirFd, const char* name, mode_t mode) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().mkdirat(dirFd, name, mode); });
}

int PosixLinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().linkat(fromDir, from, toDir, to, flags); });
}

ssize_t PosixReadLinkAt(int dirFd, const char* name, char* buf, size_t size) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().readlinkat(dirFd, name, buf, size); });
}

int PosixSymlinkAt(const char* target, int dirFd, const char* name) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().symlinkat(target, dirFd, name); });
}

int PosixMknodAt(int dirFd, const char* name, mode_t mode, dev_t dev) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().mknodat(dirFd, name, mode, dev); });
}

int PosixRenameAt(int fromDir, const char* from, int toDir, const char* to,
                  unsigned flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().renameat2(fromDir, from, toDir, to, flags); });
}

int PosixSyncFs(int fd) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().syncfs(fd); });
}

int PosixUTimensAt(int dirFd, const char* name, const struct timespec times[2],
                   int flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().utimensat(dirFd, name, times, flags); });
}

int PosixStatx(int dirFd, const char* name, int flags, unsigned mask, struct statx* st) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().statx(dirFd, name, flags, mask, st); });
}

int PosixFChownAt(int dirFd, const char* name, uid_t owner, gid_t group, int flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().fchownat(dirFd, name, owner, group, flags); });
}

void PosixSync() KL_NOTHROW { GetDirPosixCalls().sync(); }

int PosixDirFStatFs(int fd, struct statfs* st) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().fstatfs(fd, st); });
}

int PosixDupCloexec(int fd) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().dupfd(fd); });
}

int PosixInodeFlags(int fd, int* flags) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().inode_flags(fd, flags); });
}

int PosixLeaseFcntl(int fd, int cmd, int arg) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().lease(fd, cmd, arg); });
}

int PosixLeaseOwner(int fd, int type, pid_t id) KL_NOTHROW {
  return RetryOnIntr([&] { return GetDirPosixCalls().lease_owner(fd, type, id); });
}

pid_t PosixThreadId() KL_NOTHROW { return ::gettid(); }

pid_t PosixProcessId() KL_NOTHROW { return ::getpid(); }

// Signal 0 sends nothing and only checks that tid is a thread of this process; errno is read at
// once on failure.
int PosixThreadAlive(pid_t tid) KL_NOTHROW { return ::tgkill(::getpid(), tid, 0) == 0 ? 0 : errno; }

bool PosixSingleThreaded() KL_NOTHROW { return __libc_single_threaded != 0; }

int PosixAloneInProcess() KL_NOTHROW { return ::unshare(CLONE_SIGHAND) == 0 ? 0 : errno; }

int PosixBlockedSignals(sigset_t* blocked) KL_NOTHROW {
  // pthread_sigmask returns its error instead of setting errno; it is moved into errno so this
  // matches the -1 convention. A null new set leaves the mask unchanged and only reads it.
  const int err = ::pthread_sigmask(SIG_BLOCK, nullptr, blocked);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int PosixSignalAction(int sig, struct sigaction* action) KL_NOTHROW {
  // A null new action only reads the disposition.
  return ::sigaction(sig, nullptr, action);
}

void PosixSleepNs(long ns) KL_NOTHROW {
  // Never cut: nothing for a cancellation to end.
  CNoCancelGuard noCancel;
  struct timespec until;
  // An absolute deadline on the monotonic clock means a sleep resumed after EINTR waits only the
  // remainder, not the whole span again.
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ns / 1000000000L;
  until.tv_nsec += ns % 1000000000L;
  // Example: now at 5 s 900000000 ns plus 250000000 ns gives 5 s 1150000000 ns, carried to 6 s
  // 150000000 ns. One carry is enough because both nanosecond parts were below one second.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  // clock_nanosleep returns its error number instead of setting errno, so the result itself is
  // compared with EINTR; any other result ends the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

int PosixNameToHandleAt(int dirFd, const char* name, struct file_handle* handle, int* mountId,
                        int flags) KL_NOTHROW {
  // As name_to_handle_at requires, handle->handle_bytes must hold the buffer's size on entry.
  return RetryOnIntr(
      [&] { return GetDirPosixCalls().name_to_handle_at(dirFd, name, handle, mountId, flags); });
}

}  // namespace Kelu
