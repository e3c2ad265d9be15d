#include "dir/internal/moved.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/statfs.h>

#include <memory>

#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace Kelu {
namespace internal {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

CopiedAs CopiedAs::Of(const struct stat& st) KL_NOTHROW {
  return CopiedAs{st.st_dev,   st.st_ino,  st.st_mode, st.st_uid, st.st_gid,
                  st.st_nlink, st.st_size, st.st_mtim, st.st_ctim};
}

bool UnchangedSince(const CopiedAs& was, const struct stat& now) KL_NOTHROW {
  if (now.st_dev != was.dev || now.st_ino != was.ino || now.st_mode != was.mode ||
      now.st_uid != was.uid || now.st_gid != was.gid) {
    return false;
  }
  // A directory's links count its subdirectories, and its times move with
  // every entry made or taken away in it (those the removal takes, another
  // process's: what came in stays on its own, what went needs no keeping):
  // only a change time that moved without its modification time tells a
  // change of the directory itself (its ACL, an attribute).
  if (S_ISDIR(now.st_mode)) {
    return SameTime(now.st_ctim, was.ctime) || !SameTime(now.st_mtim, was.mtime);
  }
  return now.st_nlink <= was.links && now.st_size == was.size && SameTime(now.st_mtim, was.mtime) &&
         SameTime(now.st_ctim, was.ctime);
}

bool LinkTextIs(int dirFd, const char* name, const std::string& target) KL_NOTHROW {
  // One byte more than the text noted tells a longer one.
  std::unique_ptr<char[]> text(new (std::nothrow) char[target.size() + 1]);
  if (!text) return false;
  const ssize_t n = PosixReadLinkAt(dirFd, name, text.get(), target.size() + 1);
  return n >= 0 && static_cast<size_t>(n) == target.size() &&
         memcmp(text.get(), target.data(), target.size()) == 0;
}

bool OnOverlay(int fd) KL_NOTHROW {
  struct statfs fs;
  return PosixDirFStatFs(fd, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

CCopiedFile::CCopiedFile(int dirFd, const char* name, const CopiedAs& was,
                         bool overlay) KL_NOTHROW {
  // Opened for reading (an open for writing would copy an overlay's file
  // up), without waiting where another holds a lease on it.
  fd_ = PosixDirOpenAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (fd_ < 0) {
    err_ = errno;
    if (err_ == ENOENT) {
      verdict_ = kGone;
    } else if (err_ == ELOOP || err_ == ENXIO) {
      verdict_ = kChanged;  // a link, or a socket, at the name now
    } else if (err_ == EWOULDBLOCK) {
      verdict_ = kOpenForWriting;  // another holds a write lease on it
    } else {
      verdict_ = overlay ? kCouldNotTell : kRemovable;
    }
    return;
  }
  struct stat st;
  if (PosixFStat(fd_, &st) != 0) {
    err_ = errno;
    verdict_ = overlay ? kCouldNotTell : kRemovable;
    return;
  }
  if (!S_ISREG(st.st_mode) || !UnchangedSince(was, st)) {
    verdict_ = kChanged;
    return;
  }
  // The lease's break, should a writer come before the object ends, is
  // signalled by a signal no program dies of.
  if (PosixLeaseFcntl(fd_, F_SETSIG, SIGURG) != 0 ||
      PosixLeaseFcntl(fd_, F_SETLEASE, F_RDLCK) != 0) {
    err_ = errno;
    if (err_ == EAGAIN) {
      verdict_ = kOpenForWriting;
    } else {
      verdict_ = overlay ? kCouldNotTell : kRemovable;
    }
    return;
  }
  // A writer that came since is breaking the lease, waiting for it.
  const int lease = PosixLeaseFcntl(fd_, F_GETLEASE, 0);
  if (lease < 0) {
    err_ = errno;
    verdict_ = overlay ? kCouldNotTell : kRemovable;
  } else if (lease != F_RDLCK) {
    verdict_ = kOpenForWriting;
  }
}

CCopiedFile::~CCopiedFile() {
  if (fd_ >= 0) PosixClose(fd_);
}

bool CCopiedFile::Left(struct stat* st) const KL_NOTHROW {
  return fd_ >= 0 && PosixFStat(fd_, st) == 0 && st->st_nlink > 0;
}

const char* CCopiedFile::Why(Verdict v) KL_NOTHROW {
  switch (v) {
    case kOpenForWriting:
      return "open for writing by another process";
    case kCouldNotTell:
      return "could not tell whether another process has it open for writing";
    case kChanged:
      return "changed after its copy was made";
    default:
      return "";
  }
}

}  // namespace internal
}  // namespace Kelu
