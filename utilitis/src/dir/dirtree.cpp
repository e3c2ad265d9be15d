// Directory trees: removal, copy and move, walked by directory descriptors.
// Each directory is opened relative to its parent's descriptor, never
// through a link, and each entry is removed, made or opened relative to the
// directory that holds it: a name another user swaps for a link while a walk
// runs is refused or taken as the link, never entered or written through,
// and nothing outside the tree is ever changed. Paths are built only for
// messages, so no depth is too deep.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dir/dir.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/entries.h"
#include "dir/internal/fileops.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/internal/tempname.h"
#include "dir/internal/treewalk.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

using internal::DirChain;
using internal::DirName;
using internal::SameNode;

const ErrPhrase kRmdirPhrases[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {EIO, "a physical I/O error has occurred"},
    {EBUSY, "the directory to be removed is currently in use"},
    {EEXIST, "not an empty directory"},
    {ENOTEMPTY, "not an empty directory"},
    {ENOTDIR, "a component of the path is not a directory"},
    {EINVAL, "the path argument contains a last component that is dot"},
    {EROFS, "the directory entry to be removed resides on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
};

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A descriptor closed at the end of the scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) PosixClose(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over: no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The path without its final "/" (the root stays "/").
stringEx WithoutSlash(const stringEx& dirPath) {
  if (dirPath.size() <= 1 || !internal::EndsWithSlash(dirPath)) return dirPath;
  return stringEx(dirPath, 0, dirPath.size() - 1);
}

// The directory that holds path (without a final "/") and path's last name.
void SplitLast(const stringEx& path, stringEx& parent, stringEx& name) {
  const size_t slash = path.rfind('/');
  if (slash == stringEx::npos) {
    parent = ".";
    name = path;
    return;
  }
  parent = slash == 0 ? stringEx("/") : stringEx(path, 0, slash);
  name = stringEx(path, slash + 1, stringEx::npos);
}

// A directory the caller named by path (links in it followed, as named).
int OpenNamedDir(const stringEx& path) KL_NOTHROW {
  return PosixDirOpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
}

dirExp NoSourceDir(const char* where, const stringEx& source, int32_t code) {
  return dirExp(
      CErrMsg(where, "source dir doesn't exist").Field("source dir", source).Line(stringEx()).Text(),
      code);
}

dirExp TargetExists(const stringEx& destination) {
  return dirExp(CErrMsg("CDir::TransferDir", "target dir already exist")
                    .Field("target dir", destination)
                    .Line(stringEx())
                    .Text(),
                11);
}

// The labels are aligned one place beyond the longest.
[[noreturn]] void ThrowRemoveFailure(const stringEx& dir, bool removeSubFiles, bool removeSubDirs,
                                     int err) {
  ThrowError<dirExp>(
      CErrMsg("CDir::RemoveDir", "failed remove specified directory")
          .Label("  dir to remove     = ", dir)
          .Label("  remove sub dirs   = ", stringEx(BoolText(removeSubDirs)))
          .Label("  remove sub files  = ", stringEx(BoolText(removeSubFiles)))
          .Label("  error code        = ", err)
          .Label("  error desc        = ",
                 CErrMsg::Describe(err, kRmdirPhrases,
                                   sizeof(kRmdirPhrases) / sizeof(kRmdirPhrases[0]))),
      err, 9);
}

// Gives the link name in dirFd the times of st, a link's status.
void KeepLinkTimes(int dirFd, const char* name, const struct stat& st) KL_NOTHROW {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  PosixUTimensAt(dirFd, name, times, AT_SYMLINK_NOFOLLOW);
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

// Removes the removal's entries of one directory at a time, each relative
// to the directory that holds it, as CDir::RemoveDir does: a directory's own
// files (with removeSubFiles) go first, then its subdirectories (with
// removeSubDirs), always with theirs, and then the directory itself.
class CTreeRemoval {
 public:
  CTreeRemoval(const stringEx& shown, bool removeSubFiles, bool removeSubDirs)
      : shown_(shown), files_(removeSubFiles), subDirs_(removeSubDirs) {}

  // Removes the directory name of parentFd; when expected is given, only
  // while it is still that directory.
  void Run(int parentFd, const char* name, const struct stat* expected) KL_THROWS(dirExp) {
    if (files_ || subDirs_) Empty(parentFd, name, expected);
    if (PosixUnlinkAt(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    ThrowRemoveFailure(shown_, files_, subDirs_, errno);
  }

 private:
  void Empty(int parentFd, const char* name, const struct stat* expected) KL_THROWS(dirExp) {
    struct stat st;
    int err = chain_.Start(parentFd, name, &st);
    if (err == 0 && expected != nullptr && !SameNode(st, *expected)) err = ESTALE;
    if (err == ENOENT) return;
    if (err != 0) ThrowRemoveFailure(shown_, files_, subDirs_, err);
    // Per level, the subdirectories still to remove, last first.
    std::vector<std::vector<std::string>> left(1);
    Scan(left.back());
    for (;;) {
      if (!left.back().empty()) {
        const std::string sub = std::move(left.back().back());
        left.back().pop_back();
        err = chain_.Enter(sub.c_str(), nullptr, nullptr);
        if (err == ENOENT) continue;  // gone meanwhile
        if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_, sub.c_str()), files_, true, err);
        left.emplace_back();
        Scan(left.back());
        continue;
      }
      if (chain_.Depth() == 1) break;
      const std::string done = chain_.NameAt(chain_.Depth() - 1);
      err = chain_.Leave();
      if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_), files_, true, err);
      left.pop_back();
      if (PosixUnlinkAt(chain_.Fd(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ThrowRemoveFailure(chain_.Shown(shown_, done.c_str()), files_, true, errno);
      }
    }
    chain_.Close();
  }

  // Reads the current directory: removes its files (with files_) and notes
  // its subdirectories (with subDirs_) in subs.
  void Scan(std::vector<std::string>& subs) KL_THROWS(dirExp) {
    names_.clear();
    const int err = chain_.Read(names_);
    if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_), files_, subDirs_, err);
    for (DirName& n : names_) {
      bool dir = n.type == DT_DIR;
      if (n.type == DT_UNKNOWN) {
        struct stat st;
        if (PosixFStatAt(chain_.Fd(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        dir = S_ISDIR(st.st_mode);
      }
      if (dir) {
        if (subDirs_) subs.push_back(std::move(n.name));
      } else if (files_) {
        RemoveFile(n.name.c_str());
      }
    }
    std::reverse(subs.begin(), subs.end());
  }

  // Removes the file (or link, or other non-directory) name of the current
  // directory as CDir::ForceRemoveFile does: where the directory refuses,
  // once more with owner access to it, its mode put back afterwards.
  void RemoveFile(const char* name) KL_THROWS(dirExp) {
    const int fd = chain_.Fd();
    if (PosixUnlinkAt(fd, name, 0) == 0 || errno == ENOENT) return;
    int err = errno;
    struct stat st;
    if ((err == EACCES || err == EPERM) && PosixFStat(fd, &st) == 0 &&
        (st.st_mode & S_IRWXU) != S_IRWXU && PosixFchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0) {
      err = PosixUnlinkAt(fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
      PosixFchmod(fd, st.st_mode & 07777);
      if (err == 0) return;
    }
    ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file")
                           .Field("file", chain_.Shown(shown_, name)),
                       err, internal::kUnlinkPhrases, 14);
  }

  const stringEx& shown_;
  const bool files_;
  const bool subDirs_;
  DirChain chain_;
  std::vector<DirName> names_;
};

// Removes the tree of the directory dir (in system form, without a final
// "/"); when expected is given, only while dir is still that directory.
void RemoveTree(const stringEx& dir, bool removeSubFiles, bool removeSubDirs,
                const struct stat* expected) KL_THROWS(dirExp) {
  stringEx parent;
  stringEx name;
  SplitLast(dir, parent, name);
  if (internal::IsDotName(name.c_str())) ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, EINVAL);
  const int parentFd = OpenNamedDir(parent);
  if (parentFd < 0) {
    if (errno == ENOENT) return;
    ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, errno);
  }
  FdCloser closer(parentFd);
  CTreeRemoval(dir, removeSubFiles, removeSubDirs).Run(parentFd, name.c_str(), expected);
}

// ---------------------------------------------------------------------------
// Copy and move
// ---------------------------------------------------------------------------

// A source entry with its status.
struct Item {
  std::string name;
  struct stat st;
};

// Copies (DuplicateDir) or moves (TransferDir, across file systems) the tree
// below one directory into another with two chains walked in step. A copy's
// directories take their source's permission bits under the umask (the
// group its ACL's group entry); a move's keep owner, group, mode, ACLs,
// extended attributes and times as internal::CopyAttributes allows, and files
// that are hard links of one another stay links. Every directory made is set before
// anything is put in: open to no one its source is closed to, its owner
// with full access until it is filled.
class CTreeCopy {
 public:
  CTreeCopy(const stringEx& srcTop, const stringEx& dstTop, bool overwrite, bool flush, bool move,
            bool allowCopyAndDelete)
      : srcTop_(srcTop),
        dstTop_(dstTop),
        overwrite_(overwrite),
        flush_(flush),
        move_(move),
        allow_(allowCopyAndDelete) {}
  ~CTreeCopy() {
    if (dstTopPath_ >= 0) PosixClose(dstTopPath_);
  }

  // Copies from srcFd to dstFd (both taken and closed here). madeTop: the
  // destination was made for this copy and takes its mode from the source.
  // With recursive, subdirectories are copied (with copySubFiles, whole;
  // else only made, the first level); with copySubFiles, files.
  void Run(int srcFd, int dstFd, bool madeTop, bool recursive, bool copySubFiles)
      KL_THROWS(dirExp) {
    struct stat srcSt;
    struct stat dstSt;
    int err = src_.Adopt(srcFd, &srcSt);
    if (err != 0) {
      PosixClose(dstFd);
      ThrowOpenFailure(srcTop_, err);
    }
    err = dst_.Adopt(dstFd, &dstSt);
    if (err != 0) ThrowOpenFailure(dstTop_, err);
    if (move_) {
      dstTopPath_ = PosixDirOpenAt(dst_.Fd(), ".", O_PATH | O_DIRECTORY, 0);
      if (dstTopPath_ < 0) ThrowOpenFailure(dstTop_, errno);
    }
    levels_.emplace_back();
    levels_.back().src = srcSt;
    if (madeTop) Prepare(levels_.back(), dstSt);
    Scan(levels_.back());
    for (;;) {
      Level& level = levels_.back();
      if (recursive && level.next < level.dirs.size()) {
        const Item& item = level.dirs[level.next++];
        if (levels_.size() == 1 && !copySubFiles) {
          MakeOnly(item);
        } else {
          Descend(item);
        }
        continue;
      }
      if (copySubFiles) {
        for (const Item& item : level.others) Place(item);
      }
      Finish(level);
      if (levels_.size() == 1) break;
      Ascend();
    }
    if (move_) {
      // The copies outlive a stop of the machine before their sources go.
      if (PosixSyncFs(dst_.Fd()) != 0 && errno != EROFS) ThrowOpenFailure(dstTop_, errno);
    }
    src_.Close();
    dst_.Close();
  }

 private:
  struct Level {
    std::vector<Item> dirs;
    std::vector<Item> others;
    size_t next = 0;
    struct stat src;   // the source directory's status
    bool made = false;  // the destination directory was made here
    mode_t mode = 0;    // its mode once filled
  };

  const char* Where() const { return move_ ? "CDir::TransferDir" : "CDir::DuplicateDir"; }
  int32_t Code() const { return move_ ? 11 : 10; }

  [[noreturn]] void ThrowOpenFailure(const stringEx& dir, int err) const {
    ThrowError<dirExp>(CErrMsg(Where(), "failed open dir").Field("dir", dir).SysError(err, nullptr, 0),
                       err, Code());
  }
  [[noreturn]] void ThrowMakeFailure(const stringEx& dir, int err) const {
    ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                           .Field("dir to create", dir)
                           .Field("is recursive", "false")
                           .SysError(err, internal::kMkdirPhrases),
                       err, 8);
  }

  // Sets the mode of the new destination directory, whose status is st,
  // before anything is put in it, and notes the mode it takes once filled.
  // The current source directory is the one it copies.
  void Prepare(Level& level, const struct stat& st) {
    const int fd = dst_.Fd();
    level.made = true;
    if (move_) {
      const int err = internal::KeepOwnerAndGroup(fd, level.src, &level.mode);
      if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    } else {
      // Made under the umask: what it let through of the source's bits, and
      // its sticky bit, as cp keeps it.
      level.mode = (st.st_mode & PlainPermissions(src_.Fd(), level.src) & 0777) |
                   (level.src.st_mode & S_ISVTX);
    }
    mode_t filling = level.mode | S_IRWXU;
    if (move_) {
      // Its ACLs too, none inherited here, set while it is still its
      // owner's alone (made 0700), before the mode that goes with them:
      // where it can hold none, the group bits are lowered to what the
      // source's ACL gave the group.
      const int err = CarryAclAndXattrs(src_.Fd(), fd, &filling);
      if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
      level.mode = (level.mode & ~static_cast<mode_t>(S_IRWXG)) | (filling & S_IRWXG);
    }
    if ((move_ || (st.st_mode & 07777) != filling) && PosixFchmod(fd, filling) != 0) {
      ThrowOpenFailure(dst_.Shown(dstTop_), errno);
    }
  }

  void Finish(const Level& level) {
    if (!level.made) return;
    const int fd = dst_.Fd();
    if ((level.mode & S_IRWXU) != S_IRWXU && PosixFchmod(fd, level.mode) != 0) {
      ThrowOpenFailure(dst_.Shown(dstTop_), errno);
    }
    if (move_) {
      const struct timespec times[2] = {level.src.st_atim, level.src.st_mtim};
      PosixFutimens(fd, times);
    }
  }

  // Reads the current source directory into level: its subdirectories and
  // its other entries, each with its status (links not followed).
  void Scan(Level& level) {
    names_.clear();
    const int err = src_.Read(names_);
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
    for (DirName& n : names_) {
      Item item;
      if (PosixFStatAt(src_.Fd(), n.name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      item.name = std::move(n.name);
      (S_ISDIR(item.st.st_mode) ? level.dirs : level.others).push_back(std::move(item));
    }
  }

  // Makes the destination directory for item in the current one (the
  // source's item is entered already); the status of what was made goes to
  // st. False when an existing directory is to be left as it is.
  bool MakeDestination(const Item& item, bool* made, struct stat* st) {
    const char* name = item.name.c_str();
    const int fd = dst_.Fd();
    struct stat there;
    if (PosixFStatAt(fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (move_) throw TargetExists(dst_.Shown(dstTop_, name));
      if (S_ISLNK(there.st_mode)) {
        // What it points to lies outside the tree copied into.
        throw dirExp(CErrMsg("CDir::DuplicateDir", "target dir is a symbolic link")
                         .Field("target dir", dst_.Shown(dstTop_, name))
                         .Line(stringEx())
                         .Text(),
                     10);
      }
      if (!S_ISDIR(there.st_mode)) ThrowMakeFailure(dst_.Shown(dstTop_, name), EEXIST);
      if (!overwrite_) return false;
      *made = false;
      const int err = dst_.Enter(name, &there, st);
      if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_, name), err);
      return true;
    }
    // The source directory is entered: a copy's group gets its ACL's group
    // entry, never the mask.
    const mode_t mode = move_ ? S_IRWXU : (PlainPermissions(src_.Fd(), item.st) & 0777) | S_IRWXU;
    if (PosixMkdirAt(fd, name, mode) != 0) ThrowMakeFailure(dst_.Shown(dstTop_, name), errno);
    *made = true;
    const int err = dst_.Enter(name, nullptr, st);
    if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_, name), err);
    return true;
  }

  // Only the directory, with its mode (a copy without its files).
  void MakeOnly(const Item& item) {
    const char* name = item.name.c_str();
    int err = src_.Enter(name, &item.st, nullptr);
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_, name), err);
    Level level;
    level.src = item.st;
    bool made;
    struct stat st;
    bool entered;
    try {
      entered = MakeDestination(item, &made, &st);
      if (entered && made) {
        Prepare(level, st);
        Finish(level);
      }
    } catch (...) {
      src_.Leave();
      throw;
    }
    if (entered && (err = dst_.Leave()) != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    err = src_.Leave();
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
  }

  void Descend(const Item& item) {
    const char* name = item.name.c_str();
    // The source first, still the directory that was read.
    int err = src_.Enter(name, &item.st, nullptr);
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_, name), err);
    Level level;
    level.src = item.st;
    bool made;
    struct stat st;
    bool entered;
    try {
      entered = MakeDestination(item, &made, &st);
    } catch (...) {
      src_.Leave();
      throw;
    }
    if (!entered) {
      err = src_.Leave();
      if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
      return;
    }
    levels_.push_back(std::move(level));
    if (made) Prepare(levels_.back(), st);
    Scan(levels_.back());
  }

  void Ascend() {
    int err = src_.Leave();
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
    err = dst_.Leave();
    if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    levels_.pop_back();
  }

  // Copies or moves one entry that is no directory.
  void Place(const Item& item) {
    const mode_t type = item.st.st_mode & S_IFMT;
    if (move_) {
      if (Rename(item)) return;
      if (type == S_IFREG) {
        MoveFile(item);
      } else if (type == S_IFLNK) {
        CopyLink(item, false);
      }
      // A FIFO, socket or device has no bytes to carry (reading one could
      // block or never end): across file systems it goes with the source.
      return;
    }
    if (type == S_IFREG) {
      CopyFile(item);
    } else if (type == S_IFLNK) {
      CopyLink(item, overwrite_);
    }
    // A FIFO, socket or device is left out of a copy.
  }

  // A move's rename of the entry where both sides are on one file system.
  // True when it moved; false where it must be copied.
  bool Rename(const Item& item) {
    const char* name = item.name.c_str();
    int err = EXDEV;
    if (src_.Dev() == dst_.Dev()) {
      if (PosixRenameAt(src_.Fd(), name, dst_.Fd(), name, RENAME_NOREPLACE) == 0) return true;
      err = errno;
      if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        // The file system cannot rename without replacing: link, then unlink.
        if (PosixLinkAt(src_.Fd(), name, dst_.Fd(), name, 0) == 0) {
          PosixUnlinkAt(src_.Fd(), name, 0);
          return true;
        }
        err = errno;
      }
    }
    const bool copyable = err == EXDEV || err == EMLINK;
    if (!copyable || !allow_) {
      internal::ThrowTransferLinkFailure(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name),
                                         allow_, err);
    }
    return false;
  }

  // A symbolic link copied as a link: a new one with the same target.
  void CopyLink(const Item& item, bool replace) {
    const char* name = item.name.c_str();
    std::unique_ptr<char[]> target(new char[PATH_MAX]);
    const ssize_t n = PosixReadLinkAt(src_.Fd(), name, target.get(), PATH_MAX - 1);
    if (n < 0) ThrowFileFailure(item, nullptr, errno);
    target[static_cast<size_t>(n)] = '\0';
    struct stat there;
    if (PosixFStatAt(dst_.Fd(), name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace) ThrowFileExists(item);
      if (S_ISDIR(there.st_mode)) ThrowFileFailure(item, nullptr, EISDIR);
      if (PosixUnlinkAt(dst_.Fd(), name, 0) != 0 && errno != ENOENT) {
        ThrowFileFailure(item, nullptr, errno);
      }
    }
    if (PosixSymlinkAt(target.get(), dst_.Fd(), name) != 0) ThrowFileFailure(item, nullptr, errno);
    // A move keeps the link's times, as mv does.
    if (move_) KeepLinkTimes(dst_.Fd(), name, item.st);
  }

  [[noreturn]] void ThrowFileFailure(const Item& item, const klExp* inner, int err) const {
    const char* name = item.name.c_str();
    const stringEx source = src_.Shown(srcTop_, name);
    const stringEx destination = dst_.Shown(dstTop_, name);
    if (!move_) internal::ThrowDuplicateFailure(source, destination, inner, err);
    try {
      internal::ThrowDuplicateFailure(source, destination, inner, err);
    } catch (const dirExp& e) {
      throw dirExp(CErrMsg("CDir::TransferFile", "error copy file to the target").Inner(e).Text(),
                   16);
    }
  }
  [[noreturn]] void ThrowFileExists(const Item& item) const {
    const char* name = item.name.c_str();
    throw internal::DuplicateDestExists(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name));
  }

  // Opens the source file of item for reading under a shared lock: still
  // the regular file that was read (a FIFO put in its place is never waited
  // for). A descriptor, or a throw.
  int OpenSource(const Item& item) {
    const int in = src_.OpenAt(item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (in < 0) ThrowFileFailure(item, nullptr, errno);
    struct stat st;
    if (PosixFstat(in, &st) != 0 || !S_ISREG(st.st_mode) || !SameNode(st, item.st)) {
      PosixClose(in);
      const char* name = item.name.c_str();
      throw internal::DuplicateNotRegular(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name));
    }
    if (PosixFlock(in, LOCK_SH | LOCK_NB) != 0) {
      const int err = errno;
      PosixClose(in);
      ThrowFileFailure(item, nullptr, err);
    }
    return in;
  }

  // The bytes of in to out; with flush forced to the device.
  void CopyBytes(const Item& item, int in, int out, const char* outName) {
    try {
      CSysFile from(in, src_.Shown(srcTop_, item.name.c_str()));
      CSysFile to(out, dst_.Shown(dstTop_, outName));
      internal::CopyContent(from, to);
    } catch (const dirExp&) {
      throw;
    } catch (const klExp& e) {
      ThrowFileFailure(item, &e, 0);
    }
    if (flush_ && PosixFsync(out) != 0) ThrowFileFailure(item, nullptr, errno);
  }

  // DuplicateDir's copy of a regular file: a new file with the source's
  // permission bits (its ACL's group entry for the group) under the umask,
  // or (with overwrite) the bytes over an existing regular file, which keeps
  // its mode; a link or another file at the name is replaced, never written
  // through.
  void CopyFile(const Item& item) {
    const char* name = item.name.c_str();
    const int in = OpenSource(item);
    FdCloser inCloser(in);
    const int fd = dst_.Fd();
    struct stat there;
    bool fresh = true;
    if (PosixFStatAt(fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!overwrite_ || SameNode(there, item.st)) ThrowFileExists(item);
      if (S_ISDIR(there.st_mode)) ThrowFileFailure(item, nullptr, EISDIR);
      if (S_ISREG(there.st_mode)) {
        fresh = false;
      } else if (PosixUnlinkAt(fd, name, 0) != 0 && errno != ENOENT) {
        ThrowFileFailure(item, nullptr, errno);
      }
    }
    const int out = fresh ? dst_.OpenAt(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                        PlainPermissions(in, item.st) & 0777)
                          : dst_.OpenAt(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (out < 0) ThrowFileFailure(item, nullptr, errno);
    FdCloser outCloser(out);
    try {
      struct stat st;
      if (!fresh && (PosixFstat(out, &st) != 0 || !SameNode(st, there))) {
        ThrowFileFailure(item, nullptr, EEXIST);  // another file came in between
      }
      if (PosixFlock(out, LOCK_EX | LOCK_NB) != 0) ThrowFileFailure(item, nullptr, errno);
      if (!fresh && PosixFtruncate(out, 0) != 0) ThrowFileFailure(item, nullptr, errno);
      CopyBytes(item, in, out, name);
    } catch (...) {
      if (fresh) PosixUnlinkAt(fd, name, 0);
      throw;
    }
  }

  // TransferDir's copy of a regular file across file systems: made under a
  // temporary name beside its destination, given owner, mode and times,
  // then renamed into place, so no real name ever holds part of a file. A
  // further name of a file already copied becomes a link to the copy.
  void MoveFile(const Item& item) {
    const char* name = item.name.c_str();
    if (item.st.st_nlink > 1 && LinkToCopy(item)) return;
    const int in = OpenSource(item);
    FdCloser inCloser(in);
    const int fd = dst_.Fd();
    stringEx tempName;
    int out;
    while ((out = internal::MakeTempFileAt(fd, S_IRUSR | S_IWUSR, &tempName)) == -EMFILE ||
           out == -ENFILE) {
      if (!dst_.Shed()) break;
    }
    if (out < 0) ThrowFileFailure(item, nullptr, -out);
    const char* temp = tempName.c_str();
    FdCloser outCloser(out);
    try {
      CopyBytes(item, in, out, temp);
      const int err = internal::CopyAttributes(in, out, item.st);
      if (err != 0) ThrowFileFailure(item, nullptr, err);
      if (PosixRenameAt(fd, temp, fd, name, RENAME_NOREPLACE) != 0) {
        internal::ThrowTransferLinkFailure(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name),
                                           allow_, errno);
      }
    } catch (...) {
      PosixUnlinkAt(fd, temp, 0);
      throw;
    }
    if (item.st.st_nlink > 1) NoteCopy(item, out);
  }

  struct CopyOf {
    std::string relative;  // its path below the destination's top
    dev_t dev;
    ino_t ino;
  };

  void NoteCopy(const Item& item, int out) {
    struct stat st;
    if (PosixFstat(out, &st) != 0) return;
    copies_[std::make_pair(item.st.st_dev, item.st.st_ino)] =
        CopyOf{dst_.Relative(item.name.c_str()), st.st_dev, st.st_ino};
  }

  // The directory name of the directory open at dirFd, opened as a path
  // alone and never through a link (held ancestors shed to make room); -1
  // with errno on failure.
  int OpenPathBelow(int dirFd, const std::string& name) {
    int fd;
    while ((fd = PosixDirOpenAt(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0)) < 0) {
      if ((errno != EMFILE && errno != ENFILE) || !dst_.Shed()) return -1;
    }
    return fd;
  }

  // Links item's name to the copy made of another name of its file; false
  // where there is none, or the link names anything but that copy. The
  // copy's directory is reached from the destination's top one name at a
  // time, never through a link, so that a directory of the destination
  // swapped meanwhile for a link cannot lead the link outside the tree.
  bool LinkToCopy(const Item& item) {
    const auto found = copies_.find(std::make_pair(item.st.st_dev, item.st.st_ino));
    if (found == copies_.end()) return false;
    const std::string& relative = found->second.relative;
    const size_t slash = relative.rfind('/');
    int from = dstTopPath_;
    size_t at = 0;
    while (slash != std::string::npos && at <= slash) {
      const size_t end = relative.find('/', at);
      const std::string part(relative, at, end - at);
      const int next = OpenPathBelow(from, part);
      if (from != dstTopPath_) PosixClose(from);
      if (next < 0) return false;
      from = next;
      at = end + 1;
    }
    FdCloser fromCloser(from == dstTopPath_ ? -1 : from);
    const char* copy = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const char* name = item.name.c_str();
    const int fd = dst_.Fd();
    if (PosixLinkAt(from, copy, fd, name, 0) != 0) return false;
    struct stat st;
    if (PosixFStatAt(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == found->second.dev &&
        st.st_ino == found->second.ino) {
      return true;
    }
    PosixUnlinkAt(fd, name, 0);
    return false;
  }

  const stringEx srcTop_;
  const stringEx dstTop_;
  const bool overwrite_;
  const bool flush_;
  const bool move_;
  const bool allow_;
  DirChain src_;
  DirChain dst_;
  int dstTopPath_ = -1;  // the destination's top, for links to copies
  std::vector<Level> levels_;
  std::vector<DirName> names_;
  std::map<std::pair<dev_t, ino_t>, CopyOf> copies_;
};

// ---------------------------------------------------------------------------
// The top names of a copy or move
// ---------------------------------------------------------------------------

// A top name of a copy or move as the caller named it, taken the way the
// names inside a tree are: the directory that holds it is opened and held
// (the links on the way to it followed, as named), and the name itself is
// looked at, made, opened and renamed relative to that directory, never
// through a link, each open checked against what was looked at.
class CTopName {
 public:
  // path: as the caller gave it; where: the operation, code its failures.
  CTopName(const stringEx& path, const char* where, int32_t code) : where_(where), code_(code) {
    stringEx full(path);
    CDir::ConvToFullPath(full);
    full_ = WithoutSlash(full);
    const size_t slash = full_.rfind('/');
    parent_ = slash == 0 ? stringEx("/") : stringEx(full_, 0, slash);
    name_ = full_.size() == 1 ? stringEx(".") : stringEx(full_, slash + 1, stringEx::npos);
  }
  ~CTopName() {
    if (fd_ >= 0) PosixClose(fd_);
  }
  CTopName(const CTopName&) = delete;
  CTopName& operator=(const CTopName&) = delete;

  // Opens the directory that holds the name; with make, one that is
  // missing is made first, with its parents. 0 or the errno of the open.
  int OpenParent(bool make) KL_THROWS(dirExp) {
    if (make && !internal::IsDirAsIs(parent_)) internal::MakeDirAs(parent_, true);
    fd_ = PosixDirOpenAt(AT_FDCWD, parent_.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
    return fd_ < 0 ? errno : 0;
  }
  int Fd() const { return fd_; }
  const char* Name() const { return name_.c_str(); }
  // The full path, without a final "/".
  const stringEx& Full() const { return full_; }

  // The status of what the name holds (a link itself); 0 or an errno.
  int Look(struct stat* st) const {
    return PosixFStatAt(fd_, Name(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  // Opens the directory the name holds, never through a link, as the one
  // looked at (expected): a descriptor, or -1 with errno (ESTALE when the
  // name holds another one now).
  int OpenDir(const struct stat& expected) const {
    const int fd = PosixDirOpenAt(fd_, Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0) return -1;
    struct stat st;
    const int err = PosixFStat(fd, &st) != 0 ? errno : SameNode(st, expected) ? 0 : ESTALE;
    if (err != 0) {
      PosixClose(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  // The target of the symbolic link the name holds, read from the link
  // looked at (expected) itself; owner gets the link's owner. 0 or an errno
  // (ESTALE when the name holds another file now).
  int ReadLink(const struct stat& expected, std::string* target, uid_t* owner) const {
    const int fd = PosixDirOpenAt(fd_, Name(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return errno;
    FdCloser closer(fd);
    struct stat st;
    if (PosixFStat(fd, &st) != 0) return errno;
    if (!SameNode(st, expected) || !S_ISLNK(st.st_mode)) return ESTALE;
    std::unique_ptr<char[]> text(new char[PATH_MAX]);
    const ssize_t n = PosixReadLinkAt(fd, "", text.get(), PATH_MAX);
    if (n < 0) return errno;
    if (n >= PATH_MAX) return ENAMETOOLONG;
    target->assign(text.get(), static_cast<size_t>(n));
    *owner = st.st_uid;
    return 0;
  }
  // Makes the directory name with mode (under the umask) and opens it,
  // never through a link: a descriptor, or -1 with errno (EEXIST when the
  // name holds anything).
  int MakeDir(mode_t mode) const {
    if (PosixMkdirAt(fd_, Name(), mode) != 0) return -1;
    return PosixDirOpenAt(fd_, Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, 0);
  }

  [[noreturn]] void ThrowOpenFailure(int err) const {
    ThrowError<dirExp>(
        CErrMsg(where_, "failed open dir").Field("dir", full_).SysError(err, nullptr, 0), err,
        code_);
  }
  // A source (as the caller named it) that could not be taken, err the
  // reason: missing where nothing, no directory, or another one since the
  // look is there; a failure to look (EACCES, EMFILE, ...) is told as such.
  [[noreturn]] void ThrowNoSource(const stringEx& source, int err) const {
    if (err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE) {
      throw NoSourceDir(where_, source, code_);
    }
    ThrowOpenFailure(err);
  }

 private:
  const char* where_;
  const int32_t code_;
  stringEx full_;
  stringEx parent_;
  stringEx name_;
  int fd_ = -1;
};

// True when the full path inner lies in outer or is outer (both without a
// final "/", as CTopName holds them).
bool IsNested(const stringEx& outer, const stringEx& inner) {
  if (outer.size() == 1) return true;  // the root holds every path
  return inner.size() >= outer.size() && memcmp(inner.data(), outer.data(), outer.size()) == 0 &&
         (inner.size() == outer.size() || inner.data()[outer.size()] == '/');
}

dirExp TargetIsLink(const char* where, const stringEx& destination, int32_t code) {
  return dirExp(CErrMsg(where, "target dir is a symbolic link")
                    .Field("target dir", destination)
                    .Line(stringEx())
                    .Text(),
                code);
}

// Moves the symbolic link from holds (of status st) to the free name to
// holds: a rename on one file system, else a new link with the same target
// and the old one removed while it is still the link that was copied.
void MoveLink(const CTopName& from, const struct stat& st, const CTopName& to,
              const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (PosixRenameAt(from.Fd(), from.Name(), to.Fd(), to.Name(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EEXIST) throw TargetExists(destination);
  if (err != EXDEV || !allowCopyAndDelete) {
    internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
  }
  std::string target;
  uid_t owner = 0;
  err = from.ReadLink(st, &target, &owner);
  if (err != 0) internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
  if (PosixSymlinkAt(target.c_str(), to.Fd(), to.Name()) != 0) {
    err = errno;
    if (err == EEXIST) throw TargetExists(destination);
    internal::ThrowDuplicateFailure(source, destination, nullptr, err);
  }
  KeepLinkTimes(to.Fd(), to.Name(), st);
  struct stat now;
  if (from.Look(&now) == 0 && SameNode(now, st) && PosixUnlinkAt(from.Fd(), from.Name(), 0) != 0 &&
      errno != ENOENT) {
    err = errno;
    ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file").Field("file", source), err,
                       internal::kUnlinkPhrases, 14);
  }
}

// The source of a copy: the directory its name holds, or what a symbolic
// link there leads to where the link is the caller's or root's (the rule
// the system applies to links in sticky directories); a link of another
// user's is copied as a link (link true, target its text).
struct CopySource {
  int fd = -1;  // the directory, open; -1 for a link copied as one
  bool link = false;
  std::string target;
};

CopySource OpenCopySource(const CTopName& from, const stringEx& source) KL_THROWS(dirExp) {
  CopySource result;
  struct stat st;
  int err = from.Look(&st);
  if (err != 0) from.ThrowNoSource(source, err);
  if (S_ISDIR(st.st_mode)) {
    result.fd = from.OpenDir(st);
    if (result.fd < 0) from.ThrowNoSource(source, errno);
    return result;
  }
  struct stat led;
  if (!S_ISLNK(st.st_mode)) from.ThrowNoSource(source, ENOTDIR);
  if (PosixFStatAt(from.Fd(), from.Name(), &led, 0) != 0) from.ThrowNoSource(source, errno);
  if (!S_ISDIR(led.st_mode)) from.ThrowNoSource(source, ENOTDIR);
  uid_t owner = 0;
  err = from.ReadLink(st, &result.target, &owner);
  if (err != 0) from.ThrowNoSource(source, err);
  if (owner != geteuid() && owner != 0) {
    result.link = true;
    return result;
  }
  // Its text as the link's own directory reads it.
  result.fd =
      PosixDirOpenAt(from.Fd(), result.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (result.fd < 0) from.ThrowNoSource(source, errno);
  return result;
}

}  // namespace

namespace internal {

void RemoveDirAs(const stringEx& dir, bool removeSubFiles, bool removeSubDirs) KL_THROWS(dirExp) {
  if (!IsDirAsIs(dir)) return;
  // A link to a directory is removed as the link: what it points to is never
  // entered.
  struct stat st;
  if (PosixLStat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (PosixUnlink(dir.c_str()) == 0 || errno == ENOENT) return;
    ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, errno);
  }
  RemoveTree(dir, removeSubFiles, removeSubDirs, nullptr);
}

}  // namespace internal

void CDir::RemoveDir(const stringEx& path, bool removeSubFiles, bool removeSubDirs)
    KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::RemoveDir", "nothing to remove").OneLine(), 2);
  internal::RequireSysPath("CDir::RemoveDir", 9, path);
  stringEx dir = __UnifyPath(path);
  // A final "/" does not make a link to a directory the directory; the root
  // is no directory to remove.
  if (internal::EndsWithSlash(dir)) dir.erase(dir.size() - 1);
  if (dir.empty()) throw dirExp(CErrMsg("CDir::RemoveDir", "nothing to remove").OneLine(), 2);
  internal::RemoveDirAs(dir, removeSubFiles, removeSubDirs);
}

void CDir::DuplicateDir(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::DuplicateDir", 10, source);
  internal::RequireSysPath("CDir::DuplicateDir", 10, destination);
  if (source.empty()) throw NoSourceDir("CDir::DuplicateDir", source, 10);
  CTopName from(source, "CDir::DuplicateDir", 10);
  const int parentErr = from.OpenParent(false);
  if (parentErr != 0) from.ThrowNoSource(source, parentErr);
  const CopySource src = OpenCopySource(from, source);
  FdCloser srcCloser(src.fd);
  if (destination.empty()) throw dirExp(CErrMsg("CDir::Open", "nothing to open").OneLine(), 2);
  CTopName to(destination, "CDir::DuplicateDir", 10);
  int err = to.OpenParent(true);
  if (err != 0) to.ThrowOpenFailure(err);
  // What the destination name holds: a directory is copied into (with
  // overwrite), a free name is made a directory, a link is refused.
  int dstFd = -1;
  bool made = false;
  for (int tries = 0; dstFd < 0; ++tries) {
    struct stat st;
    err = to.Look(&st);
    if (err == 0) {
      if (S_ISLNK(st.st_mode)) throw TargetIsLink("CDir::DuplicateDir", destination, 10);
      if (!S_ISDIR(st.st_mode)) {
        ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                               .Field("dir to create", destination)
                               .Field("is recursive", "true")
                               .SysError(EEXIST, internal::kMkdirPhrases),
                           EEXIST, 8);
      }
      if (!overwrite) return;
      if (src.link) throw internal::DuplicateDestExists(source, destination);
      dstFd = to.OpenDir(st);
    } else if (err != ENOENT) {
      to.ThrowOpenFailure(err);
    } else if (src.link) {
      if (PosixSymlinkAt(src.target.c_str(), to.Fd(), to.Name()) == 0) return;
      if (errno != EEXIST) internal::ThrowDuplicateFailure(source, destination, nullptr, errno);
    } else {
      // Made as a subdirectory of the copy is: the source's bits under the
      // umask, the owner's full until it is filled.
      struct stat srcSt;
      if (PosixFStat(src.fd, &srcSt) != 0) to.ThrowOpenFailure(errno);
      dstFd = to.MakeDir((PlainPermissions(src.fd, srcSt) & 0777) | S_IRWXU);
      made = dstFd >= 0;
    }
    // A name that changed between the look and the act is looked at again.
    if (dstFd < 0 && ((errno != EEXIST && errno != ENOENT && errno != ESTALE && errno != ELOOP &&
                       errno != ENOTDIR) ||
                      tries == 2)) {
      to.ThrowOpenFailure(errno);
    }
  }
  FdCloser dstCloser(dstFd);
  if (recursive && IsNested(from.Full(), to.Full())) {
    const int last = errno;
    ThrowError<dirExp>(CErrMsg("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
                           .Field("dir to copy", source)
                           .Field("dir to copy to", destination)
                           .Field("current working dir", GetPwd())
                           .Field("overwrite exist", BoolText(overwrite))
                           .Field("copy sub files", BoolText(copySubFiles))
                           .Field("system error no", last)
                           .Field("system error desc", CErrMsg::SystemText(last)),
                       last, 10);
  }
  CTreeCopy(from.Full(), to.Full(), overwrite, flush, false, false)
      .Run(srcCloser.Release(), dstCloser.Release(), made, recursive, copySubFiles);
}

namespace {

// TransferDir below its wrapping of failures.
void Transfer(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (source.empty()) throw NoSourceDir("CDir::TransferDir", source, 11);
  CTopName from(source, "CDir::TransferDir", 11);
  struct stat st;
  int lookErr = from.OpenParent(false);
  if (lookErr == 0) lookErr = from.Look(&st);
  if (lookErr != 0) from.ThrowNoSource(source, lookErr);
  // A link moves as itself, where it leads to a directory.
  struct stat led = st;
  if (S_ISLNK(st.st_mode) && PosixFStatAt(from.Fd(), from.Name(), &led, 0) != 0) {
    from.ThrowNoSource(source, errno);
  }
  if (!S_ISDIR(led.st_mode)) from.ThrowNoSource(source, ENOTDIR);
  if (destination.empty()) throw dirExp(CErrMsg("CDir::Open", "nothing to open").OneLine(), 2);
  CTopName to(destination, "CDir::TransferDir", 11);
  int err = to.OpenParent(true);
  if (err != 0) to.ThrowOpenFailure(err);
  struct stat there;
  err = to.Look(&there);
  if (err == 0) throw TargetExists(destination);
  if (err != ENOENT) to.ThrowOpenFailure(err);
  auto nesting = [&] {
    if (!IsNested(from.Full(), to.Full())) return;
    throw dirExp(CErrMsg("CDir::TransferDir", "dir nesting found in recursive copy mode")
                     .Field("dir to copy", source)
                     .Field("dir to copy to", destination)
                     .Field("current working dir", CDir::GetPwd())
                     .Text(),
                 11);
  };
  // A link moves as the link, as mv moves it.
  if (S_ISLNK(st.st_mode)) {
    nesting();
    MoveLink(from, st, to, source, destination, allowCopyAndDelete);
    return;
  }
  const int dstFd = to.MakeDir(S_IRWXU);
  if (dstFd < 0) {
    if (errno == EEXIST) throw TargetExists(destination);
    to.ThrowOpenFailure(errno);
  }
  FdCloser dstCloser(dstFd);
  nesting();
  // On one file system the whole tree moves with one rename onto the new,
  // empty destination (only an empty directory can be replaced so).
  if (PosixRenameAt(from.Fd(), from.Name(), to.Fd(), to.Name(), 0) == 0) return;
  const int srcFd = from.OpenDir(st);
  if (srcFd < 0) throw NoSourceDir("CDir::TransferDir", source, 11);
  CTreeCopy(from.Full(), to.Full(), false, false, true, allowCopyAndDelete)
      .Run(srcFd, dstCloser.Release(), true, true, true);
  // The source tree goes once all of it is in place, while its name still
  // holds the directory that was copied.
  CTreeRemoval(from.Full(), true, true).Run(from.Fd(), from.Name(), &st);
}

}  // namespace

void CDir::TransferDir(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::TransferDir", 11, source);
  internal::RequireSysPath("CDir::TransferDir", 11, destination);
  try {
    Transfer(source, destination, allowCopyAndDelete);
  } catch (const dirExp& e) {
    if (e.code == 11) throw;
    throw dirExp(CErrMsg("CDir::TransferDir", "failed transfer dir").Inner(e).Text(), 11);
  }
}

// ---------------------------------------------------------------------------
// Instance forms
// ---------------------------------------------------------------------------

void CDir::RemoveDirHere(const stringEx& name, bool removeSubFiles, bool removeSubDirs) const
    KL_THROWS(dirExp) {
  RemoveDir(__FullPathHere(name), removeSubFiles, removeSubDirs);
}

void CDir::DuplicateDirHere(const stringEx& source, const stringEx& destination, bool overwrite,
                            bool recursive, bool copySubFiles, bool flush) const KL_THROWS(dirExp) {
  DuplicateDir(__FullPathHere(source), __FullPathHere(destination), overwrite, recursive,
               copySubFiles, flush);
}

void CDir::TransferDirHere(const stringEx& source, const stringEx& destination) const
    KL_THROWS(dirExp) {
  TransferDir(__FullPathHere(source), __FullPathHere(destination), true);
}

}  // namespace Kelu
