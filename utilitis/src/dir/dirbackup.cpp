// Time-stamped backups of a file in a directory object's held directory, and
// their restore.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "dir/dir.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/entries.h"
#include "dir/internal/fileops.h"
#include "dir/internal/heldname.h"
#include "dir/internal/heldops.h"
#include "dir/internal/moved.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/pathwalk.h"
#include "dir/internal/sysname.h"
#include "dir/internal/treewalk.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "log/modulelog.h"
#include "platform/nocancel.h"
#include "platform/procfs.h"
#include "string/errmsg.h"
#include "time/time.h"

namespace Kelu {
namespace {

struct BackupName {
  stringEx stem;
  stringEx ext;
};

BackupName NameParts(const stringEx& file) KL_THROWS(dirExp) {
  BackupName parts;
  parts.stem = file;
  CDir::GetPathStem(parts.stem);
  parts.ext = file;
  CDir::GetPathExt(parts.ext);
  return parts;
}

bool IsDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Whether name is exactly stem + "@" + stamp + "." + ext, the stamp being at
// least eight digits (a year of four or more, month, day), "_" and six (hour,
// minute, second). Any other name in the directory is not a backup.
bool IsBackupName(const char* name, size_t length, const BackupName& parts) {
  const size_t fixed = parts.stem.size() + 1 + 1 + parts.ext.size();
  if (length < fixed + 15) return false;
  if (memcmp(name, parts.stem.c_str(), parts.stem.size()) != 0) return false;
  if (name[parts.stem.size()] != '@') return false;
  if (memcmp(name + length - parts.ext.size(), parts.ext.c_str(), parts.ext.size()) != 0) {
    return false;
  }
  if (name[length - parts.ext.size() - 1] != '.') return false;
  const char* stamp = name + parts.stem.size() + 1;
  const size_t stampLength = length - fixed;
  return IsDigits(stamp, stampLength - 7) && stamp[stampLength - 7] == '_' &&
         IsDigits(stamp + stampLength - 6, 6);
}

bool GreaterBytes(const char* a, size_t lengthA, const char* b, size_t lengthB) {
  const int c = memcmp(a, b, std::min(lengthA, lengthB));
  return c != 0 ? c > 0 : lengthA > lengthB;
}

bool Greater(const stringEx& a, const stringEx& b) {
  return GreaterBytes(a.c_str(), a.size(), b.c_str(), b.size());
}

// The process file system's name of fd: a path that names what the
// descriptor holds (O_PATH will do), whatever its names hold by now.
stringEx ProcPath(int fd) {
  char path[PATH_MAX];
  return ProcSelfFdName(fd, path, sizeof path) ? stringEx(path) : stringEx();
}

const char* NameOf(const stringEx& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == stringEx::npos ? 0 : slash + 1);
}

// Holds the file that path (in system form) names by a
// descriptor that names it without opening it (O_PATH), reached through the
// walk, a link at its name followed only where the walk follows one
// (internal::HoldFollowed). 0 and the descriptor in *fd, or the errno of the
// failure.
int HoldFile(const stringEx& path, int* fd) KL_NOTHROW {
  std::unique_ptr<internal::CHeldName> held;
  return internal::HoldFollowed(path, &held, fd);
}

void LogRestoreFailure(const stringEx& backup, const stringEx& file, const stringEx& why) {
  LogDebugF("util.dir.restore", "failed restore the backup file\n  from = %s\n  to   = %s\n@ %s",
            backup.c_str(), file.c_str(), why.c_str());
}

// The held directory of a backup or restore, reached through the walk
// (internal::CPathWalk: a link on the way is followed only where it is the
// caller's or root's) and opened for reading from there, to be listed and
// forced: every name of the backup set is looked at, made and removed
// relative to it. Its failures are those of the listing, dirExp 19 as
// CDir::GetAllFiles gives them.
class CBackupDir {
 public:
  explicit CBackupDir(const stringEx& path) KL_THROWS(dirExp) : path_(path) {
    internal::CPathWalk walk;
    int err = path.empty() ? ENOENT : walk.Walk(path);
    if (err == 0) {
      fd_ = PosixDirOpenAt(walk.Fd(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
      struct stat walked;
      if (fd_ < 0 || PosixFStat(fd_, &st_) != 0 || PosixFStat(walk.Fd(), &walked) != 0) {
        err = errno;
      } else if (!internal::SameNode(st_, walked)) {
        err = ESTALE;
      }
    }
    if (err != 0) Fail(internal::DirOpenFailure(path_, err));
  }
  ~CBackupDir() {
    if (fd_ >= 0) PosixClose(fd_);
  }
  CBackupDir(const CBackupDir&) = delete;
  CBackupDir& operator=(const CBackupDir&) = delete;

  int Fd() const KL_NOTHROW { return fd_; }
  const struct stat& Status() const KL_NOTHROW { return st_; }
  const stringEx& Path() const KL_NOTHROW { return path_; }

  // The names of the backup set of parts (whatever they hold but
  // directories), as full paths sorted newest first.
  std::vector<stringEx> List(const BackupName& parts) const KL_THROWS(dirExp) {
    std::vector<stringEx> backups;
    const int fd = PosixDirOpenAt(fd_, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
    DIR* dir = fd < 0 ? nullptr : PosixDirFdOpen(fd);
    if (dir == nullptr) {
      const int err = errno;
      if (fd >= 0) PosixClose(fd);
      Fail(internal::DirOpenFailure(path_, err));
    }
    const internal::DirStream stream(dir);
    try {
      while (const struct dirent* entry = PosixReadDir(dir)) {
        const size_t length = strlen(entry->d_name);
        if (!IsBackupName(entry->d_name, length, parts) ||
            internal::EntryKindAt(fd, entry->d_name, entry->d_type, false, nullptr) ==
                internal::EntryKind::kDir) {
          continue;
        }
        backups.push_back(path_);
        backups.back().append(entry->d_name, length);
      }
    } catch (const dirExp& e) {
      Fail(e);
    }
    std::sort(backups.begin(), backups.end(), Greater);
    return backups;
  }

 private:
  [[noreturn]] void Fail(const dirExp& inner) const KL_THROWS(dirExp) {
    throw dirExp(
        CErrMsg("CDir::GetAllFiles", "failed find files").Field("base dir", path_).Inner(inner).Text(),
        19);
  }

  const stringEx& path_;
  int fd_ = -1;
  struct stat st_;
};

// Whose files under backup names count as backups. In a held directory that
// only the caller can write to, every regular file: no one else can have put
// it there. In one that others can write to, those of the caller's effective
// user, and those of the owner of the file they are the backups of (a backup
// keeps its file's owner, as a move does; that owner can write the file
// anyway): other users of a shared backup directory may plant links, fifos
// or files of their own under backup names.
struct BackupOwners {
  // held: the status of the held directory.
  explicit BackupOwners(const struct stat& held)
      : any(held.st_uid == caller && (held.st_mode & (S_IWGRP | S_IWOTH)) == 0) {}
  uid_t caller = geteuid();
  uid_t other = geteuid();
  bool any;
  bool Trusts(const struct stat& st) const KL_NOTHROW {
    return S_ISREG(st.st_mode) && (any || st.st_uid == caller || st.st_uid == other);
  }
};

// A backup held by a descriptor that names it without following a link, so
// that what is checked is what is restored: only a regular file of a trusted
// owner counts, in a directory others may write to only one without another
// name (another user may have made it, to a file that user can write), and
// its content is taken through the descriptor, whatever its name holds by
// then.
class CheckedBackup {
 public:
  // path: a listed backup in the held directory open at dirFd.
  CheckedBackup(int dirFd, const stringEx& path, const BackupOwners& owners)
      : dirFd_(dirFd),
        fd_(PosixDirOpenAt(dirFd, NameOf(path), O_PATH | O_NOFOLLOW, 0)),
        shared_(!owners.any) {
    if (fd_ < 0) {
      why_ = CErrMsg("CDir::RestoreFile", "failed open the backup file")
                 .Field("backup", path)
                 .SysError(errno, nullptr, 0)
                 .Text();
    } else if (PosixFStat(fd_, &st_) != 0) {
      why_ = CErrMsg("CDir::RestoreFile", "failed retrive the status of the backup file")
                 .Field("backup", path)
                 .SysError(errno, nullptr, 0)
                 .Text();
    } else if (!owners.Trusts(st_)) {
      why_ = CErrMsg("CDir::RestoreFile", "not a regular file of this user")
                 .Field("backup", path)
                 .Text();
    } else if (!owners.any && st_.st_nlink > 1) {
      // Another name of it may be another user's, who could write it.
      why_ = CErrMsg("CDir::RestoreFile", "the backup file has another name")
                 .Field("backup", path)
                 .Field("links", static_cast<uint64_t>(st_.st_nlink))
                 .Text();
    } else {
      usable_ = true;
    }
  }
  ~CheckedBackup() {
    if (fd_ >= 0) PosixClosePath(fd_);
  }
  CheckedBackup(const CheckedBackup&) = delete;
  CheckedBackup& operator=(const CheckedBackup&) = delete;

  bool Usable() const KL_NOTHROW { return usable_; }
  // Why the backup is not usable.
  const stringEx& Why() const KL_NOTHROW { return why_; }
  const struct stat& Status() const KL_NOTHROW { return st_; }
  // Whether others may write to the held directory.
  bool Shared() const KL_NOTHROW { return shared_; }
  // A path that names the checked file itself, whatever its name holds now.
  stringEx ContentPath() const { return ProcPath(fd_); }
  // Forces the checked file's data to the device through a descriptor of
  // its own; where its mode lets the caller open it neither way, the whole
  // file system, through the held directory (open for reading, and on the
  // file system of the checked file). 0 or the errno.
  int Force() const {
    const stringEx path = ContentPath();
    int fd = PosixOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0 && errno == EACCES) fd = PosixOpen(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return errno != EACCES ? errno : internal::ForceFileSystem(dirFd_);
    const int err = internal::ForceToDevice(fd, false);
    PosixClose(fd);
    return err;
  }
  // What the removal of a copied backup compares where its change time may
  // not tell a change (internal::CChangeWatch), noted before its copy.
  void NoteCheck(internal::CChangeWatch* watch, internal::CopyCheck* check) const KL_NOTHROW {
    watch->Note(st_, fd_, check);
  }
  // Removes the backup's name while it still holds the checked file (a link
  // there is not followed), with unchanged where it was copied: only as it
  // was checked (its change time among its times; where check is needed,
  // its attributes as check notes and its bytes those of copy, open for
  // reading), so that what another process wrote to it since is not lost;
  // true when it was removed.
  bool RemoveName(const stringEx& path, bool unchanged, const internal::CopyCheck& check,
                  int copy) const KL_NOTHROW {
    struct stat st;
    return PosixFStatAt(dirFd_, NameOf(path), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           internal::SameNode(st, st_) &&
           (!unchanged || (internal::UnchangedSince(internal::CopiedAs::Of(st_), st) &&
                           AsCompared(check, copy))) &&
           PosixUnlinkAt(dirFd_, NameOf(path), 0) == 0;
  }

 private:
  // Whether the checked file carries the attributes check notes and the
  // bytes of copy (true where check is not needed).
  bool AsCompared(const internal::CopyCheck& check, int copy) const KL_NOTHROW {
    if (!check.needed) return true;
    if (copy < 0 || !internal::AttrsAsCopied(fd_, check)) return false;
    char self[PATH_MAX];
    if (!ProcSelfFdName(fd_, self, sizeof self)) return false;
    const int in = PosixOpen(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (in < 0) return false;
    const bool same = internal::SameBytes(in, copy, st_.st_size);
    PosixClose(in);
    return same;
  }

  const int dirFd_;
  const int fd_;
  const bool shared_;
  struct stat st_;
  bool usable_ = false;
  stringEx why_;
};

// Byte order of the names alone (the paths of one directory may differ in
// how they spell it).
bool NameGreater(const stringEx& a, const stringEx& b) {
  const char* nameA = NameOf(a);
  const char* nameB = NameOf(b);
  return GreaterBytes(nameA, a.size() - static_cast<size_t>(nameA - a.c_str()), nameB,
                      b.size() - static_cast<size_t>(nameB - b.c_str()));
}

const char kStampFormat[] = "%Y%M%d_%H%T%S";
constexpr size_t kStampLength = 15;
constexpr int64_t kMicrosPerSecond = 1000000;

stringEx FormatStamp(const CTime& time, int16_t zone) KL_THROWS(dirExp) {
  stringEx stamp;
  try {
    time.Format(stamp, stringEx(kStampFormat), zone);
  } catch (const timeExp& e) {
    ThrowError<dirExp>(CErrMsg("CDir::BackupFile", "failed make the backup name").Inner(e),
                       EINVAL, 15);
  }
  return stamp;
}

int Digits(const char* p, size_t n) {
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// The wall clock a stamp of a four-digit year shows, as a value of zone 0;
// false when the stamp names no calendar second.
bool StampTime(const char* stamp, size_t length, CTime* time) {
  if (length != kStampLength || !IsDigits(stamp, 8) || stamp[8] != '_' ||
      !IsDigits(stamp + 9, 6)) {
    return false;
  }
  const int year = Digits(stamp, 4);
  const int month = Digits(stamp + 4, 2);
  const int day = Digits(stamp + 6, 2);
  const int hour = Digits(stamp + 9, 2);
  const int minute = Digits(stamp + 11, 2);
  const int second = Digits(stamp + 13, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59 || day > CTime::GetNumOfDays(month, year)) {
    return false;
  }
  time->Set(year, month, day, static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
            static_cast<uint16_t>(second), 0, 0);
  return true;
}

// The stamp of the second after a valid stamp.
stringEx NextStamp(const stringEx& stamp) KL_THROWS(dirExp) {
  CTime time;
  StampTime(stamp.c_str(), stamp.size(), &time);
  return FormatStamp(time + CTimeSpan(kMicrosPerSecond), 0);
}

// The full path in dir of the backup of parts with stamp: a new name, in
// system form, made of the held path and the file's name as it is.
stringEx BackupPath(const stringEx& dir, const BackupName& parts, const stringEx& stamp) {
  stringEx name(dir);
  name.append(parts.stem);
  name.append(1, '@');
  name.append(stamp);
  name.append(1, '.');
  name.append(parts.ext);
  return name;
}

// The caller's own backups of a file, looked at through a descriptor of the
// held directory without following a link: only regular files of the
// caller's effective user count. The newest of them bounds the name of the
// next backup, and the purge removes the oldest, each only while its name
// still holds the very file that was counted. Another user of a shared
// directory may plant names in the backup form (files of its own, links,
// directories, fifos) or, where the directory is not sticky, swap a name
// between the look and the removal; none of those is counted or removed.
class OwnBackups {
 public:
  // listed: the names in the backup form, sorted newest first.
  OwnBackups(const CBackupDir& held, const BackupName& parts, const std::vector<stringEx>& listed,
             const BackupOwners& owners)
      : heldPath_(held.Path()), parts_(parts), owners_(owners), fd_(held.Fd()) {
    for (const stringEx& path : listed) {
      struct stat st;
      if (PosixFStatAt(fd_, NameOf(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnRegular(st)) {
        own_.push_back(Own{path, st.st_dev, st.st_ino});
      }
    }
  }
  OwnBackups(const OwnBackups&) = delete;
  OwnBackups& operator=(const OwnBackups&) = delete;

  size_t Size() const { return own_.size(); }

  // The stamp of the newest own backup whose stamp names a calendar second;
  // empty when there is none.
  stringEx NewestStamp() const KL_THROWS(dirExp) {
    for (const Own& backup : own_) {
      const char* stamp = NameOf(backup.path) + parts_.stem.size() + 1;
      const size_t length = backup.path.size() - static_cast<size_t>(stamp - backup.path.c_str()) -
                            1 - parts_.ext.size();
      CTime time;
      if (StampTime(stamp, length, &time)) return stringEx(stamp, length);
    }
    return stringEx();
  }

  // Counts the backup just made at path.
  void Add(const stringEx& path) {
    struct stat st;
    if (PosixFStatAt(fd_, NameOf(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const Own made{path, st.st_dev, st.st_ino};
    own_.insert(std::upper_bound(own_.begin(), own_.end(), made,
                                 [](const Own& a, const Own& b) {
                                   return NameGreater(a.path, b.path);
                                 }),
                made);
  }

  // Removes the oldest own backups beyond keep; each failure is logged.
  void Purge(uint32_t keep) {
    for (size_t i = own_.size(); i > keep; --i) {
      try {
        Remove(own_[i - 1]);
      } catch (const dirExp& e) {
        LogDebugF("util.dir.backup", "failed remove backup file\n@ %s", e.message.c_str());
      }
    }
  }

 private:
  struct Own {
    stringEx path;
    dev_t dev;
    ino_t ino;
  };

  bool IsOwnRegular(const struct stat& st) const { return owners_.Trusts(st); }

  // Removes the backup when its name still holds it; as ForceRemoveFile, a
  // refused removal is tried again with owner access to the held directory
  // (its mode changed and put back through its descriptor).
  // dirExp 14 (a changed name, or the removal's failure), 4 or 5 (the mode).
  void Remove(const Own& backup) KL_THROWS(dirExp) {
    int err = Unlink(backup);
    if (err == 0) return;
    if (err != kChanged) {
      internal::WithOwnerAccess(fd_, heldPath_, [&] {
        err = Unlink(backup);
        if (err != 0) Throw(backup, err);
      });
      return;
    }
    Throw(backup, err);
  }

  // 0 when the backup is gone (also when it was gone before), kChanged when
  // its name holds something else now, else the removal's errno.
  int Unlink(const Own& backup) KL_NOTHROW {
    const char* name = NameOf(backup.path);
    struct stat st;
    if (PosixFStatAt(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (st.st_dev != backup.dev || st.st_ino != backup.ino || !IsOwnRegular(st)) return kChanged;
    if (PosixUnlinkAt(fd_, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }

  [[noreturn]] void Throw(const Own& backup, int err) KL_THROWS(dirExp) {
    if (err == kChanged) {
      ThrowError<dirExp>(CErrMsg("CDir::BackupFile", "the backup changed before its removal")
                             .Field("backup", backup.path),
                         EEXIST, 14);
    }
    ThrowError<dirExp>(
        CErrMsg("CDir::RemoveFile", "failed remove file").Field("file", backup.path), err,
        internal::kUnlinkPhrases, 14);
  }

  // Not an errno: the name no longer holds the counted file.
  static constexpr int kChanged = -1;

  const stringEx& heldPath_;
  const BackupName& parts_;
  const BackupOwners owners_;
  const int fd_;
  std::vector<Own> own_;
};

// Names held by something the listing does not show (a directory, a name
// planted after it) passed over before the backup fails.
constexpr uint32_t kMaxBackupNames = 100;

// Copies file, held at source (or, where it could not be reached, the
// errno sourceErr), into a new backup in the held directory and returns its
// path. A backup name only ever names a whole copy: the copy is made under a
// temporary name in the held directory (exclusively, never through a link),
// given what a move keeps of the file (owner and group as far as the caller
// may set them, mode, times), forced to the device (also without flush: the
// purge that follows must never leave a name to data a cut loses) and
// renamed to its backup name relative to the held directory; with flush the
// rename is forced too. A failure removes the copy again and leaves the
// directory as it was. The name sorts after every earlier backup of the
// caller's, whatever the rate of calls or the clock: that of the current
// second, or of the second after the newest of them (newestOwn) when that is
// later; a name held by anything is passed over for the next second.
stringEx MakeBackup(const CBackupDir& held, const stringEx& file, int source, int sourceErr,
                    const BackupName& parts, bool flush, const std::vector<stringEx>& listed,
                    const stringEx& newestOwn) KL_THROWS(dirExp) {
  stringEx stamp = FormatStamp(CTime::Now(), CTime::LOCAL_TZ);
  if (!newestOwn.empty() && !Greater(stamp, newestOwn)) stamp = NextStamp(newestOwn);
  stringEx name = BackupPath(held.Path(), parts, stamp);
  if (sourceErr != 0) internal::ThrowDuplicateFailure(file, name, nullptr, sourceErr);
  internal::CCopyInDir copy(held.Fd());
  copy.CopyFrom(ProcPath(source), true, true, file, name);
  auto fail = [&](const char* what, int err) {
    ThrowError<dirExp>(CErrMsg("CDir::BackupFile", what)
                           .Field("file", file)
                           .Field("backup", name)
                           .SysError(err, nullptr, 0),
                       err, 15);
  };
  for (uint32_t obstacles = 0;; stamp = NextStamp(stamp)) {
    name = BackupPath(held.Path(), parts, stamp);
    if (std::binary_search(listed.begin(), listed.end(), name, NameGreater)) continue;
    const int err = copy.Place(stringEx(NameOf(name)), false);
    if (err == EEXIST && ++obstacles < kMaxBackupNames) continue;
    if (err == internal::CCopyInDir::kChanged) fail("the copy changed before it was named", EEXIST);
    if (err != 0) fail("failed name the backup", err);
    const int syncErr = flush ? copy.Sync() : 0;
    if (syncErr == 0) return name;
    // Named where a stop of the machine may lose the name: taken back.
    PosixUnlinkAt(copy.DirFd(), NameOf(name), 0);
    fail("failed flush the backup directory", syncErr);
  }
}

// Puts the checked backup in place of the file target names, in a single
// rename relative to the directory it holds (a way the walk could not take
// fails). Where the backup lies on the same file system in a directory only
// the caller may write to, the checked file itself is given a temporary name
// there (a link made through its descriptor, so that nothing put at the
// backup's name since the check is taken); else (another file system, or a shared
// directory, where the live file must not share its inode with a name
// another user could link to meanwhile) it is copied there from its
// descriptor with what a move keeps. Either way its data is forced to the
// device before the rename (a backup made without flush may never have
// been), and the rename before the backup's name is removed, which happens
// only while that name still holds the checked file; the removal is forced
// too, so that a cut cannot bring the consumed backup back to be restored
// again (where it was linked, as a second name of the live file). dirExp on
// failure, the file left as it was.
void RestoreChecked(const CheckedBackup& checked, const CBackupDir& held, const stringEx& backup,
                    const internal::CHeldName& target, const stringEx& file)
    KL_THROWS(dirExp) {
  auto fail = [&](const char* what, int err) {
    ThrowError<dirExp>(CErrMsg("CDir::RestoreFile", what)
                           .Field("backup", backup)
                           .Field("file", file)
                           .SysError(err, nullptr, 0),
                       err, 16);
  };
  if (target.Error() != 0) fail("failed open the directory of the file", target.Error());
  internal::CCopyInDir place(target.Fd());
  if (place.Error() != 0) fail("failed open the directory of the file", place.Error());
  const stringEx content = checked.ContentPath();
  const bool linked = !checked.Shared() && place.Link(content.c_str(), checked.Status()) == 0;
  internal::CChangeWatch watch;
  internal::CopyCheck check;
  if (!linked) {
    // A shared directory, another file system, or a link refused: the
    // content is copied, and its name removed only as it was checked.
    checked.NoteCheck(&watch, &check);
    place.CopyFrom(content, true, true, backup, file);
  } else {
    const int syncErr = checked.Force();
    if (syncErr != 0) fail("failed flush the backup file", syncErr);
  }
  const char* name = target.Name();
  const int err = place.Place(stringEx(name), true);
  if (err == internal::CCopyInDir::kChanged) {
    fail("the restored copy changed before it was put in place", EEXIST);
  }
  if (err != 0) fail("failed put the backup in place", err);
  int syncErr = place.Sync();
  if (syncErr != 0) fail("failed flush the directory of the file", syncErr);
  if (!checked.RemoveName(backup, !linked, check, place.OutFd())) return;
  syncErr = internal::ForceToDevice(held.Fd(), true);
  if (syncErr != 0) {
    LogDebugF("util.dir.restore", "failed flush the backup directory\n@ %s",
              CErrMsg("CDir::RestoreFile", "failed flush the backup directory")
                  .Field("backup", backup)
                  .SysError(syncErr, nullptr, 0)
                  .Text()
                  .c_str());
  }
}

}  // namespace

std::vector<stringEx> CDir::__ListBackups(const stringEx& file) const KL_THROWS(dirExp) {
  return CBackupDir(GetPath()).List(NameParts(file));
}

void CDir::BackupFile(const stringEx& file, uint32_t keep, bool flush) const KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::BackupFile", 15, file);
  const BackupName parts = NameParts(file);
  const CBackupDir held(GetPath());
  const std::vector<stringEx> listed = held.List(parts);
  // The file is reached once, through the walk (a relative name in the
  // working directory itself, at any depth); its owner's backups count too
  // (the caller's alone where it cannot be reached).
  int source = -1;
  const int sourceErr = HoldFile(internal::GivenPath(file), &source);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) PosixClose(fd);
    }
  } closer{source};
  BackupOwners owners(held.Status());
  struct stat st;
  if (sourceErr == 0 && PosixFStat(source, &st) == 0) owners.other = st.st_uid;
  OwnBackups own(held, parts, listed, owners);
  if (keep != 0) {
    own.Add(MakeBackup(held, file, source, sourceErr, parts, flush, listed, own.NewestStamp()));
  }
  if (own.Size() > keep) own.Purge(keep);
  TakeUpCancellation();
}

bool CDir::RestoreFile(const stringEx& file) const KL_THROWS(dirExp) {
  const CBackupDir held(GetPath());
  const std::vector<stringEx> backups = held.List(NameParts(file));
  if (backups.empty()) {
    TakeUpCancellation();
    return false;
  }
  // The file's directory is reached once, through the walk (a relative
  // name in the working directory itself, at any depth); from here on the
  // file is taken relative to it.
  const internal::CHeldName target(internal::GivenPath(file));
  // The backups of the owner of what the file's name holds count too, or
  // where it holds nothing, those of the owner of its directory, who may
  // put any file at its name.
  BackupOwners owners(held.Status());
  struct stat st;
  if (target.Error() == 0 &&
      PosixFStatAt(target.Fd(), target.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    owners.other = st.st_uid;
  }
  if (owners.other == owners.caller && target.Error() == 0 && PosixFStat(target.Fd(), &st) == 0) {
    owners.other = st.st_uid;
  }
  for (const stringEx& backup : backups) {
    // Between backups, a cancellation held off in the last attempt acts.
    TakeUpCancellation();
    const CheckedBackup checked(held.Fd(), backup, owners);
    if (!checked.Usable()) {
      LogRestoreFailure(backup, file, checked.Why());
      continue;
    }
    try {
      RestoreChecked(checked, held, backup, target, file);
      TakeUpCancellation();
      return true;
    } catch (const dirExp& e) {
      LogRestoreFailure(backup, file, e.message);
    }
  }
  TakeUpCancellation();
  return false;
}

}  // namespace Kelu
