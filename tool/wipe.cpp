// The wipe of one file.
#include "wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <memory>
#include <utility>

#include "dir/freerename.h"
#include "file/posix_file.h"
#include "interrupt.h"
#include "locktable.h"
#include "log/modulelog.h"
#include "platform/procfs.h"
#include "posix_tool.h"
#include "probe.h"
#include "reason.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "time/time.h"
#include "walk.h"

namespace Kelu {

uint32_t g_randomPassNumber = 6;

namespace {

const char kModule[] = "vornel";

const ErrPhrase kOpenPhrases[] = {
    {ELOOP, "the file is a symbolic link"},
    {ENXIO, "the file is a fifo or socket without a reader"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENOENT, "the file does not exist"},
    {EISDIR, "the file is a directory"},
    {ETXTBSY, "the file is a running program"},
    {EROFS, "the file system is read-only"},
};

// Reaching the file and its directory below the pattern's directory.
const ErrPhrase kReachPhrases[] = {
    {ENOENT, "the file does not exist"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ELOOP, "a directory on the way is a symbolic link"},
    {ENOTDIR, "a directory on the way is not a directory"},
    {EXDEV, "the path leads out of the pattern's directory"},
    {ENAMETOOLONG, "the path is too long"},
    {EMFILE, "too many open files"},
};

const ErrPhrase kLockPhrases[] = {
    {EAGAIN, "another process holds a lock on the file"},
    {EACCES, "another process holds a lock on the file"},
    {ENOLCK, "no lock could be had, the lock table is full or the lock service failed"},
};

const ErrPhrase kModePhrases[] = {
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EROFS, "the file system is read-only"},
    {ENOENT, "the file does not exist"},
};

const ErrPhrase kRemovePhrases[] = {
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EBUSY, "the file is in use"},
    {ENOENT, "the file does not exist"},
    {EROFS, "the file system is read-only"},
};

const ErrPhrase kTopologyPhrases[] = {
    {EACCES, "permission denied"},
    {EIO, "an error occurred while reading from the file system"},
    {ENOSYS, "the file system does not support this call"},
};

[[noreturn]] void RefuseNonRegular(const char* where, const stringEx& shown, mode_t mode) {
  throw fileExp(CErrMsg(where, stringEx("not a regular file: ") + FileKindWithArticle(mode) +
                                   ", left untouched")
                    .Field("file path", shown)
                    .Field("file type", FileKind(mode))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

[[noreturn]] void RefuseMounted(const stringEx& shown) {
  throw fileExp(CErrMsg("WipeFile", "something is mounted there, left untouched")
                    .Field("file path", shown)
                    .Text(),
                SYSFILE_ERR_OPEN);
}

// Where nothing can tell whether something is mounted there, the file may
// be another's, bind-mounted from outside the tree. err: the failure of the
// last source asked, or kMountSourceNone where none failed, each being
// refused or giving no mount id.
[[noreturn]] void RefuseMountUnknown(const stringEx& shown, int err) {
  CErrMsg message("WipeFile", "could not tell whether something is mounted there, left untouched");
  message.Field("file path", shown);
  if (err == kMountSourceNone) {
    message.Field("mount id", kNoMountIdText);
  } else {
    message.SysError(err, nullptr, 0);
  }
  throw fileExp(message.Text(), SYSFILE_ERR_OPEN);
}

[[noreturn]] void RefuseSwapped(const char* where, const stringEx& shown) {
  throw fileExp(CErrMsg(where, "the name now names another file, left untouched")
                    .Field("file path", shown)
                    .Text(),
                SYSFILE_ERR_OPEN);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the file is: its directory (a descriptor, owned unless it is the
// base's) and its name there.
class CFilePlace {
 public:
  // False (errno set) when the directory cannot be reached.
  bool Open(const WipeBase& base, const stringEx& relative) {
    const size_t slash = relative.rfind('/');
    if (slash == stringEx::npos) {
      fd_ = base.fd;
      name_ = relative;
      return true;
    }
    name_ = relative.substr(slash + 1);
    relativeDir_ = relative.substr(0, slash);
    owned_.Reset(OpenDirBeneath(base.fd, relativeDir_, O_PATH));
    fd_ = owned_.Get();
    return fd_ >= 0;
  }
  int dirFd() const { return fd_; }
  const stringEx& name() const { return name_; }
  // The directory below the base (names joined by "/", "" for the base).
  const stringEx& relativeDir() const { return relativeDir_; }

 private:
  CFd owned_;
  int fd_ = -1;
  stringEx name_;
  stringEx relativeDir_;
};

// The path under the process file system by which the file open at fd is
// reached itself.
stringEx ProcFdPath(int fd) {
  char proc[PATH_MAX];
  return ProcSelfFdName(fd, proc, sizeof proc) ? stringEx(proc) : stringEx();
}

// Opens the file by its name at place for reading, once the name is seen to
// name the inode open (O_PATH) at pathFd. Returns the descriptor, or -1 with
// errno set.
int OpenNamedForReading(int pathFd, const CFilePlace& place) {
  const int fd = PosixOpenAt(place.dirFd(), place.name().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat checked;
  struct stat opened;
  int err = 0;
  if (PosixFStatFd(pathFd, &checked) != 0 || PosixFStatFd(fd, &opened) != 0) {
    err = errno;
  } else if (!SameFile(checked, opened)) {
    err = ENOENT;  // the name no longer names the file
  }
  if (err == 0) return fd;
  PosixCloseFd(fd);
  errno = err;
  return -1;
}

// Opens the inode open (O_PATH) at pathFd for reading: itself, through
// /proc, or where there is no /proc by its name. Returns the descriptor, or
// -1 with errno set.
int OpenForReading(int pathFd, const CFilePlace& place) {
  const int fd =
      PosixOpenAt(AT_FDCWD, ProcFdPath(pathFd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd >= 0 || errno != ENOENT) return fd;
  return OpenNamedForReading(pathFd, place);
}

// Sets the mode of the file open (O_PATH) at pathFd: the inode that was
// checked, whatever its name names meanwhile. Returns 0 or the errno of the
// failure.
int SetMode(int pathFd, const CFilePlace& place, uint16_t mode) {
  if (PosixChmodPath(ProcFdPath(pathFd).c_str(), mode) == 0) return 0;
  if (errno != ENOENT) return errno;
  // No /proc: the mode is set through a descriptor opened for reading, once
  // it is known to be the same file.
  CFd readable(OpenNamedForReading(pathFd, place));
  if (readable.Valid() && PosixChmodFd(readable.Get(), mode) == 0) return 0;
  return errno;
}

// A mode as the console shows it: "0644".
stringEx ModeText(uint16_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
  return text;
}

// Adds owner write to a file's mode for the wipe and puts the mode back
// afterwards: at the end of its scope, unless the file was removed (Forget)
// or its mode already put back (PutBack). A mode that cannot be put back at
// the end of the scope is kept in failure (a message), for the report of the
// failure that stopped the wipe.
class CModeRestorer {
 public:
  CModeRestorer(int pathFd, const CFilePlace& place, const stringEx& shown, uint16_t mode,
                stringEx& failure)
      : pathFd_(pathFd), place_(place), shown_(shown), mode_(mode), failure_(failure) {}
  ~CModeRestorer() {
    if (!widened_) return;
    try {
      const int err = SetMode(pathFd_, place_, mode_);
      if (err != 0) failure_ = NotPutBack(err);
    } catch (...) {
      // No memory for the message: the failure being reported stands alone.
    }
  }
  CModeRestorer(const CModeRestorer&) = delete;
  CModeRestorer& operator=(const CModeRestorer&) = delete;

  // Adds owner write; false, with errno set, when the mode cannot be set.
  bool Widen() {
    const int err = SetMode(pathFd_, place_, Widened());
    if (err != 0) {
      errno = err;
      return false;
    }
    widened_ = true;
    return true;
  }
  // Puts the mode back now: another hard link keeps the removed file.
  // Throws dirExp 5.
  void PutBack() {
    if (!widened_) return;
    widened_ = false;
    const int err = SetMode(pathFd_, place_, mode_);
    if (err != 0) throw dirExp(NotPutBack(err), 5);
  }
  // The file is gone: there is no mode to put back.
  void Forget() { widened_ = false; }

 private:
  uint16_t Widened() const { return static_cast<uint16_t>(mode_ | S_IWUSR); }
  stringEx NotPutBack(int err) const {
    return CErrMsg("WipeFile", "failed put back the file mode " + ModeText(mode_) + ", it stays " +
                                   ModeText(Widened()))
        .Field("file path", shown_)
        .SysError(err, kModePhrases)
        .Text();
  }

  int pathFd_;
  const CFilePlace& place_;
  const stringEx& shown_;
  uint16_t mode_;
  stringEx& failure_;
  bool widened_ = false;
};

// Refuses a file whose lock failed with err: held, another process holds a
// lock on it; else call, the lock call, failed. Throws sysfileExp 4.
[[noreturn]] void ThrowLockFailure(bool held, int err, const stringEx& shown, const char* call) {
  CErrMsg message("WipeFile", held ? "the file is locked by another process, left untouched"
                                   : "failed lock the file");
  message.Field("file path", shown);
  if (!held) message.Field("system call", call);
  ThrowError<sysfileExp>(message, err, kLockPhrases, SYSFILE_ERR_OPEN);
}

// Whether a record lock call's err says that another process holds a lock.
bool HeldByAnother(int err) { return err == EAGAIN || err == EACCES; }

// Whether err refuses the locks of open file descriptions where a lock of the
// process takes their place: EINVAL from a kernel before 3.15, EPERM or
// ENOSYS from a container profile that refuses the commands it does not know
// (one that filters fcntl by command answers ENOSYS).
bool NoOfdLocks(int err) { return err == EINVAL || err == EPERM || err == ENOSYS; }

// Takes the whole-file lock (flock) of the open file description at fd
// without waiting: no other process then holds one, and none gets one while
// the file is wiped. A file or file system that takes no such locks stays
// unlocked. On failure closes fd when closeOnFailure, and throws sysfileExp
// 4: the file is locked by another process, or the call failed.
void TakeWholeFileLock(int fd, const stringEx& shown, bool closeOnFailure) {
  if (TakeFlockNoWait(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EBADF || err == EINVAL || err == EOPNOTSUPP) return;
    if (closeOnFailure) PosixClose(fd);
    ThrowLockFailure(err == EWOULDBLOCK, err, shown, "flock");
  }
}

// A write lock on the whole file (and beyond its end).
struct flock WholeFileWriteLock() {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return whole;
}

// Takes a write lock on the whole file (and beyond its end) for the open file
// description at fd, without waiting: no other process then holds a record
// lock, POSIX or of an open file description, on any part of it, and none
// gets one while the file is wiped. Where the kernel has no locks of open
// file descriptions (EINVAL before 3.15; EPERM or ENOSYS where a container
// profile refuses the command), a POSIX lock of the process refuses the same
// holders; it lasts until the process closes any descriptor of the file (the
// reader of the passes), by when every pass has reached the device. A file
// system without record locks leaves the file unlocked. On failure closes
// fd and throws sysfileExp 4.
void TakeRecordLock(int fd, const stringEx& shown) {
  struct flock whole = WholeFileWriteLock();
  whole.l_start = 0;
  whole.l_len = 0;
  if (PosixSetOfdLock(fd, &whole) == 0) return;
  int err = errno;
  const char* call = "fcntl F_OFD_SETLK";
  if (NoOfdLocks(err)) {
    whole = WholeFileWriteLock();
    if (PosixSetProcessLock(fd, &whole) == 0) return;
    err = errno;
    call = "fcntl F_SETLK";
  }
  if (err == EINVAL || err == EOPNOTSUPP) return;
  PosixClose(fd);
  ThrowLockFailure(HeldByAnother(err), err, shown, call);
}

// Opens the file at place write-only and direct (when the system allows
// it). Writes are not synchronous: each pass ends with one flush. A symbolic
// link is refused and the open never waits for a fifo's reader. Returns the
// descriptor, or -1 with errno set.
int OpenForWiping(const CFilePlace& place) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const int fd = PosixOpenAt(place.dirFd(), place.name().c_str(), flags | O_DIRECT, 0);
  // Whatever the refusal, the file is tried once more with the cache.
  return fd >= 0 ? fd : PosixOpenAt(place.dirFd(), place.name().c_str(), flags, 0);
}

// A system file opened only on the regular file that was checked.
class CWipeTarget : public CSysFile {
 public:
  // Takes fd (from OpenForWiping; -1 for an open that failed with errno)
  // with an exclusive whole-file lock and a record lock taken without
  // waiting (another process's lock of either kind refuses the file). A
  // descriptor that is not the checked regular file is closed unwritten.
  // The checked file is the one open (O_PATH) at held, of status checked
  // when it was looked at: also where the open gave it another identity, as
  // an overlay gives the copy of a hard-linked lower-layer file that an open
  // for writing makes in the upper layer, which held then shows too (a file
  // put at the name meanwhile never is); checked then takes that identity.
  // Throws sysfileExp 4 (open, lock) or fileExp 4 (not that file).
  void TakeChecked(int fd, int held, struct stat& checked, const stringEx& shown) {
    if (fd < 0) {
      const int err = errno;
      ThrowError<sysfileExp>(
          CErrMsg("CSysFile::Open", "failed open specified file").Field("file path", shown), err,
          kOpenPhrases, SYSFILE_ERR_OPEN);
    }
    struct stat status = {};
    if (PosixFstat(fd, &status) != 0) {
      const int err = errno;
      PosixClose(fd);
      ThrowError<sysfileExp>(CErrMsg("CSysFile::Open", "failed retrieve the file status")
                                 .Field("file path", shown),
                             err, kOpenPhrases, SYSFILE_ERR_OPEN);
    }
    struct stat copied;
    if (S_ISREG(status.st_mode) && !SameFile(status, checked) && PosixFStatFd(held, &copied) == 0 &&
        SameFile(copied, status)) {
      checked = status;  // copied up: the same file
    }
    if (!S_ISREG(status.st_mode) || !SameFile(status, checked)) {
      PosixClose(fd);
      if (S_ISREG(status.st_mode)) RefuseSwapped("CSysFile::Open", shown);
      RefuseNonRegular("CSysFile::Open", shown, status.st_mode);
    }
    TakeWholeFileLock(fd, shown, true);
    TakeRecordLock(fd, shown);
    __Take(fd, true);
    __SetPath(shown);
  }
};

// Whether the directory open at dirFd lies on an overlay.
bool OnOverlay(int dirFd) {
  struct statfs fs;
  return PosixFStatFs(dirFd, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

// Refuses the file open (O_PATH) at pathFd, at place, of inode ino, as
// TakeChecked would for a lock another process holds on it, looked for
// without copying it up: through a descriptor of it open for reading, or,
// for a file the caller may not read, in the system's table of locks (where
// an overlay names its files by its own device, the one its directories
// show). Where neither can tell, the lock is left to TakeChecked, after the
// open that may copy the file up. Throws sysfileExp 4.
void RefuseLockedBeforeCopyUp(int pathFd, const CFilePlace& place, ino_t ino,
                              const stringEx& shown) {
  CFd reader(OpenForReading(pathFd, place));
  if (!reader.Valid()) {
    struct stat dir;
    if (PosixFStatFd(place.dirFd(), &dir) == 0 && LockTableHolds(FileId{dir.st_dev, ino}) == 1) {
      ThrowLockFailure(true, EAGAIN, shown, nullptr);
    }
    return;
  }
  // Released again as the descriptor closes.
  TakeWholeFileLock(reader.Get(), shown, false);
  struct flock whole = WholeFileWriteLock();
  int looked = PosixGetOfdLock(reader.Get(), &whole);
  if (looked != 0 && NoOfdLocks(errno)) {
    // No locks of open file descriptions (before 3.15, or refused by a
    // container profile): the process's view shows the same holders, as
    // this process holds none on the file.
    whole = WholeFileWriteLock();
    looked = PosixGetProcessLock(reader.Get(), &whole);
  }
  if (looked == 0 && whole.l_type != F_UNLCK) ThrowLockFailure(true, EAGAIN, shown, nullptr);
}

// The block size used where a file system reports none (0, as a FUSE file
// system may) or one no write could use.
constexpr uint32_t kFallbackBlockSize = 4096;
// The largest block size taken as reported: the pass buffer holds one block.
constexpr unsigned long kMaxBlockSize = 64UL << 20;

uint32_t UsableBlockSize(unsigned long reported) {
  if (reported == 0 || reported > kMaxBlockSize) return kFallbackBlockSize;
  return static_cast<uint32_t>(reported);
}

// The first window of clock bits a generated name is built from.
constexpr uint64_t kFirstMask = 0xFFFFFF;
// Clashes with existing names before a move gives up.
constexpr uint32_t kMaxClashes = 1000;

// A generated name "kl<clock bits in hexadecimal>.tmp", of the clock bits
// that mask keeps.
stringEx GeneratedName(uint64_t mask) {
  stringEx name("kl");
  NumberAppendTo(static_cast<uint64_t>(CTime::Now().GetValue()) & mask, name, 16);
  name.append(".tmp");
  return name;
}

// The next, wider window of clock bits after a clash.
uint64_t WiderMask(uint64_t mask) {
  mask <<= 1;
  return mask == 0 ? kFirstMask : mask;
}

// A way of telling the cluster that failed, for the report of a cluster
// that could not be told: the call (or what was seen) and its errno (0 for
// none).
struct ProbeFailure {
  const char* call = "";
  int err = 0;
};

// Gives the empty file open for writing at fd one byte and returns the space
// the file system holds for it (bytes), or -1 with failed set: allocated
// where the system allows it, else written and forced to the device. A
// marked file holds its first bytes already (a probe's mark, which its first
// block takes whole) and is forced alone.
long long ProbeHeld(int fd, ProbeFailure& failed, bool marked = false) {
  if (marked) {
    if (PosixFsyncFd(fd) != 0) {
      failed = {"fsync", errno};
      return -1;
    }
  } else if (PosixFallocateFd(fd, 0, 0, 1) != 0) {
    static const char kByte = 0;
    const ssize_t written = PosixWriteFd(fd, &kByte, 1);
    if (written != 1) {
      failed = {"write", written < 0 ? errno : EIO};
      return -1;
    }
    if (PosixFsyncFd(fd) != 0) {
      failed = {"fsync", errno};
      return -1;
    }
  }
  struct stat status;
  if (PosixFStatFd(fd, &status) != 0) {
    failed = {"fstat", errno};
    return -1;
  }
  return static_cast<long long>(status.st_blocks) * 512;
}

// A file made for the probe beside the wiped one under a generated name,
// exclusively, marked as the tool's at once (probe.h), and removed at the end
// of its scope if its name still names it (a file another process put there
// meanwhile stays). One left by a run killed meanwhile is removed by a later
// run (RemoveDeadProbes).
class CNamedProbe {
 public:
  explicit CNamedProbe(int dirFd) : dirFd_(dirFd) {}
  ~CNamedProbe() {
    if (!fd_.Valid()) return;
    struct stat now;
    if (PosixFStatAtName(dirFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, made_)) {
      PosixUnlinkAt(dirFd_, name_.c_str());
    }
  }
  CNamedProbe(const CNamedProbe&) = delete;
  CNamedProbe& operator=(const CNamedProbe&) = delete;

  // Whether a file was made (and may be left, should the run be killed).
  bool made() const { return created_; }

  // The descriptor of the new file, holding its mark, or -1 with failed
  // set.
  int Make(ProbeFailure& failed) {
    uint64_t mask = kFirstMask;
    for (uint32_t clashes = 0; clashes < kMaxClashes; ++clashes, mask = WiderMask(mask)) {
      const stringEx name = GeneratedName(mask);
      CFd fd(PosixOpenAt(dirFd_, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.Valid()) {
        if (errno == EEXIST) continue;
        failed = {"open O_CREAT|O_EXCL", errno};
        return -1;
      }
      created_ = true;
      // The mark first: a run killed from here on leaves a probe a later run
      // can tell for its own.
      const bool marked = WriteProbeMark(fd.Get());
      const int markErr = errno;
      if (PosixFStatFd(fd.Get(), &made_) != 0) {
        // Made, but not known to be the file at the name: left there.
        failed = {"fstat", errno};
        return -1;
      }
      name_ = name;
      fd_ = std::move(fd);
      if (!marked) {
        failed = {"write", markErr};
        return -1;
      }
      return fd_.Get();
    }
    failed = {"open O_CREAT|O_EXCL", EEXIST};
    return -1;
  }

 private:
  int dirFd_;
  CFd fd_;
  stringEx name_;
  struct stat made_ = {};
  bool created_ = false;
};

int64_t RoundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// The cluster the space the file open at fd holds tells, for a file system
// that reports blockSize: a file without holes holds whole clusters from its
// start, so the passes must reach the end of that space: the smallest
// power-of-two multiple of blockSize by which they do. 0, with failed set,
// where it cannot tell: a file with holes, or whose bytes the file system
// keeps elsewhere (inside the file's record, compressed), holds less than
// its blocks.
uint32_t ClusterOfFile(int fd, uint32_t blockSize, ProbeFailure& failed) {
  struct stat status;
  if (PosixFStatFd(fd, &status) != 0) {
    failed = {"fstat of the file", errno};
    return 0;
  }
  const int64_t size = status.st_size;
  const int64_t held = static_cast<int64_t>(status.st_blocks) * 512;
  const int64_t blocks = RoundUp(size, blockSize);
  if (size == 0 || held == blocks) return blockSize;
  if (held > blocks) {
    for (int64_t cluster = 2 * static_cast<int64_t>(blockSize);
         cluster <= static_cast<int64_t>(kMaxBlockSize); cluster *= 2) {
      if (RoundUp(size, cluster) >= held) return static_cast<uint32_t>(cluster);
    }
  }
  failed = {"the file's own space tells nothing: it has holes or its bytes lie elsewhere", 0};
  return 0;
}

// The cluster of the file system of the directory open at dirFd, on device
// dev, for the file open at fd: the space it gives a file for its first
// byte, where that is a larger multiple of the block size it reports (ext4
// with bigalloc reports its block, yet gives a file whole clusters, and a
// file cut back keeps its old bytes in the rest of its last one); else
// blockSize. Told by a file made for it in the directory: an unnamed one,
// gone with its descriptor, or where the system refuses those (ENOSYS or
// EPERM where a container profile does not know the call, EOPNOTSUPP where
// the file system lacks them), a named one, removed again; once per device
// and block size in a run. A file system that keeps the byte inside the
// file's own record reports its cluster itself. Where no file can be made
// (no room, no permission), the space the file itself holds tells, for this
// file alone. Where nothing tells, returns blockSize and sets untold to what
// each way met. A named file is made in a directory the run notes
// (probe.h), at relativeDir below its base.
uint32_t ClusterSize(int dirFd, const stringEx& relativeDir, int fd, dev_t dev, uint32_t blockSize,
                     stringEx& untold) {
  // The last answer told (the tool runs on one thread).
  static dev_t s_dev = 0;
  static uint32_t s_blockSize = 0;
  static uint32_t s_cluster = 0;
  if (s_cluster != 0 && s_dev == dev && s_blockSize == blockSize) return s_cluster;
  ProbeFailure unnamed;
  ProbeFailure named;
  long long held = -1;
  {
    CFd probe(PosixOpenAt(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.Valid()) {
      held = ProbeHeld(probe.Get(), unnamed);
    } else {
      unnamed = {"open O_TMPFILE", errno};
    }
  }
  if (held < 0) {
    CNamedProbe probe(dirFd);
    const int probeFd = probe.Make(named);
    if (probe.made()) NoteProbeDirectory(dirFd, relativeDir);
    if (probeFd >= 0) held = ProbeHeld(probeFd, named, true);
  }
  if (held >= 0) {
    const bool larger = held > static_cast<long long>(blockSize) &&
                        held <= static_cast<long long>(kMaxBlockSize) && held % blockSize == 0;
    s_dev = dev;
    s_blockSize = blockSize;
    s_cluster = larger ? static_cast<uint32_t>(held) : blockSize;
    return s_cluster;
  }
  ProbeFailure own;
  const uint32_t cluster = ClusterOfFile(fd, blockSize, own);
  if (cluster != 0) return cluster;
  const std::pair<const char*, const ProbeFailure*> ways[] = {
      {"an unnamed file: ", &unnamed}, {"a named file: ", &named}, {"", &own}};
  untold.clear();
  for (const auto& way : ways) {
    if (!untold.empty()) untold += "; ";
    untold += stringEx(way.first) + way.second->call;
    if (way.second->err != 0) untold += ": " + CErrMsg::Describe(way.second->err, nullptr, 0);
  }
  return blockSize;
}

// What name names in the directory open at dirFd (a link not followed):
// the wiped file, another file, or nothing that could be looked at.
enum class NameHolds { kWiped, kAnother, kUnknown };

NameHolds WhatNameHolds(int dirFd, const stringEx& name, const struct stat& wiped,
                        struct stat* seen = nullptr) {
  struct stat status;
  if (PosixFStatAtName(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return NameHolds::kUnknown;
  }
  if (seen != nullptr) *seen = status;
  return SameFile(status, wiped) ? NameHolds::kWiped : NameHolds::kAnother;
}

[[noreturn]] void RefuseTakenName(const stringEx& shown) {
  throw dirExp(CErrMsg("WipeFile", "the name now names another file, nothing more moved or removed")
                   .Field("file path", shown)
                   .Text(),
               14);
}

const ErrPhrase kDirFlushPhrases[] = {
    {EACCES, "permission denied"},
    {EIO, "an error occurred while writing to the file system"},
    {ENOSPC, "no space left on the device"},
    {EMFILE, "too many open files"},
};

// Forces the entries of the directory open (O_PATH will do) at dirFd to the
// device, through a descriptor of its own opened for reading at the first
// flush. A file system that cannot flush a directory (EINVAL) counts as
// flushed; the first other failure is kept for the caller to report.
class CDirFlusher {
 public:
  explicit CDirFlusher(int dirFd) : dirFd_(dirFd) {}
  void Flush() {
    if (!readable_.Valid()) {
      readable_.Reset(PosixOpenAt(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      if (!readable_.Valid()) {
        Keep(errno);
        return;
      }
    }
    if (PosixFsyncFd(readable_.Get()) != 0 && errno != EINVAL) Keep(errno);
  }
  // The errno of the first failed flush, 0 when none failed.
  int failure() const { return err_; }

 private:
  void Keep(int err) {
    if (err_ == 0) err_ = err;
  }
  int dirFd_;
  CFd readable_;
  int err_ = 0;
};

const ErrPhrase kObscurePhrases[] = {
    {EINVAL, "the file system cannot rename the file"},
    {EOPNOTSUPP, "the file system cannot rename the file"},
    {ENOSYS, "the file system cannot rename the file"},
    {EEXIST, "no free name was found"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EBUSY, "the file is in use"},
    {ENOENT, "the file does not exist"},
    {EROFS, "the file system is read-only"},
    {EIO, "an error occurred while writing to the file system"},
};

// Moves the name from to the name to in the directory open at dirFd without
// replacing a name, as the library moves to a new name (dir/freerename.h),
// through the tool's own calls: one rename that refuses to, or, on a file
// system without such renames (then noReplace is cleared for the next
// moves), a plain rename once a status call shows to free. False with errno
// set (EEXIST: to is taken).
bool MoveToFreeName(int dirFd, const stringEx& from, const stringEx& to, bool& noReplace) {
  static const FreeRenameCalls kCalls = {PosixRenameAtFlags, PosixFStatAtName};
  return RenameToFreeName(kCalls, dirFd, from.c_str(), dirFd, to.c_str(), &noReplace) == 0;
}

// Moves the wiped file from name through (g_randomPassNumber + 2) new names
// "kl<clock bits in hexadecimal>.tmp" in the directory open at dirFd and
// returns the name it has at the end; the directory is flushed after each
// move. A move never replaces an existing name: a clash takes the next
// window of clock bits. Each move is checked before and after: a name that
// another file took meanwhile throws dirExp 14 (another file taken by the
// move in the moment between its check and the move keeps the new name).
// Any other failure ends the moves and leaves its errno in failed (else 0).
stringEx ObscureName(int dirFd, const stringEx& name, const struct stat& wiped,
                     const stringEx& shown, CDirFlusher& flusher, int& failed) {
  failed = 0;
  stringEx current = name;
  bool noReplace = true;
  const uint32_t moves = g_randomPassNumber + 2;  // wraps like the pass count
  for (uint32_t i = 0; i < moves; ++i) {
    const NameHolds before = WhatNameHolds(dirFd, current, wiped);
    if (before == NameHolds::kAnother) RefuseTakenName(shown);
    if (before == NameHolds::kUnknown) {
      failed = errno;
      return current;
    }
    uint64_t mask = kFirstMask;
    for (uint32_t clashes = 0;; ++clashes) {
      const stringEx next = GeneratedName(mask);
      if (MoveToFreeName(dirFd, current, next, noReplace)) {
        flusher.Flush();
        if (WhatNameHolds(dirFd, next, wiped) == NameHolds::kAnother) RefuseTakenName(shown);
        current = next;
        break;
      }
      if (errno != EEXIST || clashes + 1 >= kMaxClashes) {
        failed = errno;
        return current;
      }
      mask = WiderMask(mask);
    }
  }
  return current;
}

// Removes the name from the directory open at dirFd after checking that it
// still names the wiped file, open (O_PATH) at wipedFd, and returns the links
// the file has left. A name that another file took between that check and
// the removal is removed in its place (nothing can close that window), but
// the file keeping its link then throws. Throws dirExp 14.
nlink_t RemoveWiped(int dirFd, const stringEx& name, int wipedFd, const struct stat& wiped,
                    const stringEx& shown) {
  struct stat last;
  const NameHolds holds = WhatNameHolds(dirFd, name, wiped, &last);
  if (holds == NameHolds::kAnother) {
    throw dirExp(CErrMsg("WipeFile", "the last name now names another file, nothing removed")
                     .Field("file path", shown)
                     .Text(),
                 14);
  }
  if (holds == NameHolds::kUnknown || PosixUnlinkAt(dirFd, name.c_str()) != 0) {
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("WipeFile", "failed remove the file").Field("file path", shown),
                       err, kRemovePhrases, 14);
  }
  struct stat left;
  if (PosixFStatFd(wipedFd, &left) != 0) {
    // A file system that lets the inode go with its last name (ntfs-3g)
    // answers ENOENT: no link is left. Else unknown: as if one were left.
    return errno == ENOENT ? 0 : 1;
  }
  if (left.st_nlink >= last.st_nlink) {
    throw dirExp(CErrMsg("WipeFile", "the last name was given to another file just before the "
                                     "removal and that name was removed; the wiped file keeps "
                                     "the name it was moved to")
                     .Field("file path", shown)
                     .Text(),
                 14);
  }
  return left.st_nlink;
}

// Times a file that grew during its passes has its new tail overwritten
// before the wipe gives up on it.
constexpr int kGrowthRounds = 4;

// The passes over the open file of size bytes; then, while another process
// made it grow meanwhile, the same passes over the new tail, at most
// kGrowthRounds times. Keeps watch as OverwritePasses does. Throws fileExp 9
// when it still grows after that (its last bytes are then not overwritten),
// and what the passes throw.
void OverwriteAsItGrows(CSysFile& file, int64_t size, uint32_t sectorSize, uint32_t clusterSize,
                        Crypto::CRandomPoolGen& random, const stringEx& shown,
                        ContentWatch& watch) {
  int64_t covered =
      OverwritePasses(file, 0, size, sectorSize, clusterSize, g_randomPassNumber, random, watch);
  for (int round = 0;; ++round) {
    const int64_t now = file.GetSize();
    if (now <= covered) return;
    if (round == kGrowthRounds) {
      throw fileExp(CErrMsg("WipeFile", "the file kept growing while it was wiped, its last "
                                        "bytes are not overwritten")
                        .Field("file path", shown)
                        .Field("overwritten", covered)
                        .Field("file size", now)
                        .Text(),
                    SYSFILE_ERR_WRITE);
    }
    covered = OverwritePasses(file, covered, now, sectorSize, clusterSize, g_randomPassNumber,
                              random, watch);
  }
}

WipeResult Failed(const stringEx& reason, WipeContent content) {
  WipeResult result;
  result.reason = reason;
  result.content = content;
  return result;
}

const char kMissing[] = "the file does not exist";

WipeResult Missing(const stringEx& shown, const char* reason = kMissing) {
  LogError(kModule, CErrMsg(("file doesn't exist: " + shown).c_str()).Text());
  return Failed(reason, WipeContent::kUntouched);
}

// A failed wipe, logged with the message of the failure that stopped it and
// the messages of what else the report owes: why the content is left partly
// overwritten though every pass ended (clusterFailure), a mode that could not
// be put back (modeFailure); each in the reason too, after the failure's own.
WipeResult Failure(const stringEx& shown, const stringEx& message, WipeContent content,
                   const stringEx& clusterFailure = stringEx(),
                   const stringEx& modeFailure = stringEx()) {
  stringEx inner = message;
  stringEx reason = FailureReason(message);
  for (const stringEx* also : {&clusterFailure, &modeFailure}) {
    if (also->empty()) continue;
    if (!inner.empty() && inner[inner.size() - 1] == '\n') inner.resize(inner.size() - 1);
    inner += "\n@ " + *also;
    reason += "; " + FailureReason(*also);
  }
  LogError(kModule, CErrMsg(("failed clear file: " + shown).c_str()).Inner(inner).Text());
  return Failed(reason, content);
}

// Why a file whose passes all ended is left partly overwritten: the cluster
// could not be told (untold: what each way of telling it met), so bytes past
// its end in its last cluster may be left. With removedAs, the name it was
// removed under.
stringEx ClusterUntold(const stringEx& shown, const stringEx& untold,
                       const stringEx* removedAs = nullptr) {
  CErrMsg message("WipeFile", "the cluster size could not be told, bytes the file held past its "
                              "end may be left in its last cluster");
  message.Field("file path", shown);
  if (removedAs != nullptr) message.Field("removed as", *removedAs);
  return message.Field("cluster probes", untold).Text();
}

WipeResult WipeAt(const WipeBase& base, const stringEx& relative, Crypto::CRandomPoolGen* random) {
  const stringEx shown = EscapeControls(base.path + relative);
  // The directory part of the shown path, for the final name.
  const stringEx shownDir = EscapeControls(base.path + relative.substr(0, relative.rfind('/') + 1));
  // How far the content got, for a failure's report: kUntouched until the
  // passes end, unless a write may have changed bytes (watch.touched).
  WipeContent content = WipeContent::kUntouched;
  ContentWatch watch;
  // Whether a lower-layer file may have been copied up: the file was opened
  // for writing, or its mode set, on an overlay.
  bool copiedUp = false;
  // What became of the content, for a failure's report.
  const auto left = [&]() {
    if (content == WipeContent::kUntouched && watch.touched) return WipeContent::kPartly;
    if (content == WipeContent::kUntouched && copiedUp) return WipeContent::kCopiedUp;
    return content;
  };
  // A widened mode that could not be put back, for a failure's report.
  stringEx modeFailure;
  // Why the content is left partly overwritten once every pass ended, for
  // the report of a later failure.
  stringEx clusterFailure;
  try {
    CFilePlace place;
    if (!place.Open(base, relative)) {
      const int err = errno;
      if (err == ENOENT) return Missing(shown);
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed reach the file's directory")
                             .Field("file path", shown),
                         err, kReachPhrases, 4);
    }
    if (place.name().empty()) return Missing(shown);
    // The file itself, a link not followed: every later step is checked
    // against this inode.
    CFd pathFd(PosixOpenAt(place.dirFd(), place.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!pathFd.Valid()) {
      const int err = errno;
      if (err == ENOENT) return Missing(shown);
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed open the file").Field("file path", shown), err,
                         kReachPhrases, 4);
    }
    struct stat status;
    if (PosixFStatFd(pathFd.Get(), &status) != 0) {
      const int err = errno;
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed retrieve the file status")
                             .Field("file path", shown),
                         err, kReachPhrases, 4);
    }
    if (S_ISDIR(status.st_mode)) return Missing(shown, "the name is a directory");
    // A file bind-mounted on the name, or a file system mounted there, lives
    // outside the tree: it is neither written nor removed.
    const MountAnswer mounted = IsMountedOn(pathFd.Get(), place.dirFd());
    if (mounted.place == MountPlace::kOtherMount) RefuseMounted(shown);
    if (mounted.place == MountPlace::kUnknown) RefuseMountUnknown(shown, mounted.err);
    if (!S_ISREG(status.st_mode)) RefuseNonRegular("WipeFile", shown, status.st_mode);

    // On an overlay, the first open for writing of a lower-layer file, or a
    // change of its mode, copies it up to the writable layer: a lock that
    // refuses the file is looked for before that, so that a refused file
    // leaves no copy of its data there.
    const bool onOverlay = OnOverlay(place.dirFd());
    if (onOverlay) RefuseLockedBeforeCopyUp(pathFd.Get(), place, status.st_ino, shown);
    // The mode is widened only for a file that cannot be opened for writing
    // as it stands, and then only by owner write, when the owner lacks it: the
    // caller may be the owner.
    const uint16_t mode = static_cast<uint16_t>(status.st_mode & 07777);
    CModeRestorer restorer(pathFd.Get(), place, shown, mode, modeFailure);
    int fd = OpenForWiping(place);
    if (fd < 0 && errno == EACCES && (mode & S_IWUSR) == 0) {
      if (restorer.Widen()) {
        copiedUp = onOverlay;
        fd = OpenForWiping(place);
      } else {
        errno = EACCES;  // the open's refusal is the one reported
      }
    }
    if (fd >= 0 && onOverlay) copiedUp = true;
    CWipeTarget file;
    file.TakeChecked(fd, pathFd.Get(), status, shown);
    const int64_t size = file.GetSize();
    struct statvfs topology;
    if (PosixFStatVfs(place.dirFd(), &topology) != 0) {
      const int err = errno;
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed retrieve storage's topology info")
                             .Field("dir path", shownDir),
                         err, kTopologyPhrases, 21);
    }
    const uint32_t sectorSize = UsableBlockSize(topology.f_frsize);
    // What each way of telling the cluster met, where none could: the file's
    // last cluster may then keep bytes past its end that no pass reaches.
    stringEx clusterUntold;
    const uint32_t clusterSize =
        ClusterSize(place.dirFd(), place.relativeDir(), static_cast<int>(file.GetDescriptor()),
                    status.st_dev, UsableBlockSize(topology.f_bsize), clusterUntold);
    std::unique_ptr<Crypto::CRandomPoolGen> own;
    if (random == nullptr) {
      own.reset(new Crypto::CRandomPoolGen);
      random = own.get();
    }

    {
      // The file as it reads, to tell whether a failed write changed it;
      // closed before the name is moved (a FUSE file system keeps a file
      // removed while open under a hidden name).
      CFd reader(OpenForReading(pathFd.Get(), place));
      watch.readFd = reader.Get();
      OverwriteAsItGrows(file, size, sectorSize, clusterSize, *random, shown, watch);
      watch.readFd = -1;
    }
    content = WipeContent::kDestroyed;
    if (!clusterUntold.empty()) {
      content = WipeContent::kPartly;
      clusterFailure = ClusterUntold(shown, clusterUntold);
    }
    file.SeekBegin(0);
    file.ResizeToCurrentPos();
    file.Close();

    CDirFlusher flusher(place.dirFd());
    int obscureErr;
    const stringEx finalName =
        ObscureName(place.dirFd(), place.name(), status, shown, flusher, obscureErr);
    const stringEx shownFinal = shownDir + EscapeControls(finalName);
    const nlink_t linksLeft = RemoveWiped(place.dirFd(), finalName, pathFd.Get(), status, shownFinal);
    flusher.Flush();
    // Another hard link still names the inode: it gets its mode back.
    if (linksLeft > 0) {
      restorer.PutBack();
    } else {
      restorer.Forget();
    }
    if (!clusterUntold.empty()) {
      // The file's bytes are overwritten and its name is gone; what it held
      // past its end in its last cluster may not be.
      const stringEx message = ClusterUntold(shown, clusterUntold, &shownFinal);
      clusterFailure.clear();  // the failure itself now
      throw fileExp(message, SYSFILE_ERR_WRITE);
    }
    if (obscureErr != 0) {
      // The content is gone, the name it had may still be read from the
      // directory.
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed obscure the file's name")
                             .Field("file path", shown)
                             .Field("removed as", shownFinal),
                         obscureErr, kObscurePhrases, 14);
    }
    if (flusher.failure() != 0) {
      // The content is gone, the name's moves may not be on the disk.
      ThrowError<dirExp>(CErrMsg("WipeFile", "failed flush the directory after the moves and "
                                             "removal of the name")
                             .Field("file path", shown)
                             .Field("dir path", shownDir),
                         flusher.failure(), kDirFlushPhrases, 14);
    }
    LogInfo(kModule, CErrMsg(("file cleared: " + shown).c_str())
                         .Label("  after file name obscuring : ", shownFinal)
                         .Label("  sector size               = ", sectorSize)
                         .Label("  cluster size              = ", clusterSize)
                         .Text());
    WipeResult done;
    done.wiped = true;
    return done;
  } catch (const interruptExp& failure) {
    // Stopped between two writes of the passes: the file keeps its name.
    const stringEx stop = stringEx("interrupted by ") + InterruptName(failure.code);
    const stringEx message =
        CErrMsg("WipeFile", stop + ", left as it stands").Field("file path", shown).Text();
    WipeResult result = Failure(shown, message, left(), clusterFailure, modeFailure);
    result.reason = stop + ", left as " + shown +
                    (modeFailure.empty() ? stringEx() : "; " + FailureReason(modeFailure));
    return result;
  } catch (const utilExp& failure) {
    return Failure(shown, failure.message, left(), clusterFailure, modeFailure);
  } catch (const Crypto::crrndgenExp& failure) {
    // The file is reported as any failed one; the caller then ends the run.
    WipeResult result = Failure(shown, failure.message, left(), clusterFailure, modeFailure);
    result.ending = std::current_exception();
    return result;
  }
}

}  // namespace

WipeResult WipeFile(const WipeBase& base, const stringEx& relative,
                    Crypto::CRandomPoolGen* random) {
  return WipeAt(base, relative, random);
}

WipeResult WipeFile(const stringEx& path) {
  const size_t slash = path.rfind('/');
  WipeBase base;
  base.path = path.substr(0, slash == stringEx::npos ? 0 : slash + 1);
  CFd dir(PosixOpenAt(AT_FDCWD, base.path.empty() ? "." : base.path.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.Valid() && errno != ENOENT && errno != ENOTDIR) {
    const int err = errno;
    const stringEx shown = EscapeControls(path);
    return Failure(shown,
                   CErrMsg("WipeFile", "failed reach the file's directory")
                       .Field("file path", shown)
                       .SysError(err, kReachPhrases)
                       .Text(),
                   WipeContent::kUntouched);
  }
  if (!dir.Valid()) return Missing(EscapeControls(path));
  base.fd = dir.Get();
  return WipeAt(base, path.substr(slash == stringEx::npos ? 0 : slash + 1), nullptr);
}

}  // namespace Kelu
