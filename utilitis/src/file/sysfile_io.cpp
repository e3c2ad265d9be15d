// CSysFile: reading, writing and positioning.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/internal/fileerr.h"
#include "file/internal/waits.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

using file_internal::ThrowLeaf;
using file_internal::ThrowWrapped;
using file_internal::kWaitsForPeer;

namespace {

// Text for each errno a failed read can report, handed to ThrowLeaf by __ReadOnce; EINTR has no
// entry because the read is retried on it and never reported.
const ErrPhrase kReadPhrases[] = {
    {EIO, "physical io error, or background process attempt to read from console terminal"},
    {ENXIO, "device not exist, or the request was outside the capabilities of the device"},
    {EBADF, "invalid file descriptor"},
    {ENOMEM, "insufficient memory was available to fulfill the request"},
    {EISDIR, "the file refers to a directory"},
    {EINVAL, "the stream is linked (directly or indirectly) downstream from a multiplexer"},
    {EAGAIN, "the thread would be delayed in non block mode"},
    {ENOBUFS, "insufficient resources were available in the system to perform the operation"},
    {EOVERFLOW, "offset or length is out-of-range"},
    {EBADMSG, "reading control message on a stream file"},
};
const ErrPhrase kWritePhrases[] = {
    {EIO, "physical io error, or background process attempt to write to its console terminal"},
    {ENXIO, "device not exist, or the request was outside the capabilities of the device"},
    {EBADF, "invalid file descriptor"},
    {ENOMEM, "insufficient memory was available to fulfill the request"},
    {EINVAL, "the stream is linked (directly or indirectly) downstream from a multiplexer"},
    {EFBIG, "no room for write, or offset out-of-range"},
    {ENOSPC, "there was no free space remaining on the device containing the file"},
    {EPIPE, "error writing pipe, pipe has been broken"},
    {ERANGE, "the transfer request size was outside the range supported by the streams file"},
    {EAGAIN, "the thread would be delayed in non block mode"},
    {ENOBUFS, "insufficient resources were available in the system to perform the operation"},
};
// Flush reports EINVAL or EROFS from this table only when the descriptor is not a pipe, socket or
// character device.
const ErrPhrase kFlushPhrases[] = {
    {EIO, "io error occurred to the file system"},
    {EBADF, "invalid file descriptor"},
    {EINVAL, "the file is not support this operation"},
    {EFBIG, "size too big"},
};
const ErrPhrase kSeekPhrases[] = {
    {EBADF, "invalid file descriptor"},
    {EINVAL, "invalide argument, or the resulting file offset would be negative for the file"},
    {ESPIPE, "the fildes argument is associated with a pipe, fifo, or socket"},
    {EOVERFLOW, "the new file offset is too big"},
};
const ErrPhrase kResizePhrases[] = {
    {EIO, "io error to the file system"},
    {EBADF, "invalid file descriptor"},
    {EINVAL, "invalid size or there is no write permission"},
    {EFBIG, "size too big"},
    {EROFS, "the file resides on a read-only file system"},
};

// A pipe, a socket or a character device: data written to it is gone from
// the system's hands, with no device for fsync to force.
bool NothingToForce(int fd) KL_NOTHROW {
  // fstat is retried while it fails with EINTR; any other fstat failure answers false, so Flush
  // goes on to report the fsync error it already had.
  struct stat status;
  while (PosixFstat(fd, &status) != 0) {
    if (errno != EINTR) return false;
  }
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode);
}

}  // namespace

// Returns the new offset from lseek; on -1, errno is copied into err before the message is built,
// so the text and the thrown code name the same failure, tagged SYSFILE_ERR_SEEK.
int64_t PosixSeekFile(int fd, int64_t offset, int whence) KL_THROWS(sysfileExp) {
  const off_t position = PosixLseek(fd, static_cast<off_t>(offset), whence);
  if (position != -1) return position;
  const int err = errno;
  ThrowError<sysfileExp>(
      CErrMsg("PosixSeekFile", "error seek file pointer")
          .SysError(err, kSeekPhrases, sizeof(kSeekPhrases) / sizeof(kSeekPhrases[0]), "sys error",
                    "error desc"),
      err, SYSFILE_ERR_SEEK);
}

// Makes a single read, so the count may fall short of length, and 0 comes back at end of file;
// WriteWhole has no reading counterpart here.
uint64_t CSysFile::Read(void* buffer, uint64_t length) KL_THROWS(sysfileExp) {
  // A request held off by an earlier call acts here, before a byte is taken.
  TakeUpCancellation();
  return __ReadOnce(buffer, length);
}

uint64_t CSysFile::__ReadOnce(void* buffer, uint64_t length) KL_THROWS(sysfileExp) {
  const int fd = static_cast<int>(_fd);
  // Which read call to use is decided once per call; with kWaitsForPeer the waiting variant is
  // used, otherwise the plain one.
  const bool waits = __WaitKind() == kWaitsForPeer;
  for (;;) {
    const ssize_t count =
        waits ? PosixReadWaiting(fd, buffer, length) : PosixRead(fd, buffer, length);
    // A count of 0 is returned as it is, not treated as an error.
    if (count >= 0) return static_cast<uint64_t>(count);
    // EINTR repeats the same request with the same buffer and length; any other errno is thrown
    // with the file path and SYSFILE_ERR_READ.
    if (errno != EINTR) {
      ThrowLeaf("CSysFile::Read", "failed reading file", _path, errno, kReadPhrases,
                SYSFILE_ERR_READ);
    }
  }
}

// Makes a single write and returns how many bytes went out, possibly fewer than length; WriteWhole
// loops over it.
uint64_t CSysFile::Write(const void* buffer, uint64_t length) KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  const int fd = static_cast<int>(_fd);
  const bool waits = __WaitKind() == kWaitsForPeer;
  for (;;) {
    const ssize_t count =
        waits ? PosixWriteWaiting(fd, buffer, length) : PosixWrite(fd, buffer, length);
    if (count >= 0) return static_cast<uint64_t>(count);
    const int err = errno;
    if (err != EINTR) {
      ThrowLeaf("CSysFile::Write", "failed writing file", _path, err, kWritePhrases,
                err == EPIPE ? SYSFILE_ERR_BROKEN_PIPE : SYSFILE_ERR_WRITE);
    }
  }
}

// Calls Write until every byte is out, moving p forward by each count; for length 10, writes of 4
// then 6 leave length 0 and end the loop.
void WriteWhole(CSysFile& file, const void* data, uint64_t length) KL_THROWS(sysfileExp) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length != 0) {
    const uint64_t written = file.Write(p, length);
    // A write that takes no bytes would make the loop spin forever, so it is reported as ENOSPC
    // together with the bytes still left.
    if (written == 0) {
      throw sysfileExp(CErrMsg("CSysFile::Write", "failed writing file")
                           .Field("file path", file.GetFilePath())
                           .Field("bytes left", length)
                           .SysError(ENOSPC, "the file takes no more bytes")
                           .Text(),
                       SYSFILE_ERR_WRITE);
    }
    p += written;
    length -= written;
  }
}

void CSysFile::Flush() KL_THROWS(sysfileExp) {
  TakeUpCancellation();
  while (PosixFsync(static_cast<int>(_fd)) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // On a pipe, socket or character device there is nothing for fsync to force, so these two
    // errors count as success there; on any other file they are thrown.
    if ((err == EINVAL || err == EROFS) && NothingToForce(static_cast<int>(_fd))) return;
    ThrowLeaf("CSysFile::Flush", "failed flush the file", _path, err, kFlushPhrases,
              SYSFILE_ERR_FLUSH);
  }
}

int64_t CSysFile::GetSize() const KL_THROWS(sysfileExp) {
  const int fd = static_cast<int>(_fd);
  try {
    // The size comes from seeking to the end, so the current offset is saved first and restored
    // afterwards; a failed restore throws even though the size was already known.
    const int64_t position = PosixSeekFile(fd, 0, SEEK_CUR);
    const int64_t size = PosixSeekFile(fd, 0, SEEK_END);
    PosixSeekFile(fd, position, SEEK_SET);
    return size;
  } catch (const klExp& failure) {
    // Any failure from the three seeks is rethrown with the path and SYSFILE_ERR_SIZE in place of
    // the seek code.
    ThrowWrapped("CSysFile::GetSize", "failed retrive file size", _path, failure, SYSFILE_ERR_SIZE);
  }
}

int64_t CSysFile::GetCurrentPos() const KL_THROWS(sysfileExp) {
  try {
    return PosixSeekFile(static_cast<int>(_fd), 0, SEEK_CUR);
  } catch (const klExp& failure) {
    ThrowWrapped("CSysFile::GetCurrentPos", "failed get current position", _path, failure,
                 SYSFILE_ERR_GETPOS);
  }
}

namespace {

// Shared by the three Seek methods; the new offset is dropped, and a failure is rewrapped with the
// caller's name and path.
void SeekWrapped(const char* where, int64_t fd, const stringEx& path, int64_t offset, int whence)
    KL_THROWS(sysfileExp) {
  try {
    PosixSeekFile(static_cast<int>(fd), offset, whence);
  } catch (const klExp& failure) {
    ThrowWrapped(where, "failed seeking in file", path, failure, SYSFILE_ERR_SEEK);
  }
}

}  // namespace

void CSysFile::SeekBegin(const int64_t& offset) KL_THROWS(sysfileExp) {
  SeekWrapped("CSysFile::SeekBegin", _fd, _path, offset, SEEK_SET);
}

void CSysFile::SeekCurrent(const int64_t& offset) KL_THROWS(sysfileExp) {
  SeekWrapped("CSysFile::SeekCurrent", _fd, _path, offset, SEEK_CUR);
}

// The offset counts from the end of the file, so -4 on a 10-byte file lands at 6.
void CSysFile::SeekEnd(const int64_t& offset) KL_THROWS(sysfileExp) {
  SeekWrapped("CSysFile::SeekEnd", _fd, _path, offset, SEEK_END);
}

// Sets the file length to the current offset: after SeekBegin(100) the file is 100 bytes long, cut
// short or extended as needed.
void CSysFile::ResizeToCurrentPos() KL_THROWS(sysfileExp) {
  const int64_t position = GetCurrentPos();
  // ftruncate is retried on EINTR; any other failure is thrown together with the target length.
  while (PosixFtruncate(static_cast<int>(_fd), static_cast<off_t>(position)) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ThrowError<sysfileExp>(CErrMsg("CSysFile::ResizeToCurrentPos", "failed set file size")
                               .Field("file path", _path)
                               .Field("resize to", position)
                               .SysError(err, kResizePhrases),
                           err, SYSFILE_ERR_RESIZE);
  }
}

}  // namespace Kelu
