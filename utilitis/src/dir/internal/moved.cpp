#include "dir/internal/moved.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <time.h>

#include <memory>
#include <new>

#include "dir/freerename.h"
#include "dir/internal/childcopies.h"
#include "dir/internal/entries.h"
#include "dir/internal/tempname.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "platform/procfs.h"

namespace Kelu {
namespace internal {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

namespace {

constexpr int64_t kSecond = 1000000000;
// What a comparison at the removal is reckoned to cost: a nanosecond a byte
// (both files read from the cache and compared), and the calls of an entry.
constexpr int64_t kCompareNsPerEntry = 8000;

int64_t Ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

// The coarsest granularity a change time of ctime may have been cut to:
// the largest power of ten that divides its nanoseconds; where they are
// none, a second, or on vfat (twoSeconds), whose change times are its
// modification times, two.
int64_t Granularity(const struct timespec& ctime, bool twoSeconds) {
  if (ctime.tv_nsec == 0) return twoSeconds ? 2 * kSecond : kSecond;
  int64_t granularity = 1;
  for (long n = ctime.tv_nsec; n % 10 == 0; n /= 10) granularity *= 10;
  return granularity;
}

int64_t Now() {
  struct timespec now;
  return clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 ? Ns(now) : -1;
}

// How long until a change made from now on gives another change time than
// ctime, of a file system of that granularity (see CChangeWatch): <= 0
// where it does at once. The system's clock for file times moves a tick at
// a time: that long at least, where it has not passed ctime's granularity
// yet.
int64_t UntilChangesShow(const struct timespec& ctime, int64_t granularity) {
  const int64_t now = Now();
  if (now < 0) return 0;
  const int64_t left = Ns(ctime) + granularity - now;
  if (left <= 0) return left;
  struct timespec tick;
  const int64_t least = clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 ? Ns(tick) : 0;
  return left > least ? left : least;
}

// Waits until a change made from now on gives a file another change time
// than ctime, of a file system of that granularity: never for a time more
// than two seconds ahead (a clock set back). Never acts on a cancellation.
void AwaitChangeTimePast(const struct timespec& ctime, int64_t granularity) KL_NOTHROW {
  const int64_t last = Ns(ctime) + granularity - 1;
  for (int64_t waited = 0; waited <= 2 * kSecond;) {
    const int64_t now = Now();
    if (now < 0) return;
    const int64_t ahead = last - now;
    if (ahead < 0 || ahead > 2 * kSecond) return;
    // The coarse clock moves a tick at a time: no pause shorter than a
    // fraction of one.
    const int64_t pause = ahead < 250000 ? 250000 : ahead + 1;
    PosixSleepNs(static_cast<long>(pause));
    waited += pause;
  }
}

}  // namespace

int64_t CChangeWatch::GranularityOf(const struct stat& st, int fd) KL_NOTHROW {
  if (st.st_ctim.tv_nsec != 0) return Granularity(st.st_ctim, false);
  if (!fatKnown_ || fatDev_ != st.st_dev) {
    // Where the file system cannot be told, as vfat.
    struct statfs fs;
    if (fd < 0 || PosixDirFStatFs(fd, &fs) != 0) return Granularity(st.st_ctim, true);
    fat_ = fs.f_type == MSDOS_SUPER_MAGIC;
    fatDev_ = st.st_dev;
    fatKnown_ = true;
  }
  return Granularity(st.st_ctim, fat_);
}

void CChangeWatch::Note(const struct stat& st, int fd, CopyCheck* check) KL_NOTHROW {
  check->needed = false;
  check->attrs.clear();
  if (UntilChangesShow(st.st_ctim, Granularity(st.st_ctim, true)) <= 0) return;
  const int64_t granularity = GranularityOf(st, fd);
  const int64_t left = UntilChangesShow(st.st_ctim, granularity);
  if (left <= 0) return;
  const int64_t cost = (S_ISREG(st.st_mode) ? st.st_size : 0) + kCompareNsPerEntry;
  if (planned_ + cost <= left && fd >= 0 && ReadAllAttrs(fd, &check->attrs) == 0) {
    planned_ += cost;
    check->needed = true;
    return;
  }
  // Waited out instead: what was noted before needs no more time.
  check->attrs.clear();
  AwaitChangeTimePast(st.st_ctim, granularity);
  planned_ = 0;
}

void CChangeWatch::NoteAt(const struct stat& st, int dirFd, const char* name,
                          CopyCheck* check) KL_NOTHROW {
  const int fd = UntilChangesShow(st.st_ctim, Granularity(st.st_ctim, true)) > 0
                     ? PosixDirOpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0)
                     : -1;
  struct stat now;
  const bool same = fd >= 0 && PosixFStat(fd, &now) == 0 && SameFile(now, st);
  Note(st, same ? fd : -1, check);
  if (fd >= 0) PosixClose(fd);
}

bool AttrsAsCopied(int fd, const CopyCheck& check) KL_NOTHROW {
  if (!check.needed) return true;
  std::string now;
  return ReadAllAttrs(fd, &now) == 0 && now == check.attrs;
}

bool AttrsAsCopiedAt(int dirFd, const char* name, const struct stat& st,
                     const CopyCheck& check) KL_NOTHROW {
  if (!check.needed) return true;
  const int fd = PosixDirOpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat now;
  const bool same = PosixFStat(fd, &now) == 0 && SameFile(now, st) && AttrsAsCopied(fd, check);
  PosixClose(fd);
  return same;
}

namespace {

// Up to size bytes of fd from at into buffer, as far as the file goes: how
// many, or -1.
ssize_t ReadFrom(int fd, char* buffer, size_t size, off_t at) KL_NOTHROW {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = PosixPread(fd, buffer + got, size - got, at + static_cast<off_t>(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

namespace {

// Compares size bytes of a with b's, b ending there too (where a read of b
// gives fewer bytes than asked for, its end is taken as reached: at worst b
// holds more beyond a's bytes, none of a's lost).
bool SameBytesRead(int a, int b, off_t size) KL_NOTHROW {
  constexpr size_t kBlock = 65536;
  const size_t block = size < static_cast<off_t>(kBlock) ? static_cast<size_t>(size) : kBlock;
  std::unique_ptr<char[]> blocks(new (std::nothrow) char[2 * block + 1]);
  if (!blocks) return false;
  char* const one = blocks.get();
  char* const other = one + block;
  for (off_t at = 0;;) {
    const size_t n = size - at < static_cast<off_t>(block) ? static_cast<size_t>(size - at) : block;
    const bool last = at + static_cast<off_t>(n) == size;
    if (ReadFrom(a, one, n, at) != static_cast<ssize_t>(n)) return false;
    // One byte more with the last block: none comes where b ends there.
    const size_t want = n + (last ? 1 : 0);
    size_t got = 0;
    while (got < want && !(last && got >= n)) {
      const ssize_t m = PosixPread(b, other + got, want - got, at + static_cast<off_t>(got));
      if (m < 0) return false;
      if (m == 0) break;
      got += static_cast<size_t>(m);
    }
    if (got != n || memcmp(one, other, n) != 0) return false;
    if (last) return true;
    at += static_cast<off_t>(n);
  }
}

}  // namespace

bool CChangeWatch::Keep(int copy, off_t size, CopyCheck* check) KL_NOTHROW {
  constexpr off_t kMostEach = 65536;
  constexpr int64_t kMostAll = 32 << 20;
  if (!check->needed || size > kMostEach || kept_ + size > kMostAll) return false;
  try {
    check->bytes.resize(static_cast<size_t>(size) + 1);
  } catch (const std::bad_alloc&) {
    check->bytes.clear();
    return false;
  }
  // One byte more: none comes where the copy ends there.
  if (ReadFrom(copy, &check->bytes[0], check->bytes.size(), 0) != size) {
    check->bytes.clear();
    return false;
  }
  check->bytes.resize(static_cast<size_t>(size));
  check->kept = true;
  kept_ += size;
  return true;
}

bool SameBytesAs(int fd, const std::string& bytes) KL_NOTHROW {
  std::unique_ptr<char[]> block(new (std::nothrow) char[bytes.size() + 1]);
  return block &&
         ReadFrom(fd, block.get(), bytes.size() + 1, 0) == static_cast<ssize_t>(bytes.size()) &&
         memcmp(block.get(), bytes.data(), bytes.size()) == 0;
}

bool SameBytes(int a, int b, off_t size) KL_NOTHROW {
  // b, the copy, keeps the access time the move gave it: read without
  // moving it where the caller may ask that (the file's owner), else given
  // it back.
  const int flags = PosixGetFileFlags(b);
  const bool noAtime =
      flags != -1 && ((flags & O_NOATIME) != 0 || PosixSetFileFlags(b, flags | O_NOATIME) == 0);
  struct stat before;
  if (!noAtime && PosixFStat(b, &before) != 0) return false;
  const bool same = SameBytesRead(a, b, size);
  if (!noAtime) {
    const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
    PosixFutimens(b, times);
  } else if ((flags & O_NOATIME) == 0) {
    PosixSetFileFlags(b, flags);
  }
  return same;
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

namespace {

// Whether now, a status of a file taken after a rename of it (which moves
// its change time), shows it as it was copied: the file, its type, mode,
// owner, group, links, size and modification time.
bool SameButRenamed(const CopiedAs& was, const struct stat& now) {
  return now.st_dev == was.dev && now.st_ino == was.ino && now.st_mode == was.mode &&
         now.st_uid == was.uid && now.st_gid == was.gid && now.st_nlink == was.links &&
         now.st_size == was.size && SameTime(now.st_mtim, was.mtime);
}

}  // namespace

CCopiedFile::CCopiedFile(int dirFd, const char* name, const CopiedAs& was, bool overlay) KL_NOTHROW
    : dirFd_(dirFd),
      name_(name),
      was_(was),
      overlay_(overlay) {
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
    } else if (overlay) {
      verdict_ = kCouldNotTell;
    }
    return;
  }
}

CCopiedFile::~CCopiedFile() {
  if (fd_ >= 0) PosixClose(fd_);
}

CCopiedFile::Verdict CCopiedFile::Fail(Verdict v, int err) KL_NOTHROW {
  err_ = err;
  return verdict_ = v;
}

CCopiedFile::Verdict CCopiedFile::Remove(CLeaseOwner& owner) KL_NOTHROW {
  if (verdict_ != kRemovable) return verdict_;
  // Not open (outside an overlay, nothing told against the removal): the
  // record alone.
  if (fd_ < 0) return RemoveUnchanged();
  int err = owner.Direct(fd_);
  if (err != 0) return overlay_ ? Fail(kCouldNotTell, err) : RemoveUnchanged();
  if (PosixLeaseFcntl(fd_, F_SETLEASE, F_RDLCK) != 0) err = errno;
  if (err == EAGAIN) {
    // Open for writing: by this process itself (its writes go into the
    // removed file, as after mv), or by another; a child's copy of a
    // descriptor closed here is no writer (childcopies.h).
    bool own;
    err = HeldForWritingHere(fd_, &own);
    if (err != 0) return Fail(kCouldNotTell, err);
    if (own) return RemoveUnchanged();
    struct stat st;
    err = PosixFStat(fd_, &st) == 0 ? LeaseAfterChildCopies(fd_, st) : errno;
    if (err == EAGAIN) return Fail(kOpenForWriting, 0);
  }
  if (err != 0) return overlay_ ? Fail(kCouldNotTell, err) : RemoveUnchanged();
  const Verdict v = RemoveLeased(owner.Names());
  EndLease();
  return v;
}

void CCopiedFile::EndLease() KL_NOTHROW {
  if (was_.links > 1) {
    PosixLeaseFcntl(fd_, F_SETLEASE, F_UNLCK);
  } else {
    PosixClose(fd_);
    fd_ = -1;
  }
}

CCopiedFile::Verdict CCopiedFile::RemoveLeased(CTempNames& names) KL_NOTHROW {
  // On an overlay a rename would copy a file of the lower layer up whole
  // (and give a hard-linked one another identity).
  stringEx aside;
  int err = overlay_ ? EXDEV : RenameToTempAt(dirFd_, name_, &aside, &names);
  if (err == ENOENT) return Fail(kGone, 0);
  if (err != 0) {
    // The name goes at once, while the lease still holds (where the rename
    // is refused, the removal's own failure tells why).
    const int lease = PosixLeaseFcntl(fd_, F_GETLEASE, 0);
    if (lease < 0) return Fail(kCouldNotTell, errno);
    if (lease != F_RDLCK) return Fail(kOpenForWriting, 0);
    return RemoveUnchanged();
  }
  // The private name holds the file copied, as it was copied but for the
  // change time the rename moved (whatever wrote to it before the lease
  // shows: the file leased is the one the name held as it was opened, just
  // after the caller's look), and no writer came since the lease was taken
  // (one that came waits for it to go).
  struct stat there;
  Verdict v = kRemoved;
  if (PosixFStatAt(dirFd_, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    v = err == ENOENT ? kGone : kFailed;
  } else if (!SameButRenamed(was_, there) || !AsCompared()) {
    v = kChanged;
  } else {
    const int lease = PosixLeaseFcntl(fd_, F_GETLEASE, 0);
    if (lease < 0) {
      err = errno;
      v = kCouldNotTell;
    } else if (lease != F_RDLCK) {
      v = kOpenForWriting;
    }
  }
  if (v == kRemoved) {
    if (PosixUnlinkAt(dirFd_, aside.c_str(), 0) == 0) return verdict_ = kRemoved;
    err = errno;
    if (err == ENOENT) return Fail(kGone, 0);
    v = kFailed;
  }
  if (v == kGone) return Fail(kGone, 0);
  // Back under its name; where another file took it meanwhile, that file
  // keeps it and this one stays under the private name.
  if (RenameToFreeName(dirFd_, aside.c_str(), dirFd_, name_) != 0) {
    try {
      aside_.assign(aside.c_str(), aside.size());
    } catch (const std::bad_alloc&) {
      aside_.clear();
    }
  }
  return Fail(v, err);
}

bool CCopiedFile::AsCompared() const KL_NOTHROW {
  if (check_ == nullptr || !check_->needed) return true;
  if (fd_ < 0 || !AttrsAsCopied(fd_, *check_)) return false;
  if (check_->kept) return SameBytesAs(fd_, check_->bytes);
  return copy_ >= 0 && SameBytes(fd_, copy_, was_.size);
}

CCopiedFile::Verdict CCopiedFile::RemoveUnchanged() KL_NOTHROW {
  if (check_ != nullptr && check_->needed && fd_ < 0) return Fail(kChanged, 0);
  if (fd_ >= 0) {
    struct stat st;
    struct stat there;
    if (PosixFStat(fd_, &st) != 0) return Fail(kFailed, errno);
    if (!UnchangedSince(was_, st) || !AsCompared()) return Fail(kChanged, 0);
    if (PosixFStatAt(dirFd_, name_, &there, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Fail(kGone, 0) : Fail(kFailed, errno);
    }
    if (!SameFile(there, st)) return Fail(kChanged, 0);
  }
  if (PosixUnlinkAt(dirFd_, name_, 0) == 0) return verdict_ = kRemoved;
  return errno == ENOENT ? Fail(kGone, 0) : Fail(kFailed, errno);
}

bool CCopiedFile::Left(struct stat* st) const KL_NOTHROW {
  return fd_ >= 0 && PosixFStat(fd_, st) == 0 && st->st_nlink > 0;
}

int HeldForWritingHere(int fd, bool* own) KL_NOTHROW {
  *own = false;
  struct stat file;
  if (PosixFStat(fd, &file) != 0) return errno;
  // The descriptors of the calling thread (those of its process, unless it
  // unshared them), or of the process where the system names no thread.
  int err = ENOENT;
  for (const char* self : {"thread-self", "self"}) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s/fd", GetProcFsConfig().root, self) >=
        static_cast<int>(sizeof path)) {
      return ENAMETOOLONG;
    }
    err = ForEachNumbered(path, [&](long n, int dirFd, const char*) {
      const int each = static_cast<int>(n);
      if (each == fd || each == dirFd) return true;
      struct stat st;
      // One closed since it was listed is none.
      if (PosixFStat(each, &st) != 0 || !SameFile(st, file)) return true;
      const int flags = PosixGetFileFlags(each);
      *own = flags != -1 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY;
      return !*own;
    });
    if (err != ENOENT) break;
  }
  return err;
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
