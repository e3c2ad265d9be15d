// CSysFile: the object, opening and closing.
#include "file/sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <exception>

#include "TextConv/convfuncs.h"
#include "file/internal/fileerr.h"
#include "file/internal/links.h"
#include "file/internal/regular.h"
#include "file/internal/waits.h"
#include "file/posix_file.h"
#include "platform/childstarts.h"
#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// Writing to a pipe without readers must fail with EPIPE, not end the process.
CErrHndInit errHndInit;

const ErrPhrase kOpenPhrases[] = {
    {ENOENT, "file dose not exists or can't be created"},
    {EIO, "stream io error"},
    {ENXIO,
     "the device associated with this special file does not exist, or fifo opened without "
     "reading peer"},
    {ENOMEM, "unable to allocate the necessary system resource"},
    {EACCES, "permission denied or confilct flags compination"},
    {EEXIST, "file already exists"},
    {ENOTDIR, "path is not a directory"},
    {EISDIR, "the file is a directory and write permission is specified"},
    {EINVAL, "invalid arguments or synchronized io for this file does not supported"},
    {ENFILE, "the maximum allowable number of files is currently open in the system"},
    {EMFILE, "the maximum file descriptors are currently open in the calling process"},
    {ETXTBSY, "try to open a pure procedure file that is being executed in writable mode"},
    {ENOSPC, "device or directory not ready file can not be created"},
    {EROFS, "open file in read-only media with write permission"},
    {EAGAIN, "the pseudo-terminal device is locked"},
    {ELOOP, "a loop exists in symbolic links, or too many level of links"},
    {ENAMETOOLONG, "file or path name is too long"},
    {EOVERFLOW, "file too big"},
};
const ErrPhrase kSharePhrases[] = {
    {EWOULDBLOCK, "sharing mode conflict"},
    {ENOLCK, "sharing lock number exceed the system limit"},
};
const ErrPhrase kClosePhrases[] = {
    {EBADF, "invalid file descriptor"},
    {EIO, "io error occurred"},
};

// The host's open flags for the library's values; false for a value that has
// no meaning here. Truncation is left out: it follows the sharing lock.
bool HostOpenFlags(int access, int creation, int options, int* flags) {
  static const int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
  if (access < FILE_ACCESS_READ || access > FILE_ACCESS_READWRITE) return false;
  if ((creation & ~(FILE_CREATE | FILE_TRUNCATE | FILE_EXCLUSIVE)) != 0) return false;
  *flags = kAccess[access] | O_CLOEXEC;
  if (creation & FILE_CREATE) *flags |= O_CREAT;
  if (creation & FILE_EXCLUSIVE) *flags |= O_EXCL;
  if (options & FILE_OPTION_SYNC) *flags |= O_SYNC;
  if (options & FILE_OPTION_NOFOLLOW) *flags |= O_NOFOLLOW;
  if (options & FILE_OPTION_NONBLOCK) *flags |= O_NONBLOCK;
  return true;
}

// Empties a file just opened and locked. A descriptor that cannot be cut
// (a terminal, a fifo) is left as open(2) with O_TRUNC would leave it; on
// failure the descriptor is closed, its lock ended.
void TruncateOpened(int fd, const char* path) {
  while (PosixFtruncate(fd, 0) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    struct stat status;
    if (err == EINVAL && PosixFstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) return;
    CloseEndingShareLock(fd);
    ThrowOpenFileFailure(path, err);
  }
}

// A sharing lock that an open is about to take, counted as held from before
// the descriptor exists (platform/childstarts.h) until the object that owns
// the descriptor takes the count over (Hand), else until the scope ends,
// after the failed open closed what it opened.
class CLockCount {
 public:
  explicit CLockCount(int share) KL_NOTHROW
      : counted_(share == FILE_SHARE_SHARED || share == FILE_SHARE_EXCLUSIVE) {
    if (counted_) NoteShareLockHeld(true);
  }
  ~CLockCount() {
    if (counted_) NoteShareLockHeld(false);
  }
  CLockCount(const CLockCount&) = delete;
  CLockCount& operator=(const CLockCount&) = delete;

  bool Hand() KL_NOTHROW {
    const bool counted = counted_;
    counted_ = false;
    return counted;
  }

 private:
  bool counted_;
};

// A counted sharing lock uncounted at the end of the scope.
struct CLockUncount {
  ~CLockUncount() {
    if (held) NoteShareLockHeld(false);
  }
  bool held;
};

}  // namespace

// -----------------------------------------------------------------------------
// Free functions of opening
// -----------------------------------------------------------------------------

void ThrowOpenFileFailure(const char* path, int err) KL_THROWS(sysfileExp) {
  ThrowError<sysfileExp>(CErrMsg("PosixOpenFile", "failed open specified file")
                             .Field("file path", file_internal::NarrowToSys(stringEx(path)))
                             .SysError(err, kOpenPhrases),
                         err, SYSFILE_ERR_OPEN);
}

namespace {

// PosixOpenFile of the file that open(waiting, flags, mode) opens, path
// being what its messages show.
//
// Where a request can come, an open of a file that exists is the system's
// open made as a cancellation point that leaves no descriptor behind
// (platform/cancelpoint.h): it waits as open(2) does, on the file it began
// with (a FIFO for its other side, a leased file for the lease's break), and
// a cancelled thread unwinds out of the wait, or out of an open that
// completed just as the request landed, with nothing opened. Nothing is
// looked at first: whatever the name holds when the open comes (a FIFO put
// there since any look, a file whose kind cannot be read), the open is the
// one the system makes. An open that makes a new file waits for no one and
// is held off, so that no request lands after the file was made: one asked
// to make it (FILE_EXCLUSIVE), and one that may, made first as exclusive
// (where the file exists, it is opened as above); so is one asked not to
// wait (FILE_OPTION_NONBLOCK).
template <class Open>
int OpenFileWith(const char* path, int access, int creation, int share, int permission, int options,
                 Open open) KL_THROWS(sysfileExp) {
  int flags = 0;
  if (!HostOpenFlags(access, creation, options, &flags)) ThrowOpenFileFailure(path, EINVAL);
  const bool waiting = (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) &&
                       (flags & O_NONBLOCK) == 0 && CancellationCanArrive();
  const mode_t mode = static_cast<mode_t>(permission);
  const auto openOnce = [&](int with) {
    return waiting ? file_internal::OpenWaitingUnlessNew(open, with, mode)
                   : open(false, with, mode);
  };
  int fd;
  for (;;) {
    if (options & FILE_OPTION_DIRECT) {
      fd = openOnce(flags | O_DIRECT);
      if (fd >= 0) break;
      // Whatever the refusal, the file is tried once more with the cache.
      fd = openOnce(flags);
      if (fd >= 0) {
        file_internal::LogOpenedWithoutDirectIo(stringEx(path));
        break;
      }
    } else {
      fd = openOnce(flags);
      if (fd >= 0) break;
    }
    if (errno != EINTR) ThrowOpenFileFailure(path, errno);
  }
  SetShareMode(fd, share, path);
  if (creation & FILE_TRUNCATE) TruncateOpened(fd, path);
  return fd;
}

}  // namespace

int PosixOpenFile(const char* path, int access, int creation, int share, int permission,
                  int options) KL_THROWS(sysfileExp) {
  return OpenFileWith(path, access, creation, share, permission, options,
                      [path](bool waiting, int flags, mode_t mode) {
                        return waiting ? PosixOpenWaiting(path, flags, mode)
                                       : PosixOpen(path, flags, mode);
                      });
}

void SetShareMode(int fd, int share, const char* path, bool closeOnFailure) {
  int operation;
  if (share == FILE_SHARE_SHARED) {
    operation = LOCK_SH | LOCK_NB;
  } else if (share == FILE_SHARE_EXCLUSIVE) {
    operation = LOCK_EX | LOCK_NB;
  } else {
    return;
  }
  if (TakeFlockNoWait(fd, operation) != 0) {
    const int err = errno;
    // The file or its file system takes no such locks: it stays unlocked.
    if (err == EBADF || err == EINVAL || err == EOPNOTSUPP) return;
    if (closeOnFailure) PosixClose(fd);
    ThrowError<sysfileExp>(
        CErrMsg("SetShareMode", "failed set file sharing mode")
            .Field("file path", stringEx(path))
            .Field("sharing mode", share == FILE_SHARE_SHARED ? "shared" : "exclusive")
            .SysError(err, kSharePhrases),
        err, SYSFILE_ERR_OPEN);
  }
}

// -----------------------------------------------------------------------------
// The object
// -----------------------------------------------------------------------------

CSysFile::CSysFile() KL_NOTHROW : _fd(-1), _owners(nullptr) {}

CSysFile::CSysFile(const CSysFile& other) KL_NOTHROW : _fd(other._fd),
                                                       _owners(other._owners),
                                                       _path(other._path) {
  if (_owners != nullptr) _owners->count.fetch_add(1);
}

CSysFile::CSysFile(int64_t descriptor, const stringEx& name) KL_NOTHROW : _fd(descriptor),
                                                                          _owners(nullptr) {
  __SetPath(name);
}

CSysFile& CSysFile::operator=(const CSysFile& other) KL_THROWS(sysfileExp) {
  if (_owners == other._owners && _fd == other._fd) {
    _path = other._path;
    return *this;
  }
  // other's share is taken first, so releasing ours cannot close other's file.
  const int64_t fd = other._fd;
  Owners* owners = other._owners;
  const stringEx path(other._path);
  if (owners != nullptr) owners->count.fetch_add(1);
  try {
    __Release();
  } catch (...) {
    if (owners != nullptr) owners->count.fetch_sub(1);
    _path.release();
    throw;
  }
  _fd = fd;
  _owners = owners;
  _path = path;
  return *this;
}

CSysFile::~CSysFile() KL_THROWS(sysfileExp) { __Release(); }

void CSysFile::__Release() KL_THROWS(sysfileExp) {
  Owners* owners = _owners;
  const int64_t fd = _fd;
  _owners = nullptr;
  _fd = -1;
  if (owners != nullptr && owners->count.fetch_sub(1) == 1) {
    const bool endLock = __EndsLockHere(*owners);
    const CLockUncount uncount{owners->heldLock};  // once closed, whatever the close reports
    if (owners->heldLock) NoteShareLockFd(static_cast<int>(fd), false);
    delete owners;
    if (endLock) EndShareLock(static_cast<int>(fd));
    __Close(static_cast<int>(fd));
  }
}

void CSysFile::__Take(int fd, bool owning) KL_THROWS(sysfileExp) {
  if (fd == _fd && fd != -1) {
    if (owning) {
      // A descriptor number held without ownership and since reused by the
      // system for this open: the object now owns it.
      if (_owners == nullptr) _owners = new Owners(1);
      return;
    }
    // A console stream: keep the descriptor, give up ownership without closing.
    if (_owners != nullptr && _owners->count.fetch_sub(1) == 1) {
      __Uncount(fd);
      delete _owners;
    }
    _owners = nullptr;
    return;
  }
  Owners* owners = owning && fd != -1 ? new Owners(1) : nullptr;
  try {
    __Release();
  } catch (...) {
    // The object is left empty; the file just opened is not kept either.
    delete owners;
    if (owners != nullptr) PosixClose(fd);
    throw;
  }
  _fd = fd;
  _owners = owners;
}

void CSysFile::__SetPath(const stringEx& path) KL_NOTHROW {
  _path = path;
  if (_path.is_view()) _path.make_owned();
}

void CSysFile::__SetWaitKind(int32_t kind) KL_NOTHROW {
  if (_owners != nullptr) _owners->waits.store(kind, std::memory_order_relaxed);
}

int32_t CSysFile::__WaitKind() const KL_NOTHROW {
  if (_owners == nullptr) return file_internal::WaitKindOf(static_cast<int>(_fd));
  int32_t kind = _owners->waits.load(std::memory_order_relaxed);
  if (kind == file_internal::kWaitUnknown) {
    kind = file_internal::WaitKindOf(static_cast<int>(_fd));
    _owners->waits.store(kind, std::memory_order_relaxed);
  }
  return kind;
}

void CSysFile::__OpenResolved(const stringEx& sysPath, const stringEx& storedPath, int access,
                              int creation, int share, int permission, int options)
    KL_THROWS(sysfileExp) {
  CLockCount count(share);
  const int fd = PosixOpenFile(sysPath.c_str(), access, creation, share, permission, options);
  __TakeOpened(fd, count.Hand());
  __SetPath(storedPath);
}

void CSysFile::__TakeOpened(int fd, bool counted) KL_THROWS(sysfileExp) {
  CLockUncount failed{counted};
  __Take(fd, true);
  _owners->heldLock = counted;
  failed.held = false;
  if (counted) NoteShareLockFd(fd, true);
}

namespace {

// The system form of a wide path; a path without an exact one is refused
// (code 4), so that no other file is opened in its place.
stringEx SystemPath(const char* where, const wstringEx& path) KL_THROWS(sysfileExp) {
  stringEx sysPath;
  stringEx reason;
  if (!file_internal::WideToSys(path, sysPath, reason)) {
    ThrowError<sysfileExp>(CErrMsg(where, "failed convert the file path to the system encoding")
                               .Field("file path", file_internal::WideShown(path))
                               .Field("reason", reason),
                           EILSEQ, SYSFILE_ERR_OPEN);
  }
  return sysPath;
}

// A narrow path holding a NUL is refused (code 4): cut at the NUL it would
// name another file.
void RequireSysPath(const char* where, const stringEx& path) KL_THROWS(sysfileExp) {
  RequireSysName<sysfileExp>(path, where, "failed open specified file", "file path",
                             SYSFILE_ERR_OPEN);
}

// path made absolute and normal, as Open opens it.
stringEx ResolvedPath(const stringEx& path) KL_THROWS(sysfileExp) {
  stringEx full = file_internal::NarrowToSys(path);
  try {
    file_internal::ResolvePath(full);
  } catch (const dirExp& failure) {
    ThrowError<sysfileExp>(CErrMsg("CSysFile::Open", "failed determine the file path to open")
                               .Label("  file name  = ", file_internal::NarrowToSys(path))
                               .Inner(failure),
                           errno, SYSFILE_ERR_OPEN);
  }
  return full;
}

}  // namespace

void CSysFile::Open(const stringEx& path, int access, int creation, int share, int permission,
                    int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  RequireSysPath("CSysFile::Open", path);
  _path.release();
  const stringEx full = ResolvedPath(path);
  __OpenResolved(full, full, access, creation, share, permission, options);
}

void CSysFile::__OpenRegular(const char* where, const stringEx& path, int access, int creation,
                             int share, int permission, int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  RequireSysPath("CSysFile::Open", path);
  _path.release();
  const stringEx full = ResolvedPath(path);
  const bool noFollow = (options & FILE_OPTION_NOFOLLOW) != 0;
  mode_t mode = 0;
  if (file_internal::NamesSpecialFile(full.c_str(), noFollow, &mode)) {
    throw sysfileExp(NotRegularFileText(where, full, mode), SYSFILE_ERR_OPEN);
  }
  CLockCount count(share);
  int fd;
  try {
    fd = PosixOpenFile(full.c_str(), access, creation, share, permission,
                       options | FILE_OPTION_NONBLOCK);
  } catch (const sysfileExp&) {
    const int err = errno;
    // A FIFO put at the name since it was looked at, which no one reads.
    if (err == ENXIO && file_internal::NamesSpecialFile(full.c_str(), noFollow, &mode)) {
      throw sysfileExp(NotRegularFileText(where, full, mode), SYSFILE_ERR_OPEN);
    }
    errno = err;
    throw;
  }
  const int err = file_internal::KeepRegular(fd, (options & FILE_OPTION_NONBLOCK) != 0, &mode);
  if (err != 0) {
    CloseEndingShareLock(fd);
    if (err == -1) {
      throw sysfileExp(NotRegularFileText(where, full, mode), SYSFILE_ERR_OPEN);
    }
    file_internal::ThrowLeaf("CSysFile::Open", "failed retrieve the file status", full, err,
                             nullptr, 0, SYSFILE_ERR_OPEN);
  }
  __TakeOpened(fd, count.Hand());
  __SetPath(full);
}

void CSysFile::Open(const wstringEx& path, int access, int creation, int share, int permission,
                    int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  _path.release();
  Open(SystemPath("CSysFile::Open", path), access, creation, share, permission, options);
}

void CSysFile::Open(int console) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  _path.release();
  if (console >= 0 && console <= 2) {
    __Take(console, false);
    return;
  }
  __Release();
  ThrowError<sysfileExp>(
      CErrMsg("CSysFile::Open", "unknown console type: " + CErrMsg::Number(console)).OneLine(),
      EINVAL, SYSFILE_ERR_OPEN);
}

void CSysFile::OpenAsGiven(const stringEx& path, int access, int creation, int share,
                           int permission, int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  RequireSysPath("CSysFile::OpenAsGiven", path);
  _path.release();
  const stringEx sysPath = file_internal::NarrowToSys(path);
  __OpenResolved(sysPath, sysPath, access, creation, share, permission, options);
}

void CSysFile::OpenAsGiven(const wstringEx& path, int access, int creation, int share,
                           int permission, int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  _path.release();
  const stringEx sysPath = SystemPath("CSysFile::OpenAsGiven", path);
  __OpenResolved(sysPath, sysPath, access, creation, share, permission, options);
}

void CSysFile::OpenAt(int dirFd, const stringEx& name, const stringEx& shown, int access,
                      int creation, int share, int permission, int options) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  RequireSysPath("CSysFile::OpenAt", name);
  _path.release();
  const stringEx sysName = file_internal::NarrowToSys(name);
  const stringEx sysShown = file_internal::NarrowToSys(shown);
  CLockCount count(share);
  const int fd =
      OpenFileWith(sysShown.c_str(), access, creation, share, permission, options,
                   [&](bool waiting, int flags, mode_t mode) {
                     return waiting ? PosixFileOpenAtWaiting(dirFd, sysName.c_str(), flags, mode)
                                    : PosixFileOpenAt(dirFd, sysName.c_str(), flags, mode);
                   });
  __TakeOpened(fd, count.Hand());
  __SetPath(sysShown);
}

CSysFile CSysFile::ReOpen(int access, int share, int options) const KL_THROWS(sysfileExp) {
  if (_path.empty()) {
    ThrowError<sysfileExp>(
        CErrMsg("CSysFile::ReOpen", "don't know how to reopen, empty path").OneLine(), ENOENT,
        SYSFILE_ERR_OPEN);
  }
  CSysFile file;
  file.Open(_path, access, FILE_OPEN_EXISTING, share, 0666, options);
  return file;
}

CSysFile CSysFile::Duplicate() const KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  int fd;
  while ((fd = PosixDup(static_cast<int>(_fd))) < 0) {
    const int err = errno;
    if (err == EINTR) continue;
    file_internal::ThrowLeaf("CSysFile::Duplicate", "failed duplicate file descriptor", _path, err,
                             file_internal::kDuplicatePhrases, SYSFILE_ERR_DUPLICATE);
  }
  CSysFile file;
  file.__Take(fd, true);
  file._path = _path;
  return file;
}

int64_t CSysFile::Disclaim() KL_THROWS(sysfileExp) {
  if (_owners == nullptr || _owners->count.load() != 1) {
    ThrowError<sysfileExp>(CErrMsg("CSysFile::Disclaim", "ownership check failed").OneLine(), EPERM,
                           SYSFILE_ERR_OWNERSHIP);
  }
  // The caller's descriptor from here on.
  __Uncount(static_cast<int>(_fd));
  delete _owners;
  _owners = nullptr;
  return _fd;
}

void CSysFile::Close() KL_THROWS(sysfileExp) {
  _path.release();
  __Release();
}

void CSysFile::__TakeShareLock(int share) KL_THROWS(sysfileExp) {
  CLockCount count(share);
  SetShareMode(static_cast<int>(_fd), share, _path.c_str(), false);
  if (_owners == nullptr || _owners->heldLock) return;
  _owners->heldLock = count.Hand();
  if (_owners->heldLock) NoteShareLockFd(static_cast<int>(_fd), true);
}

void CSysFile::__Uncount(int fd) KL_NOTHROW {
  if (_owners == nullptr || !_owners->heldLock) return;
  NoteShareLockFd(fd, false);
  NoteShareLockHeld(false);
  _owners->heldLock = false;
}

stringEx CSysFile::GetFilePath() const KL_NOTHROW { return _path; }

void CSysFile::__Close(int fd) KL_THROWS(sysfileExp) {
  if (fd < 0) return;
  if (PosixClose(fd) == 0) return;
  const int err = errno;
  // Linux releases the descriptor also when close is interrupted; closing the
  // number again could close a descriptor that another thread opened since.
  if (err == EINTR || std::uncaught_exception()) return;
  ThrowError<sysfileExp>(
      CErrMsg("CSysFile::__Close", "error close file descriptor")
          .SysError(err, kClosePhrases, sizeof(kClosePhrases) / sizeof(kClosePhrases[0]),
                    "sys error", "error desc"),
      err, SYSFILE_ERR_CLOSE);
}

}  // namespace Kelu
