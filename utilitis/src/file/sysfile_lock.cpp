// CSysFile: file times and byte-range locks.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/internal/fileerr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

using file_internal::ThrowLeaf;
using file_internal::ThrowWrapped;

namespace {

const ErrPhrase kGetTimePhrases[] = {
    {EBADF, "invalid file descriptor"},
    {EIO, "io error occurred while reading from the file system"},
    {EOVERFLOW, "some fields cannot be represented correctly in the structure"},
};
const ErrPhrase kSetTimePhrases[] = {
    {EPERM, "the calling process does not have the appropriate privileges"},
    {ENOENT, "file not exists"},
    {EACCES, "permission is denied"},
    {ENOTDIR, "path prefix is not a valid directory"},
    {EROFS, "the file system containing the file is read-only"},
    {ELOOP, "a loop exists in the symbolic links or links level is too deep"},
    {ENAMETOOLONG, "pathname is too long"},
    {EBADF, "invalid file descriptor"},
};
const ErrPhrase kLockPhrases[] = {
    {EBADF,
     "invalid file descriptor or wrong access mode, or the open mode does not match the lock "
     "type"},
    {EDEADLK, "deadlock detected"},
    {EINVAL, "invalid arguments or file does not support locking"},
    {ENOLCK, "lock number exceed the system limit"},
    {EOVERFLOW, "offset out-of-range"},
};
const ErrPhrase kUnlockPhrases[] = {
    {EBADF, "invalid file descriptor or wrong access mode"},
    {EINVAL, "invalid arguments"},
    {ENOLCK, "lock number exceed the system limit"},
    {EOVERFLOW, "offset out-of-range"},
};

// The host's lock type for the library's kind; anything else is refused by
// fcntl with EINVAL.
short HostLockType(int16_t kind) {
  if (kind == FILE_LOCK_SHARED) return F_RDLCK;
  if (kind == FILE_LOCK_EXCLUSIVE) return F_WRLCK;
  return -1;
}

struct flock LockRecord(short type, int64_t start, int64_t length) {
  struct flock record = {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = static_cast<off_t>(start);
  record.l_len = static_cast<off_t>(length);
  return record;
}

template <size_t N>
[[noreturn]] void ThrowRangeFailure(const char* where, const char* what, int64_t start,
                                    int64_t length, int err, const ErrPhrase (&phrases)[N],
                                    int32_t code) {
  ThrowError<sysfileExp>(
      CErrMsg(where, what).Field("from", start).Field("length", length).SysError(err, phrases), err,
      code);
}

// File times are whole seconds of UTC.
CTime FromFileTime(time_t seconds) { return CTime(static_cast<int64_t>(seconds) * US_PER_SECOND); }
// A null time: the file keeps its own.
struct timespec ToFileTime(const CTime* time) {
  struct timespec value = {};
  if (time == nullptr) {
    value.tv_nsec = UTIME_OMIT;
  } else {
    value.tv_sec = static_cast<time_t>(time->GetValue() / US_PER_SECOND);
  }
  return value;
}

}  // namespace

void CSysFile::GetTime(CTime* creation, CTime* access, CTime* modification) const
    KL_THROWS(timeExp, sysfileExp) {
  struct stat status;
  if (PosixFstat(static_cast<int>(_fd), &status) != 0) {
    ThrowLeaf("CSysFile::GetTime", "failed retrive the file status", _path, errno, kGetTimePhrases,
              SYSFILE_ERR_GETTIME);
  }
  if (creation != nullptr) *creation = CTime::INVALID;
  if (access != nullptr) *access = FromFileTime(status.st_atim.tv_sec);
  if (modification != nullptr) *modification = FromFileTime(status.st_mtim.tv_sec);
}

void CSysFile::SetTime(const CTime*, const CTime* access, const CTime* modification)
    KL_THROWS(timeExp, sysfileExp) {
  if (access == nullptr && modification == nullptr) return;
  // A time not given is left exactly as it is, sub-second part included.
  const struct timespec times[2] = {ToFileTime(access), ToFileTime(modification)};
  if (PosixFutimens(static_cast<int>(_fd), times) != 0) {
    ThrowLeaf("CSysFile::SetTime", "error setting the file time", _path, errno, kSetTimePhrases,
              SYSFILE_ERR_SETTIME);
  }
}

// A range another process holds is waited for in the system's own wait
// (F_SETLKW), made as the C library's cancellation point, as the C library's
// fcntl makes it: it keeps the system's queue, its prompt hand-off and its
// deadlock detection (EDEADLK), and a cancelled thread unwinds out of the
// wait with nothing changed. A request that lands just as the system granted
// the range leaves it held, as after the C library's own call: the process's
// locks are one set whatever descriptor set them, so no undoing could tell
// the range granted from what the process held of it through its other
// opens, or from what its other threads locked or unlocked meanwhile. A
// range that is free is locked without waiting, the one call it always was.
bool PosixLockFile(int fd, const int64_t& start, const int64_t& length, int16_t kind, bool wait)
    KL_THROWS(sysfileExp) {
  struct flock record = LockRecord(HostLockType(kind), start, length);
  int err;
  for (;;) {
    if (PosixSetLock(fd, F_SETLK, &record) == 0) return true;
    err = errno;
    if (err == EINTR) continue;
    if (err != EACCES && err != EAGAIN) {
      ThrowRangeFailure("PosixLockFile", "failed lock file", start, length, err, kLockPhrases,
                        SYSFILE_ERR_LOCK);
    }
    if (!wait) return false;
    break;
  }
  while (PosixSetLockWaiting(fd, &record) != 0) {
    err = errno;
    if (err != EINTR) {
      ThrowRangeFailure("PosixLockFile", "failed lock file", start, length, err, kLockPhrases,
                        SYSFILE_ERR_LOCK);
    }
  }
  return true;
}

// An unlock never waits: F_SETLK, which no cancellation acts in.
void PosixUnlockFile(int fd, const int64_t& start, const int64_t& length) KL_THROWS(sysfileExp) {
  struct flock record = LockRecord(F_UNLCK, start, length);
  while (PosixSetLock(fd, F_SETLK, &record) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ThrowRangeFailure("PosixUnlockFile", "failed unlock file", start, length, err, kUnlockPhrases,
                      SYSFILE_ERR_UNLOCK);
  }
}

void CSysFile::Lock(const int64_t& start, const int64_t& length, int16_t kind)
    KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  try {
    PosixLockFile(static_cast<int>(_fd), start, length, kind, true);
  } catch (const klExp& failure) {
    ThrowWrapped("CSysFile::Lock", "failed lock file", _path, failure, SYSFILE_ERR_LOCK);
  }
}

bool CSysFile::TryLock(const int64_t& start, const int64_t& length, int16_t kind)
    KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  try {
    return PosixLockFile(static_cast<int>(_fd), start, length, kind, false);
  } catch (const klExp& failure) {
    ThrowWrapped("CSysFile::TryLock", "error occured while trying to lock file", _path, failure,
                 SYSFILE_ERR_LOCK);
  }
}

void CSysFile::Unlock(const int64_t& start, const int64_t& length) KL_THROWS(sysfileExp) {
  try {
    PosixUnlockFile(static_cast<int>(_fd), start, length);
  } catch (const klExp& failure) {
    ThrowWrapped("CSysFile::Unlock", "failed unlock file", _path, failure, SYSFILE_ERR_UNLOCK);
  }
}

}  // namespace Kelu
