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
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dir/dir.h"
#include "dir/freerename.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/entries.h"
#include "dir/internal/fileops.h"
#include "dir/internal/heldops.h"
#include "dir/internal/moved.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/pathwalk.h"
#include "dir/internal/sysname.h"
#include "dir/internal/tempname.h"
#include "dir/internal/treewalk.h"
#include "dir/mountplace.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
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

// A descriptor closed at the end of the scope. One under a sharing lock
// taken here (locked) has its lock ended first, whatever copies children
// forked meanwhile hold.
class FdCloser {
 public:
  explicit FdCloser(int fd, bool locked = false) : fd_(fd), locked_(locked) {}
  ~FdCloser() {
    if (fd_ >= 0) Close();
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
  // Closes the descriptor now: what close returns.
  int Close() {
    const int fd = Release();
    return locked_ ? CloseEndingShareLock(fd) : PosixClose(fd);
  }

 private:
  int fd_;
  bool locked_;
};

// The path without its final "/" (the root stays "/").
stringEx WithoutSlash(const stringEx& dirPath) {
  if (dirPath.size() <= 1 || !internal::EndsWithSlash(dirPath)) return dirPath;
  return stringEx(dirPath, 0, dirPath.size() - 1);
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

// The refusal of a copy (with its flags) or a move into its own tree.
dirExp NestingFound(bool move, const stringEx& source, const stringEx& destination, bool overwrite,
                    bool copySubFiles) {
  CErrMsg msg(move ? "CDir::TransferDir" : "CDir::DuplicateDir",
              "dir nesting found in recursive copy mode");
  msg.Field("dir to copy", source)
      .Field("dir to copy to", destination)
      .Field("current working dir", internal::ShownFullPath(stringEx("./")));
  if (!move) {
    msg.Field("overwrite exist", BoolText(overwrite))
        .Field("copy sub files", BoolText(copySubFiles));
  }
  return dirExp(msg.Text(), move ? 11 : 10);
}

// The status statx gave into st.
void StatOfStatx(const struct statx& sx, struct stat* st) KL_NOTHROW {
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
}

// A move that cannot learn whether something is mounted on entry (shown as
// it is) stops: it would copy out and empty what is mounted there.
[[noreturn]] void ThrowMountUnknown(const char* where, int32_t code, const stringEx& entry,
                                    int err) {
  CErrMsg msg(where, "could not tell whether something is mounted there");
  msg.Field("entry", entry);
  // Where no source failed, no call did: there is no error to give.
  if (err == kMountSourceNone) {
    msg.Field("mount id", kNoMountIdText);
  } else {
    msg.SysError(err, nullptr, 0);
  }
  ThrowError<dirExp>(msg, err, code);
}

// ---------------------------------------------------------------------------
// What a move copied
// ---------------------------------------------------------------------------

// The entries of a source tree that a move copied, each as it was when
// copied (internal::CopiedAs: its file, type, mode, owner, size and times,
// the change time among them, from a status taken before anything of it was
// read; a symbolic link's text too; where the change time may not tell a
// later change, what internal::CopyCheck notes, and for a regular file where
// its copy lies, to compare its bytes). The removal of the source takes
// only what still is so: an entry another process made meanwhile, or one it
// changed in any way (content, mode, owner, ACL, attributes, a link made
// anew), is none of them; nor is a file that another process gave a further
// name meanwhile (more links than it had), which may be a name the move
// never saw.
class CCopied {
 public:
  // Notes the entry of status st, to be compared as check says; a symbolic
  // link with its text, a regular file with the path of its copy below the
  // destination's top.
  void Note(const struct stat& st, internal::CopyCheck check,
            const std::string& target = std::string(), const std::string& copy = std::string()) {
    entries_.push_back(Entry{internal::CopiedAs::Of(st), target, std::move(check), copy});
  }
  // Readies the record for Of, once every entry is noted.
  void Seal() { std::sort(entries_.begin(), entries_.end(), Before); }

  enum Match {
    kNone,     // no entry noted is this file of this type: another took the name
    kChanged,  // noted, and changed since (every time it was noted, where twice)
    kSame,
  };
  // How now, the status of an entry of the source, stands to the record.
  Match Of(const struct stat& now) const {
    const auto found = Find(now);
    if (found.first == found.second) return kNone;
    Match match = kSame;
    for (auto e = found.first; e != found.second; ++e) {
      if ((e->was.mode & S_IFMT) != (now.st_mode & S_IFMT)) return kNone;
      if (!internal::UnchangedSince(e->was, now)) match = kChanged;
    }
    return match;
  }
  // True when the link name of dirFd, of status now (a match), still holds
  // the text noted.
  bool LinkHolds(int dirFd, const char* name, const struct stat& now) const {
    const auto found = Find(now);
    for (auto e = found.first; e != found.second; ++e) {
      if (!internal::LinkTextIs(dirFd, name, e->target)) return false;
    }
    return true;
  }
  // True when now, a directory noted, still has the mode, owner and group
  // noted: the removal of its entries moves its times.
  bool SameAccess(const struct stat& now) const {
    const auto found = Find(now);
    for (auto e = found.first; e != found.second; ++e) {
      if (e->was.mode != now.st_mode || e->was.uid != now.st_uid || e->was.gid != now.st_gid) {
        return false;
      }
    }
    return found.first != found.second;
  }
  // True when the entry name of dirFd, of status now (a match), carries
  // the attributes its checks noted.
  bool AttrsHold(int dirFd, const char* name, const struct stat& now) const {
    const auto found = Find(now);
    for (auto e = found.first; e != found.second; ++e) {
      if (!internal::AttrsAsCopiedAt(dirFd, name, now, e->check)) return false;
    }
    return true;
  }
  // A regular file noted whose bytes the removal compares with its copy's:
  // its check, and the path of the copy in *copy; null where none is.
  const internal::CopyCheck* Compared(const struct stat& now, const std::string** copy) const {
    const auto found = Find(now);
    for (auto e = found.first; e != found.second; ++e) {
      if (e->check.needed) {
        *copy = &e->copy;
        return &e->check;
      }
    }
    return nullptr;
  }
  // The removal took a name of the file that left (of that status) still
  // has: the change time and link count it gave it are its own doing.
  void Left(const struct stat& left) {
    const auto found = Find(left);
    for (auto e = found.first; e != found.second; ++e) {
      e->was.ctime = left.st_ctim;
      e->was.links = left.st_nlink;
    }
  }

 private:
  struct Entry {
    internal::CopiedAs was;
    std::string target;  // a link's text
    internal::CopyCheck check;
    std::string copy;  // a regular file's copy, below the destination's top
  };
  static bool Before(const Entry& a, const Entry& b) {
    return a.was.dev != b.was.dev ? a.was.dev < b.was.dev : a.was.ino < b.was.ino;
  }
  std::pair<std::vector<Entry>::iterator, std::vector<Entry>::iterator> Find(
      const struct stat& st) {
    Entry key = {};
    key.was.dev = st.st_dev;
    key.was.ino = st.st_ino;
    return std::equal_range(entries_.begin(), entries_.end(), key, Before);
  }
  std::pair<std::vector<Entry>::const_iterator, std::vector<Entry>::const_iterator> Find(
      const struct stat& st) const {
    Entry key = {};
    key.was.dev = st.st_dev;
    key.was.ino = st.st_ino;
    return std::equal_range(entries_.begin(), entries_.end(), key, Before);
  }

  std::vector<Entry> entries_;
};

// The copies that the removal of a moved tree compares its sources with
// (CCopied::Compared), below the destination's top, the directory that
// name holds in the directory dirFd: reached one name at a time, never
// through a link; the directory of the last one found stays open for the
// next, which mostly lies beside it.
class CCopyFinder {
 public:
  CCopyFinder(int dirFd, const char* name) : parentFd_(dirFd), top_(name) {}
  ~CCopyFinder() { Forget(); }
  CCopyFinder(const CCopyFinder&) = delete;
  CCopyFinder& operator=(const CCopyFinder&) = delete;

  // The copy at relative (its path below the top), open for reading, or -1.
  int Open(const std::string& relative) KL_NOTHROW {
    const size_t slash = relative.rfind('/');
    const size_t dirLength = slash == std::string::npos ? 0 : slash;
    if (dirFd_ < 0 || dir_.compare(0, std::string::npos, relative, 0, dirLength) != 0) {
      Forget();
      int fd = -1;
      try {
        fd = PosixDirOpenAt(parentFd_, top_, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        for (size_t at = 0; fd >= 0 && at < dirLength;) {
          const size_t end = std::min(relative.find('/', at), dirLength);
          const int next = PosixDirOpenAt(fd, relative.substr(at, end - at).c_str(),
                                          O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
          PosixClose(fd);
          fd = next;
          at = end + 1;
        }
        if (fd < 0) return -1;
        dir_.assign(relative, 0, dirLength);
        dirFd_ = fd;
      } catch (const std::bad_alloc&) {
        if (fd >= 0) PosixClose(fd);
        return -1;
      }
    }
    // Read without moving its access time, where the caller may ask that.
    const char* leaf = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int fd = PosixDirOpenAt(dirFd_, leaf, flags | O_NOATIME, 0);
    return fd >= 0 || errno != EPERM ? fd : PosixDirOpenAt(dirFd_, leaf, flags, 0);
  }

 private:
  void Forget() KL_NOTHROW {
    if (dirFd_ >= 0) PosixClose(dirFd_);
    dirFd_ = -1;
  }

  const int parentFd_;
  const char* const top_;
  int dirFd_ = -1;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

// Removes the removal's entries of one directory at a time, each relative
// to the directory that holds it, as CDir::RemoveDir does: a directory's own
// files (with removeSubFiles) go first, then its subdirectories (with
// removeSubDirs), always with theirs, and then the directory itself. With
// only (the removal of a moved tree), an entry goes only where only holds
// it, unchanged since it was copied, and a regular file only while no one
// has it open for writing (internal::CCopiedFile): anything else is left,
// and so is each directory that holds it; a directory changed since its
// copy (its mode, owner, ACL, an entry another process made or took away)
// is left too, emptied of what may go (Kept names what was left).
class CTreeRemoval {
 public:
  // With only, copies finds the copies whose bytes the removal compares.
  CTreeRemoval(const stringEx& shown, bool removeSubFiles, bool removeSubDirs,
               CCopied* only = nullptr, CCopyFinder* copies = nullptr)
      : shown_(shown),
        files_(removeSubFiles),
        subDirs_(removeSubDirs),
        only_(only),
        copies_(copies) {}

  // Removes the directory name of parentFd; when expected is given, only
  // while it is still that directory.
  void Run(int parentFd, const char* name, const struct stat* expected) KL_THROWS(dirExp) {
    if (files_ || subDirs_) Empty(parentFd, name, expected);
    if (only_ != nullptr && (topChanged_ || !AccessKept(parentFd, name, shown_))) {
      if (keptCount_ == 0) Keep(shown_);
      return;
    }
    if (PosixUnlinkAt(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (KeptFull(errno)) {
      if (keptCount_ == 0) Keep(shown_);
      return;
    }
    ThrowRemoveFailure(shown_, files_, subDirs_, errno);
  }

  // An entry left (with only): its path, and where it was no change, why.
  struct KeptEntry {
    stringEx path;
    stringEx why;
  };
  // How many entries were left (with only), and the first kMaxNamed of
  // them: an entry new, changed since its copy or open for writing, or a
  // directory that came to hold one while it was read.
  size_t KeptCount() const { return keptCount_; }
  const std::vector<KeptEntry>& Kept() const { return kept_; }
  static const size_t kMaxNamed = 16;

 private:
  void Empty(int parentFd, const char* name, const struct stat* expected) KL_THROWS(dirExp) {
    struct stat st;
    int err = chain_.Start(parentFd, name, &st);
    if (err == 0 && expected != nullptr && !SameNode(st, *expected)) err = ESTALE;
    if (err == ENOENT) return;
    if (err != 0) ThrowRemoveFailure(shown_, files_, subDirs_, err);
    if (only_ != nullptr) {
      overlay_ = internal::OnOverlay(chain_.Fd());
      topChanged_ = only_->Of(st) != CCopied::kSame;
    }
    // Per level, the subdirectories still to remove, last first, how many
    // entries were kept before it was entered, and whether it stays (it
    // changed since its copy).
    std::vector<std::vector<std::string>> left(1);
    std::vector<size_t> keptBefore(1, 0);
    std::vector<bool> stays(1, topChanged_);
    Scan(left.back());
    for (;;) {
      // A removal stops between directories where its thread is cancelled
      // (held off in their opens and closes); that of a moved tree, whose
      // copy has its name by now, goes to its end.
      if (only_ == nullptr) TakeUpCancellation();
      if (!left.back().empty()) {
        const std::string sub = std::move(left.back().back());
        left.back().pop_back();
        struct stat st;
        err = chain_.Enter(sub.c_str(), nullptr, &st);
        if (err == ENOENT) continue;  // gone meanwhile
        if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_, sub.c_str()), files_, true, err);
        const CCopied::Match match = only_ != nullptr ? only_->Of(st) : CCopied::kSame;
        if (match == CCopied::kNone) {
          // Another directory than the one copied took the name.
          err = chain_.Leave();
          if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_), files_, true, err);
          Keep(chain_.Shown(shown_, sub.c_str()));
          continue;
        }
        left.emplace_back();
        keptBefore.push_back(keptCount_);
        stays.push_back(match == CCopied::kChanged);
        Scan(left.back());
        continue;
      }
      if (chain_.Depth() == 1) break;
      const std::string done = chain_.NameAt(chain_.Depth() - 1);
      err = chain_.Leave();
      if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_), files_, true, err);
      left.pop_back();
      const bool changed =
          stays.back() || (only_ != nullptr && !AccessKept(chain_.Fd(), done.c_str(),
                                                           chain_.Shown(shown_, done.c_str())));
      stays.pop_back();
      if (changed) {
        // Named where nothing below was.
        if (keptCount_ == keptBefore.back()) Keep(chain_.Shown(shown_, done.c_str()));
      } else if (PosixUnlinkAt(chain_.Fd(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (!KeptFull(errno)) {
          ThrowRemoveFailure(chain_.Shown(shown_, done.c_str()), files_, true, errno);
        }
        // Named where nothing below was: an entry came in after it was read.
        if (keptCount_ == keptBefore.back()) Keep(chain_.Shown(shown_, done.c_str()));
      }
      keptBefore.pop_back();
    }
    chain_.Close();
  }

  // True when a directory that err refused to remove is left for what it
  // holds: with only, where it is not empty.
  bool KeptFull(int err) const {
    return only_ != nullptr && (err == ENOTEMPTY || err == EEXIST);
  }
  // Whether the emptied directory name of dirFd, shown as shown, may go as
  // copied: its mode, owner and group those of its copy, which its times,
  // moved by the removal of its entries, can no longer tell. True where it
  // is gone.
  bool AccessKept(int dirFd, const char* name, const stringEx& shown) const KL_THROWS(dirExp) {
    struct stat st;
    if (PosixFStatAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return only_->SameAccess(st) && only_->AttrsHold(dirFd, name, st);
    }
    if (errno != ENOENT) ThrowRemoveFailure(shown, files_, subDirs_, errno);
    return true;
  }
  void Keep(const stringEx& shown, const stringEx& why = stringEx()) {
    if (kept_.size() < kMaxNamed) kept_.push_back(KeptEntry{shown, why});
    ++keptCount_;
  }

  // Reads the current directory: removes its files (with files_) and notes
  // its subdirectories (with subDirs_) in subs.
  void Scan(std::vector<std::string>& subs) KL_THROWS(dirExp) {
    names_.clear();
    const int err = chain_.Read(names_);
    if (err != 0) ThrowRemoveFailure(chain_.Shown(shown_), files_, subDirs_, err);
    for (DirName& n : names_) {
      bool dir = n.type == DT_DIR;
      if (only_ != nullptr) {
        const char* name = n.name.c_str();
        struct stat st;
        if (PosixFStatAt(chain_.Fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone meanwhile
          ThrowRemoveFailure(chain_.Shown(shown_, name), files_, subDirs_, errno);
        }
        dir = S_ISDIR(st.st_mode);
        const CCopied::Match match = only_->Of(st);
        // A changed directory is emptied of what may go, and stays.
        if (match == CCopied::kNone || (match == CCopied::kChanged && !dir) ||
            (S_ISLNK(st.st_mode) && !only_->LinkHolds(chain_.Fd(), name, st)) ||
            (!dir && !S_ISREG(st.st_mode) && !only_->AttrsHold(chain_.Fd(), name, st))) {
          Keep(chain_.Shown(shown_, name));
          continue;
        }
        if (S_ISREG(st.st_mode)) {
          RemoveCopiedFile(name, st);
          continue;
        }
      } else if (n.type == DT_UNKNOWN) {
        struct stat st;
        if (PosixFStatAt(chain_.Fd(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since the listing; any other failure is no answer.
          if (errno == ENOENT) continue;
          ThrowRemoveFailure(chain_.Shown(shown_, n.name.c_str()), files_, subDirs_, errno);
        }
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

  // Removes the regular file name of the current directory, of status st
  // (as copied), while it is still that file unchanged and no other process
  // has it open for writing (internal::CCopiedFile); else keeps it, saying
  // why. Where the directory refuses, once more with owner access to it, as
  // RemoveFile. Where another name of it is left, the change its removal
  // made is noted as the removal's own.
  void RemoveCopiedFile(const char* name, const struct stat& st) KL_THROWS(dirExp) {
    const internal::CopiedAs was = internal::CopiedAs::Of(st);
    // The leases' owner of the whole removal.
    if (!owner_) owner_.reset(new internal::CLeaseOwner());
    // Where its change time may not tell, its bytes are compared with its
    // copy's.
    const std::string* copyPath = nullptr;
    const internal::CopyCheck* check = only_->Compared(st, &copyPath);
    struct CopyCloser {
      int fd;
      ~CopyCloser() {
        if (fd >= 0) PosixClose(fd);
      }
    } copy{check != nullptr && !check->kept && copies_ != nullptr ? copies_->Open(*copyPath)
                                                                   : -1};
    std::unique_ptr<internal::CCopiedFile> file(
        new internal::CCopiedFile(chain_.Fd(), name, was, overlay_));
    if (check != nullptr) file->Compare(*check, copy.fd);
    internal::CCopiedFile::Verdict verdict = file->Remove(*owner_);
    const int fd = chain_.Fd();
    struct stat dir;
    if (verdict == internal::CCopiedFile::kFailed &&
        (file->Error() == EACCES || file->Error() == EPERM) && PosixFStat(fd, &dir) == 0 &&
        (dir.st_mode & S_IRWXU) != S_IRWXU &&
        PosixFchmod(fd, (dir.st_mode & 07777) | S_IRWXU) == 0) {
      file.reset(new internal::CCopiedFile(fd, name, was, overlay_));
      if (check != nullptr) file->Compare(*check, copy.fd);
      verdict = file->Remove(*owner_);
      PosixFchmod(fd, dir.st_mode & 07777);
    }
    if (verdict == internal::CCopiedFile::kGone) return;
    if (verdict == internal::CCopiedFile::kFailed) {
      ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file")
                             .Field("file", chain_.Shown(shown_, name)),
                         file->Error(), internal::kUnlinkPhrases, 14);
    }
    if (verdict != internal::CCopiedFile::kRemoved) {
      stringEx why(internal::CCopiedFile::Why(verdict));
      if (verdict == internal::CCopiedFile::kCouldNotTell) {
        why += " (" + CErrMsg::Number(file->Error()) + ": " +
               CErrMsg::SystemText(file->Error()) + ")";
      }
      if (!file->Aside().empty()) {
        why += "; kept under the name ";
        why.append(file->Aside().c_str(), file->Aside().size());
        why += ", as another file took its own";
      }
      Keep(chain_.Shown(shown_, name), why);
      return;
    }
    struct stat left;
    if (st.st_nlink > 1 && file->Left(&left)) only_->Left(left);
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
  CCopied* const only_;
  CCopyFinder* const copies_;
  bool overlay_ = false;     // with only: the tree lies on an overlay
  bool topChanged_ = false;  // with only: the top directory changed since its copy
  DirChain chain_;
  std::vector<DirName> names_;
  std::vector<KeptEntry> kept_;
  size_t keptCount_ = 0;
  std::unique_ptr<internal::CLeaseOwner> owner_;  // with only, once a file is removed
};

// ---------------------------------------------------------------------------
// Copy and move
// ---------------------------------------------------------------------------

// A source entry with its status.
struct Item {
  std::string name;
  struct stat st;
};

// Copies (DuplicateDir) or moves (TransferDir, where a rename cannot) the tree
// below one directory into another with two chains walked in step. A copy's
// directories and files take their source's permission bits under the umask
// and its ACLs and extended attributes, never the default ACL of the
// directory they are made in; a move's keep owner, group, mode, ACLs,
// extended attributes and times as internal::CopyAttributes allows, and files
// that are hard links of one another stay links. Every directory made is set before
// anything is put in: open to no one its source is closed to, its owner
// with full access until it is filled. A copy with flush forces its files
// together (internal::CForceBatch) where the file system allows.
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

  // A move notes in copied each entry it copies, as it copies it, and what
  // watch tells the removal to compare.
  void Record(CCopied* copied, internal::CChangeWatch* watch) {
    copied_ = copied;
    watch_ = watch;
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
    dst_.AllowSearchOnly();
    err = dst_.Adopt(dstFd, &dstSt);
    if (err != 0) ThrowOpenFailure(dstTop_, err);
    dstTopSt_ = dstSt;
    copySubFiles_ = copySubFiles;
    if (copied_ != nullptr) {
      internal::CopyCheck check;
      watch_->Note(srcSt, src_.Fd(), &check);
      copied_->Note(srcSt, std::move(check));
    }
    if (move_) {
      dstTopPath_ = PosixDirOpenAt(dst_.Fd(), ".", O_PATH | O_DIRECTORY, 0);
      if (dstTopPath_ < 0) ThrowOpenFailure(dstTop_, errno);
    }
    if (flush_ && !move_) batch_.reset(new internal::CForceBatch());
    // Where syncfs is refused, a move forces each file and directory it
    // makes on its own.
    if (move_) forceEach_ = !internal::SyncFsAnswers();
    levels_.emplace_back();
    levels_.back().src = srcSt;
    if (madeTop) Prepare(levels_.back());
    Scan(levels_.back());
    for (;;) {
      // A cancellation held off in the last entry's steps acts between
      // entries: what is copied stays, as after a failure there (a move's
      // copies go again, MoveTree).
      TakeUpCancellation();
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
        for (const Item& item : level.others) {
          TakeUpCancellation();
          Place(item);
        }
      }
      Finish(level);
      if (levels_.size() == 1) break;
      Ascend();
    }
    if (move_ && !forceEach_ && PosixSyncFs(dst_.Fd()) != 0 && errno != EROFS) {
      // The copies outlive a stop of the machine before the tree takes its
      // name and their sources go: where syncfs is refused after all, every
      // file system is forced (each file and directory was not).
      if (!internal::SyncFsRefused(errno)) ThrowForceFailure("syncfs", dstTop_, errno);
      PosixSync();
    }
    if (batch_) batch_->Flush(srcTop_, dstTop_);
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
    // Of the destination directory, once looked at (-1 before): whether its
    // names can be neither renamed nor removed, whether its files are forced
    // by batch_.
    int namesFixed = -1;
    int batched = -1;
  };

  const char* Where() const { return move_ ? "CDir::TransferDir" : "CDir::DuplicateDir"; }
  int32_t Code() const { return move_ ? 11 : 10; }

  [[noreturn]] void ThrowOpenFailure(const stringEx& dir, int err) const {
    ThrowError<dirExp>(CErrMsg(Where(), "failed open dir").Field("dir", dir).SysError(err, nullptr, 0),
                       err, Code());
  }
  // The failure of call (syncfs, fsync) to force path to the device.
  [[noreturn]] void ThrowForceFailure(const char* call, const stringEx& path, int err) const {
    ThrowError<dirExp>(CErrMsg(Where(), "failed force the copy to the device")
                           .Field("path", path)
                           .Field("system call", call)
                           .SysError(err, nullptr, 0),
                       err, Code());
  }
  [[noreturn]] void ThrowMakeFailure(const stringEx& dir, int err) const {
    ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                           .Field("dir to create", dir)
                           .Field("is recursive", "false")
                           .SysError(err, internal::kMkdirPhrases),
                       err, 8);
  }

  // Sets the ACLs and mode of the new destination directory before anything
  // is put in it, and notes the mode it takes once filled. The current
  // source directory is the one it copies.
  void Prepare(Level& level) {
    const int fd = dst_.Fd();
    level.made = true;
    if (move_) {
      const int err = internal::KeepOwnerAndGroup(fd, level.src, &level.mode);
      if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    } else {
      // The source's bits under the umask, and its sticky bit, as cp keeps
      // it.
      level.mode = (level.src.st_mode & 0777 & ~umask_.Get(fd)) | (level.src.st_mode & S_ISVTX);
    }
    mode_t filling = level.mode | S_IRWXU;
    // Its ACLs too, none inherited here, set while it is still its owner's
    // alone (made 0700), before the mode that goes with them: where it can
    // hold none, the group bits are lowered to what the source's ACL gave
    // the group.
    const int err = CarryAclAndXattrs(src_.Fd(), fd, &filling);
    if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    level.mode = (level.mode & ~static_cast<mode_t>(S_IRWXG)) | (filling & S_IRWXG);
    if (PosixFchmod(fd, filling) != 0) {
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
    if (forceEach_) {
      const int err = internal::ForceHeldDir(fd);
      if (err != 0) ThrowForceFailure("fsync", dst_.Shown(dstTop_), err);
    }
  }

  [[noreturn]] void ThrowLookFailure(const char* name, int err) const {
    ThrowError<dirExp>(CErrMsg(Where(), "failed retrieve the entry status")
                           .Field("entry", src_.Shown(srcTop_, name))
                           .SysError(err, nullptr, 0),
                       err, Code());
  }

  // The status of name in the current source directory (a link not
  // followed) into st and the id of the mount it lies on into mount, at the
  // cost of one call where statx tells the mount. 0 or the errno of the
  // look; *mountErr: 0, or why no source could tell the mount.
  int LookMounted(const char* name, struct stat* st, uint64_t* mount, int* mountErr) {
    const int fd = src_.Fd();
    bool looked = false;
    if (mountIds_.StatxTellsMount()) {
      struct statx sx;
      if (PosixStatx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                     STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
        StatOfStatx(sx, st);
        if ((sx.stx_mask & STATX_MNT_ID) != 0) {
          *mount = sx.stx_mnt_id;
          *mountErr = 0;
          return 0;
        }
        looked = true;
      } else if (errno != ENOSYS && errno != EPERM && errno != EINVAL) {
        return errno;
      }
      // Refused (a container's profile, an old kernel), or no mount id
      // (kernels before 5.8): the status and the mount are asked elsewhere.
      mountIds_.NoteStatxSilent();
    }
    if (!looked && PosixFStatAt(fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *mountErr = mountIds_.IdOf(fd, name, st, mount);
    return 0;
  }

  // Reads the current source directory into level: its subdirectories and
  // its other entries, each with its status (links not followed). Only an
  // entry gone since the listing is left out; one that cannot be looked at
  // stops the copy.
  void Scan(Level& level) {
    names_.clear();
    const int err = src_.Read(names_);
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
    // A move asks of each entry whether it lies on the directory's mount.
    uint64_t dirMount = 0;
    const int dirMountErr = move_ ? mountIds_.IdOf(src_.Fd(), "", nullptr, &dirMount) : 0;
    for (DirName& n : names_) {
      Item item;
      const char* name = n.name.c_str();
      uint64_t mount = 0;
      int mountErr = 0;
      int lookErr;
      if (move_) {
        lookErr = LookMounted(name, &item.st, &mount, &mountErr);
        if (lookErr == 0 && mountErr == ENOENT) lookErr = ENOENT;
      } else {
        lookErr = PosixFStatAt(src_.Fd(), name, &item.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      }
      if (lookErr == ENOENT) continue;
      if (lookErr != 0) ThrowLookFailure(name, lookErr);
      if (move_) {
        if (mountErr == 0) mountErr = dirMountErr;
        if (mountErr != 0) ThrowMountUnknown(Where(), Code(), src_.Shown(srcTop_, name), mountErr);
        if (mount != dirMount) {
          // Something is mounted there: a move never copies it out and
          // empties it, as a rename refuses to move it.
          internal::ThrowTransferLinkFailure(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name),
                                             allow_, EBUSY);
        }
      }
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
    // Its owner's alone until Prepare gives it its ACLs and mode.
    if (PosixMkdirAt(fd, name, S_IRWXU) != 0) ThrowMakeFailure(dst_.Shown(dstTop_, name), errno);
    *made = true;
    const int err = dst_.Enter(name, nullptr, st);
    if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_, name), err);
    return true;
  }

  // Refuses to enter the destination's own top, which another user's
  // change of a directory on the way since it was checked put in the source.
  void RefuseDestination(const Item& item) const {
    if (SameNode(item.st, dstTopSt_)) {
      throw NestingFound(move_, srcTop_, dstTop_, overwrite_, copySubFiles_);
    }
  }

  // Only the directory, with its mode (a copy without its files).
  void MakeOnly(const Item& item) {
    const char* name = item.name.c_str();
    RefuseDestination(item);
    int err = src_.Enter(name, &item.st, nullptr);
    if (err == ENOENT) return;  // gone since the listing
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_, name), err);
    Level level;
    level.src = item.st;
    bool made;
    struct stat st;
    bool entered;
    try {
      entered = MakeDestination(item, &made, &st);
      if (entered && made) {
        Prepare(level);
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
    RefuseDestination(item);
    // The source first, still the directory that was read.
    int err = src_.Enter(name, &item.st, nullptr);
    if (err == ENOENT) return;  // gone since the listing
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_, name), err);
    if (copied_ != nullptr) {
      internal::CopyCheck check;
      watch_->Note(item.st, src_.Fd(), &check);
      copied_->Note(item.st, std::move(check));
    }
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
    if (made) Prepare(levels_.back());
    Scan(levels_.back());
  }

  void Ascend() {
    int err = src_.Leave();
    if (err != 0) ThrowOpenFailure(src_.Shown(srcTop_), err);
    err = dst_.Leave();
    if (err != 0) ThrowOpenFailure(dst_.Shown(dstTop_), err);
    levels_.pop_back();
  }

  // Copies or moves one entry that is no directory. A move copies too, also
  // where a rename of the entry would work (an overlay's lower layer shows
  // one device on both sides): no source entry leaves the source before the
  // whole copy is in place, so a move that fails or is killed never loses
  // one, and made again, moves all of them.
  void Place(const Item& item) {
    const mode_t type = item.st.st_mode & S_IFMT;
    if (move_) {
      if (type == S_IFREG) {
        MoveFile(item);
      } else if (type == S_IFLNK) {
        std::string target;
        internal::CopyCheck check;
        if (copied_ != nullptr) watch_->NoteAt(item.st, src_.Fd(), item.name.c_str(), &check);
        if (CopyLink(item, false, &target) && copied_ != nullptr) {
          copied_->Note(item.st, std::move(check), target);
        }
      } else {
        MakeNode(item);
      }
      return;
    }
    if (type == S_IFREG) {
      CopyFile(item);
    } else if (type == S_IFLNK) {
      CopyLink(item, overwrite_, nullptr);
    }
    // A FIFO, socket or device is left out of a copy.
  }

  // A symbolic link copied as a link: a new one with the same target (its
  // text to text, where not null). False where the link is gone since the
  // listing: nothing is made.
  bool CopyLink(const Item& item, bool replace, std::string* text) {
    const char* name = item.name.c_str();
    std::unique_ptr<char[]> target(new char[PATH_MAX]);
    const ssize_t n = PosixReadLinkAt(src_.Fd(), name, target.get(), PATH_MAX - 1);
    if (n < 0 && errno == ENOENT) return false;
    if (n < 0) ThrowFileFailure(item, nullptr, errno);
    target[static_cast<size_t>(n)] = '\0';
    if (text != nullptr) text->assign(target.get(), static_cast<size_t>(n));
    struct stat there;
    if (PosixFStatAt(dst_.Fd(), name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace) ThrowFileExists(item);
      if (S_ISDIR(there.st_mode)) ThrowFileFailure(item, nullptr, EISDIR);
      if (PosixUnlinkAt(dst_.Fd(), name, 0) != 0 && errno != ENOENT) {
        ThrowFileFailure(item, nullptr, errno);
      }
    }
    // Its owner kept; a move keeps its times too, as mv does.
    const int err =
        internal::MakeLinkLike(target.get(), dst_.Fd(), name, item.st, move_, src_.Fd(), name);
    if (err != 0) ThrowFileFailure(item, nullptr, err);
    return true;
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
  // for); its status, before anything is read, goes to st. Another's
  // exclusive lock stops a copy, not a move, as it stops no rename: the
  // move reads the file all the same and removes it only unchanged. A
  // descriptor; -1 where the file is gone since the listing (left out, as
  // the look leaves it out); or a throw.
  int OpenSource(const Item& item, struct stat* st) {
    const int in = src_.OpenAt(item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (in < 0 && errno == ENOENT) return -1;
    if (in < 0) ThrowFileFailure(item, nullptr, errno);
    if (PosixFstat(in, st) != 0 || !S_ISREG(st->st_mode) || !SameNode(*st, item.st)) {
      PosixClose(in);
      const char* name = item.name.c_str();
      throw internal::DuplicateNotRegular(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name));
    }
    if (TakeFlockNoWait(in, LOCK_SH | LOCK_NB) != 0 && (!move_ || errno != EWOULDBLOCK)) {
      const int err = errno;
      PosixClose(in);
      ThrowFileFailure(item, nullptr, err);
    }
    return in;
  }

  // The bytes of in to out; with flush forced to the device.
  void CopyBytes(const Item& item, int in, int out, const char* outName) {
    CopyContentOf(item, in, out, outName);
    if (flush_ && PosixFsync(out) != 0) ThrowFileFailure(item, nullptr, errno);
  }
  void CopyContentOf(const Item& item, int in, int out, const char* outName) {
    try {
      CSysFile from(in, src_.Shown(srcTop_, item.name.c_str()));
      CSysFile to(out, dst_.Shown(dstTop_, outName));
      internal::CopyContent(from, to);
    } catch (const dirExp&) {
      throw;
    } catch (const klExp& e) {
      ThrowFileFailure(item, &e, 0);
    }
  }

  // The current level, with what its destination directory is (names
  // fixed) looked at once.
  const Level& DestinationKnown() {
    Level& level = levels_.back();
    if (level.namesFixed < 0) level.namesFixed = internal::NamesFixedAt(dst_.Fd()) ? 1 : 0;
    return level;
  }

  // The batch that forces the files of the current destination directory,
  // or null where each is forced on its own (no flush, a move, FUSE).
  internal::CForceBatch* Batch() {
    if (!batch_) return nullptr;
    Level& level = levels_.back();
    if (level.batched < 0) level.batched = internal::CForceBatch::Takes(dst_.Fd()) ? 1 : 0;
    return level.batched == 1 ? batch_.get() : nullptr;
  }

  // DuplicateDir's copy of a regular file: a new file as internal::NewCopy
  // makes it (the source's permission bits under the umask, its ACL and
  // attributes), or (with overwrite) a copy that replaces an existing regular
  // file as internal::CCopyInDir::Replace replaces it (its owner, group,
  // mode, ACL and attributes kept); a link or another file at the name is
  // replaced, never written through.
  void CopyFile(const Item& item) {
    const char* name = item.name.c_str();
    struct stat st;
    const int in = OpenSource(item, &st);
    if (in < 0) return;
    FdCloser inCloser(in, true);
    const int fd = dst_.Fd();
    struct stat there;
    if (PosixFStatAt(fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!overwrite_ || SameNode(there, item.st)) ThrowFileExists(item);
      if (S_ISDIR(there.st_mode)) ThrowFileFailure(item, nullptr, EISDIR);
      if (S_ISREG(there.st_mode)) {
        ReplaceFile(item, in, there);
        return;
      }
      if (PosixUnlinkAt(fd, name, 0) != 0 && errno != ENOENT) {
        ThrowFileFailure(item, nullptr, errno);
      }
    }
    internal::NewCopy plan;
    int err = internal::PlanNewCopy(in, item.st, &plan);
    if (err != 0) ThrowFileFailure(item, nullptr, err);
    const int out =
        dst_.OpenAt(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, plan.create);
    if (out < 0) ThrowFileFailure(item, nullptr, errno);
    FdCloser outCloser(out, true);
    // What the failure removes: the file made here, never another put at
    // its name meanwhile.
    struct stat made;
    if (PosixFstat(out, &made) != 0) ThrowFileFailure(item, nullptr, errno);
    try {
      if (PosixFlock(out, LOCK_EX | LOCK_NB) != 0) ThrowFileFailure(item, nullptr, errno);
      CopyContentOf(item, in, out, name);
      err = internal::FinishNewCopy(in, out, plan, umask_, fd);
      if (err == 0 && flush_) {
        internal::CForceBatch* batch = Batch();
        err = batch != nullptr ? batch->Note(out, fd) : internal::ForceToDevice(out, false);
      }
      if (err != 0) ThrowFileFailure(item, nullptr, err);
      // Where a file system that writes back late (NFS) reports a failed write.
      if (outCloser.Close() != 0 && errno != EINTR) {
        ThrowFileFailure(item, nullptr, errno);
      }
    } catch (...) {
      internal::RemoveIfMade(fd, name, made);
      throw;
    }
  }

  // The existing regular file of item's name, of status there, replaced by
  // a copy of in.
  void ReplaceFile(const Item& item, int in, const struct stat& there) {
    const char* name = item.name.c_str();
    int err = 0;
    try {
      CSysFile from(in, src_.Shown(srcTop_, name));
      // Out of descriptors: nothing is changed yet, held ancestors make room.
      internal::CForceBatch* batch = Batch();
      const Level& level = DestinationKnown();
      do {
        internal::CCopyInDir copy(dst_.Fd(), internal::CCopyInDir::Borrow());
        copy.Knows(level.namesFixed == 1);
        err = copy.Replace(from, name, there, flush_, dst_.Shown(dstTop_, name), batch,
                           src_.Shown(srcTop_, name));
      } while ((err == EMFILE || err == ENFILE) && dst_.Shed());
      if (err == 0 && batch != nullptr && batch->Full()) batch->Flush(srcTop_, dstTop_);
    } catch (const dirExp&) {
      throw;
    } catch (const klExp& e) {
      ThrowFileFailure(item, &e, 0);
    }
    if (err == internal::CCopyInDir::kChanged) {
      internal::ThrowDestinationChanged(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name));
    }
    if (err != 0) ThrowFileFailure(item, nullptr, err);
  }

  // TransferDir's copy of a regular file, made
  // exclusively (never through a link) in the tree that MoveTree builds
  // under a temporary name, and given owner, mode and times: no real name
  // holds it before the whole tree is forced. A further name of a file
  // already copied becomes a link to the copy, or where the file system has
  // no links, a copy of its own.
  void MoveFile(const Item& item) {
    const char* name = item.name.c_str();
    if (item.st.st_nlink > 1 && LinkToCopy(item)) return;
    // What is read is what the copy is of, and what its source is removed as.
    struct stat st;
    const int in = OpenSource(item, &st);
    if (in < 0) return;
    FdCloser inCloser(in, true);
    internal::CopyCheck check;
    if (copied_ != nullptr) watch_->Note(st, in, &check);
    const int out =
        dst_.OpenAt(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (out < 0 && errno == EEXIST) {
      internal::ThrowTransferLinkFailure(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name),
                                         allow_, EEXIST);
    }
    if (out < 0) ThrowFileFailure(item, nullptr, errno);
    FdCloser outCloser(out, true);
    if (PosixFlock(out, LOCK_EX | LOCK_NB) != 0) ThrowFileFailure(item, nullptr, errno);
    CopyBytes(item, in, out, name);
    if (copied_ != nullptr) {
      // The removal compares a small file with the bytes copied, read back
      // before the copy is given its times, else with the copy.
      const std::string copy =
          check.needed && !watch_->Keep(out, st.st_size, &check) ? dst_.Relative(name) : "";
      copied_->Note(st, std::move(check), std::string(), copy);
    }
    int err = internal::CopyAttributes(in, out, st);
    if (err != 0) ThrowFileFailure(item, nullptr, err);
    if (forceEach_ && (err = internal::ForceToDevice(out, false)) != 0) {
      ThrowForceFailure("fsync", dst_.Shown(dstTop_, name), err);
    }
    if (item.st.st_nlink > 1) NoteCopy(item, out);
  }

  // TransferDir's copy of a FIFO, socket file or device, made as mv makes
  // it and never opened: a node of its type (and device number) given what
  // CopyAttributes gives a file: the owner and group of the source where the
  // caller may give them, its ACL and the extended attributes the system
  // lets such a node hold, its permission bits and its times. Where the
  // destination holds no ACLs, its group bits are what the source's ACL
  // gives the group, never more. A failure fails the move before anything of
  // the source goes, and takes the node away again.
  void MakeNode(const Item& item) {
    const char* name = item.name.c_str();
    const int fd = dst_.Fd();
    internal::CopyCheck check;
    if (copied_ != nullptr) watch_->NoteAt(item.st, src_.Fd(), name, &check);
    if (PosixMknodAt(fd, name, (item.st.st_mode & S_IFMT) | S_IRUSR | S_IWUSR, item.st.st_rdev) !=
        0) {
      if (errno == EEXIST) {
        internal::ThrowTransferLinkFailure(src_.Shown(srcTop_, name), dst_.Shown(dstTop_, name),
                                           allow_, EEXIST);
      }
      ThrowFileFailure(item, nullptr, errno);
    }
    struct stat made = {};
    const int err = GiveNodeLike(item, &made);
    if (err != 0) {
      struct stat now;
      if (made.st_ino != 0 && PosixFStatAt(fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameNode(now, made)) {
        PosixUnlinkAt(fd, name, 0);
      }
      // The source gone since the listing is left out.
      struct stat source;
      if (err == ENOENT && PosixFStatAt(src_.Fd(), name, &source, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT) {
        return;
      }
      ThrowFileFailure(item, nullptr, err);
    }
    if (copied_ != nullptr) copied_->Note(item.st, std::move(check));
  }

  // Gives the node MakeNode just made for item what it keeps, through a
  // descriptor of the node (O_PATH) checked to be the caller's of that type,
  // never to what another puts at the name meanwhile; its status goes to
  // made. 0 or the errno.
  int GiveNodeLike(const Item& item, struct stat* made) {
    const char* name = item.name.c_str();
    const struct stat& like = item.st;
    const int node = dst_.OpenAt(name, O_PATH | O_NOFOLLOW, 0);
    if (node < 0) return errno;
    FdCloser nodeCloser(node);
    if (PosixFStat(node, made) != 0) return errno;
    if ((made->st_mode & S_IFMT) != (like.st_mode & S_IFMT) || made->st_rdev != like.st_rdev ||
        made->st_uid != geteuid()) {
      *made = {};
      return ESTALE;
    }
    // Owner and group where the caller may give them, else the group
    // alone, else neither.
    if (PosixFChownAt(node, "", like.st_uid, like.st_gid, AT_EMPTY_PATH) != 0) {
      if (errno != EPERM && errno != EINVAL) return errno;
      if (PosixFChownAt(node, "", static_cast<uid_t>(-1), like.st_gid, AT_EMPTY_PATH) != 0 &&
          errno != EPERM && errno != EINVAL) {
        return errno;
      }
    }
    struct stat now;
    if (PosixFStat(node, &now) != 0) return errno;
    const int from = src_.OpenAt(name, O_PATH | O_NOFOLLOW, 0);
    if (from < 0) return errno;
    FdCloser fromCloser(from);
    struct stat source;
    if (PosixFStat(from, &source) != 0) return errno;
    if (!SameNode(source, like)) return ESTALE;
    mode_t mode = internal::KeptMode(like, now);
    // The ACL before the mode: the node is still its owner's alone (made
    // 0600), so no one the ACL keeps out is let in by the mode meanwhile.
    int err = CarryAclAndXattrs(from, node, &mode);
    if (err != 0) return err;
    err = internal::ChmodHeld(node, mode);
    if (err != 0) return err;
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    if (PosixUTimensAt(dst_.Fd(), name, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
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
  struct stat dstTopSt_;
  bool copySubFiles_ = true;
  std::vector<Level> levels_;
  std::vector<DirName> names_;
  CMountIds mountIds_;  // a move's: which mount each entry lies on
  std::map<std::pair<dev_t, ino_t>, CopyOf> copies_;
  CCopied* copied_ = nullptr;
  internal::CChangeWatch* watch_ = nullptr;  // with copied_
  internal::CUmask umask_;
  bool forceEach_ = false;  // a move's files and directories forced each on its own
  // A copy's files forced together (with flush); declared last, so that the
  // copies still waiting in it go before anything else does.
  std::unique_ptr<internal::CForceBatch> batch_;
};

// ---------------------------------------------------------------------------
// The top names of a copy or move
// ---------------------------------------------------------------------------

// A top name of a tree operation as the caller named it, taken the way the
// names inside a tree are: the directory that holds it is walked to one name
// at a time and held (internal::CPathWalk: a link on the way is followed only
// where it is the caller's or root's, so no one else can lead the operation
// elsewhere), and the name itself is looked at, made, opened, renamed and
// removed relative to that directory, never through a link, each open
// checked against what was looked at.
class CTopName {
 public:
  // path: as the caller gave it; where: the operation, code its failures.
  CTopName(const stringEx& path, const char* where, int32_t code) : where_(where), code_(code) {
    // Shown as its full path where one can be had; walked as every name is
    // (internal::GivenName), a relative one from the working directory
    // itself, at any depth.
    full_ = WithoutSlash(internal::ShownFullPath(path));
    const stringEx given = internal::GivenPath(path);
    const internal::GivenName split(given.c_str(), given.size());
    parent_ = stringEx(split.dir.data(), split.dir.size());
    name_ = stringEx(split.name.data(), split.name.size());
    from_ = split.From();
  }
  ~CTopName() {
    if (fd_ >= 0) PosixClose(fd_);
  }
  CTopName(const CTopName&) = delete;
  CTopName& operator=(const CTopName&) = delete;

  // Opens the directory that holds the name. 0 when it is held; ENOENT
  // with ParentMissing() true where part of it is missing (its deepest part
  // that exists is then held, for Within and MakeParent); else the errno of
  // the failure (EACCES for a link on the way another user could have put
  // there).
  int OpenParent() KL_NOTHROW {
    const int err = walk_.WalkFrom(from_, std::string(parent_.c_str(), parent_.size()));
    return err == 0 ? Hold() : err;
  }
  bool ParentMissing() const KL_NOTHROW { return !walk_.Missing().empty(); }
  // Makes the missing part of the directory that holds the name, as
  // CDir::MakeDir makes a path (mode 0777 under the umask), and opens it.
  // dirExp 8 as CDir::MakeDir, or the operation's failure to open it.
  void MakeParent() KL_THROWS(dirExp) {
    int err = walk_.MakeMissing();
    if (err != 0) {
      // The path of the directory that could not be made or opened.
      stringEx dir(parent_);
      for (size_t below = walk_.Missing().size() - walk_.Reached() - 1; below > 0; --below) {
        dir.erase(dir.rfind('/'));
      }
      ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                             .Field("dir to create", dir)
                             .Field("is recursive", "true")
                             .SysError(err, internal::kMkdirPhrases),
                         err, 8);
    }
    err = Hold();
    if (err != 0) ThrowOpenFailure(err);
  }
  // Removes again what MakeParent made, as far as it is empty.
  void RemoveMadeParent() KL_NOTHROW {
    if (fd_ >= 0) PosixClose(fd_);
    fd_ = -1;
    walk_.RemoveMade();
  }
  // Whether the place of the name (the directory that holds it, or the
  // deepest part of that which exists) lies in the directory dir or is dir;
  // its status goes to place. 0 or an errno.
  int Within(const struct stat& dir, bool* within, struct stat* place) const KL_NOTHROW {
    if (PosixFStat(walk_.Fd(), place) != 0) return errno;
    return internal::IsWithin(walk_.Fd(), dir, within);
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
  // looked at (expected), for reading; with searchOnly, where the caller
  // may not read it, for search alone (a destination is only written
  // into). A descriptor, or -1 with errno (ESTALE when the name holds
  // another one now).
  int OpenDir(const struct stat& expected, bool searchOnly = false) const {
    int fd = PosixDirOpenAt(fd_, Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, 0);
    if (fd < 0 && errno == EACCES && searchOnly) {
      fd = PosixDirOpenAt(fd_, Name(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    }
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
  // Holds the walked directory for the operation, for search alone (the
  // caller may lack read); 0 or an errno.
  int Hold() KL_NOTHROW {
    fd_ = PosixDirOpenAt(walk_.Fd(), ".", O_PATH | O_DIRECTORY, 0);
    return fd_ < 0 ? errno : 0;
  }

  const char* where_;
  const int32_t code_;
  stringEx full_;
  stringEx parent_;
  stringEx name_;
  int from_;  // where parent_ is walked from (WalkFrom)
  internal::CPathWalk walk_;
  int fd_ = -1;
};

dirExp TargetIsLink(const char* where, const stringEx& destination, int32_t code) {
  return dirExp(CErrMsg(where, "target dir is a symbolic link")
                    .Field("target dir", destination)
                    .Line(stringEx())
                    .Text(),
                code);
}

// A move whose removal left entries of the source, made or changed there
// during the move (up to kMaxNamed of them named in kept, each with why it
// stayed where that was no change): dirExp 11.
[[noreturn]] void ThrowKept(const stringEx& source, const stringEx& destination, size_t count,
                            const std::vector<CTreeRemoval::KeptEntry>& kept) {
  CErrMsg msg("CDir::TransferDir", "failed transfer dir");
  msg.Field("source dir", source)
      .Field("target dir", destination)
      .Field("kept in source",
             CErrMsg::Number(count) + " entries made or changed there during the move");
  for (const CTreeRemoval::KeptEntry& entry : kept) {
    msg.Field("kept", entry.path);
    if (!entry.why.empty()) msg.Field("because", entry.why);
  }
  if (count > kept.size()) msg.Field("kept", "...");
  throw dirExp(msg.Text(), 11);
}

// A copy's destination that names something else than a directory.
[[noreturn]] void ThrowNotDirectory(const stringEx& destination) {
  ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                         .Field("dir to create", destination)
                         .Field("is recursive", "true")
                         .SysError(EEXIST, internal::kMkdirPhrases),
                     EEXIST, 8);
}

// Moves the symbolic link from holds (of status st) to the free name to
// holds: a rename on one file system, else a new link with the same target,
// forced to the device with its directory, and the old one removed while it
// is still the link that was copied; a new link that cannot be forced is
// taken back.
void MoveLink(const CTopName& from, const struct stat& st, const CTopName& to,
              const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (RenameToFreeName(from.Fd(), from.Name(), to.Fd(), to.Name()) == 0) return;
  int err = errno;
  if (err == EEXIST) throw TargetExists(destination);
  if (err != EXDEV || !allowCopyAndDelete) {
    internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
  }
  std::string target;
  uid_t owner = 0;
  internal::CChangeWatch watch;
  internal::CopyCheck check;
  watch.NoteAt(st, from.Fd(), from.Name(), &check);
  err = from.ReadLink(st, &target, &owner);
  if (err != 0) internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
  err =
      internal::MakeLinkLike(target.c_str(), to.Fd(), to.Name(), st, true, from.Fd(), from.Name());
  if (err != 0) {
    if (err == EEXIST) throw TargetExists(destination);
    internal::ThrowDuplicateFailure(source, destination, nullptr, err);
  }
  struct stat made;
  err = to.Look(&made);
  const bool seen = err == 0;
  if (seen) err = internal::ForceHeldDir(to.Fd());
  if (err != 0) {
    struct stat now;
    if (seen && to.Look(&now) == 0 && SameNode(now, made)) PosixUnlinkAt(to.Fd(), to.Name(), 0);
    ThrowError<dirExp>(CErrMsg("CDir::TransferDir", "failed flush the target dir")
                           .Field("target dir", destination)
                           .SysError(err, nullptr, 0),
                       err, 11);
  }
  // The old link goes while it is the link copied, unchanged and with the
  // text copied (a link made anew may take its inode number); whatever
  // else holds the name stays, and is told.
  struct stat now;
  err = from.Look(&now);
  if (err == ENOENT) return;
  if (err == 0 && (!internal::UnchangedSince(internal::CopiedAs::Of(st), now) ||
                   !internal::LinkTextIs(from.Fd(), from.Name(), target) ||
                   !internal::AttrsAsCopiedAt(from.Fd(), from.Name(), now, check))) {
    ThrowKept(source, destination, 1, {CTreeRemoval::KeptEntry{source, stringEx()}});
  }
  if (err == 0 && PosixUnlinkAt(from.Fd(), from.Name(), 0) != 0) err = errno == ENOENT ? 0 : errno;
  if (err != 0) {
    ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file").Field("file", source), err,
                       internal::kUnlinkPhrases, 14);
  }
}

// The source of a copy: the directory its name holds, or what a symbolic
// link there leads to where the link is the caller's or root's (the rule
// the system applies to links in sticky directories), its text walked as a
// path the caller gives is; a link of another user's is copied as a link
// (link true, target its text, st its status).
struct CopySource {
  int fd = -1;  // the directory, open; -1 for a link copied as one
  bool link = false;
  std::string target;
  struct stat st;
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
    result.st = st;
    return result;
  }
  // Its text from the link's own directory, each link on the way followed
  // only where the caller or root made it.
  internal::CPathWalk walk;
  err = walk.WalkFrom(from.Fd(), result.target);
  if (err != 0) from.ThrowNoSource(source, err);
  result.fd = PosixDirOpenAt(walk.Fd(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (result.fd < 0) from.ThrowNoSource(source, errno);
  return result;
}

}  // namespace

namespace internal {

void RemoveDirAs(const stringEx& dir, bool removeSubFiles, bool removeSubDirs) KL_THROWS(dirExp) {
  const size_t slash = dir.rfind('/');
  if (IsDotName(dir.c_str() + (slash == stringEx::npos ? 0 : slash + 1))) {
    ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, EINVAL);
  }
  CTopName top(dir, "CDir::RemoveDir", 9);
  struct stat st;
  int err = top.OpenParent();
  if (err == 0) err = top.Look(&st);
  // Nothing there, or no directory on the way: nothing to remove.
  if (err == ENOENT || err == ENOTDIR) return;
  if (err != 0) ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, err);
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory is removed as the link, while the name still
    // holds it: what it points to is never entered.
    struct stat led;
    if (PosixFStatAt(top.Fd(), top.Name(), &led, 0) != 0 || !S_ISDIR(led.st_mode)) return;
    struct stat now;
    if (top.Look(&now) != 0 || !SameNode(now, st)) return;
    if (PosixUnlinkAt(top.Fd(), top.Name(), 0) == 0 || errno == ENOENT) return;
    ThrowRemoveFailure(dir, removeSubFiles, removeSubDirs, errno);
  }
  if (!S_ISDIR(st.st_mode)) return;
  CTreeRemoval(dir, removeSubFiles, removeSubDirs).Run(top.Fd(), top.Name(), &st);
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
  TakeUpCancellation();
}

namespace {

// CDir::DuplicateDir but the take-up of a cancellation held off in its last
// steps.
void Duplicate(const stringEx& source, const stringEx& destination, bool overwrite, bool recursive,
               bool copySubFiles, bool flush) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::DuplicateDir", 10, source);
  internal::RequireSysPath("CDir::DuplicateDir", 10, destination);
  if (source.empty()) throw NoSourceDir("CDir::DuplicateDir", source, 10);
  CTopName from(source, "CDir::DuplicateDir", 10);
  const int parentErr = from.OpenParent();
  if (parentErr != 0) from.ThrowNoSource(source, parentErr);
  const CopySource src = OpenCopySource(from, source);
  FdCloser srcCloser(src.fd);
  if (destination.empty()) throw dirExp(CErrMsg("CDir::Open", "nothing to open").OneLine(), 2);
  CTopName to(destination, "CDir::DuplicateDir", 10);
  int err = to.OpenParent();
  if (err != 0 && (err != ENOENT || !to.ParentMissing())) to.ThrowOpenFailure(err);
  // What may refuse the copy is looked at before anything is made: what the
  // destination name holds (a link, or with overwrite false a directory),
  // and where it lies (inside the source, by any path).
  const bool parentHeld = err == 0;
  struct stat there;
  bool exists = false;
  if (parentHeld) {
    err = to.Look(&there);
    if (err == 0) {
      exists = true;
      if (S_ISLNK(there.st_mode)) throw TargetIsLink("CDir::DuplicateDir", destination, 10);
      if (!S_ISDIR(there.st_mode)) ThrowNotDirectory(destination);
      if (!overwrite) return;
      if (src.link) throw internal::DuplicateDestExists(source, destination);
    } else if (err != ENOENT) {
      to.ThrowOpenFailure(err);
    }
  }
  struct stat srcSt;
  if (!src.link && PosixFStat(src.fd, &srcSt) != 0) from.ThrowOpenFailure(errno);
  if (recursive && !src.link) {
    bool within = exists && SameNode(there, srcSt);
    struct stat place;
    if (!within && (err = to.Within(srcSt, &within, &place)) != 0) to.ThrowOpenFailure(err);
    if (within) throw NestingFound(false, source, destination, overwrite, copySubFiles);
  }
  if (!parentHeld) to.MakeParent();
  // What the destination name holds: a directory is copied into (with
  // overwrite), a free name is made a directory, a link is refused.
  int dstFd = -1;
  bool made = false;
  try {
    for (int tries = 0; dstFd < 0; ++tries) {
      struct stat st;
      err = to.Look(&st);
      if (err == 0) {
        if (S_ISLNK(st.st_mode)) throw TargetIsLink("CDir::DuplicateDir", destination, 10);
        if (!S_ISDIR(st.st_mode)) ThrowNotDirectory(destination);
        if (!overwrite) return;
        if (src.link) throw internal::DuplicateDestExists(source, destination);
        dstFd = to.OpenDir(st, true);
      } else if (err != ENOENT) {
        to.ThrowOpenFailure(err);
      } else if (src.link) {
        err = internal::MakeLinkLike(src.target.c_str(), to.Fd(), to.Name(), src.st, false,
                                     from.Fd(), from.Name());
        if (err == 0) return;
        if (err != EEXIST) internal::ThrowDuplicateFailure(source, destination, nullptr, err);
        errno = err;
      } else {
        // Made as a subdirectory of the copy is: its owner's alone until it
        // is given its ACLs and mode.
        dstFd = to.MakeDir(S_IRWXU);
        made = dstFd >= 0;
      }
      // A name that changed between the look and the act is looked at again.
      if (dstFd < 0 && ((errno != EEXIST && errno != ENOENT && errno != ESTALE && errno != ELOOP &&
                         errno != ENOTDIR) ||
                        tries == 2)) {
        to.ThrowOpenFailure(errno);
      }
    }
  } catch (...) {
    to.RemoveMadeParent();
    throw;
  }
  FdCloser dstCloser(dstFd);
  CTreeCopy(from.Full(), to.Full(), overwrite, flush, false, false)
      .Run(srcCloser.Release(), dstCloser.Release(), made, recursive, copySubFiles);
}

}  // namespace

void CDir::DuplicateDir(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) KL_THROWS(dirExp) {
  Duplicate(source, destination, overwrite, recursive, copySubFiles, flush);
  TakeUpCancellation();
}

namespace {

// The path of name in the directory that holds to's name, for messages.
stringEx Beside(const CTopName& to, const stringEx& name) {
  stringEx path(to.Full());
  path.erase(path.rfind('/') + 1);
  path.append(name);
  return path;
}

// Moves the directory from holds (of status st) to the free name to holds:
// one rename on one file system; where the rename says EXDEV (another file
// system, or an overlay's directory of its lower layer) and
// allowCopyAndDelete, a copy of every entry built under a temporary name
// beside the destination and forced to the device, then renamed to the
// destination name and that rename forced too, and only then the source
// removed. Until then nothing of the source is changed: no cut of the power,
// kill or failure leaves part of the tree under the destination name or
// takes anything from the source, and what a failure leaves under the
// temporary name ("kl" + hexadecimal + ".tmp") is only copies, which it
// takes away again (a kill or a cut leaves them), so that the move can be
// made again from the whole source. The removal takes only the entries
// copied, as they were copied (CCopied): what another process put into the
// tree or changed in it meanwhile stays under the source name, and the move
// then fails naming it (dirExp 11), the destination whole. mountUnknown,
// where not 0, is why nothing could tell whether something is mounted on
// the source: the tree then moves only by the rename, which refuses a mount
// point.
KL_CATCHES_FORCED_UNWIND void MoveTree(const CTopName& from, const struct stat& st,
                                       const CTopName& to, const stringEx& source,
                                       const stringEx& destination, bool allowCopyAndDelete,
                                       int mountUnknown) KL_THROWS(dirExp) {
  // On one file system the whole tree moves with one rename; only another
  // file system is a reason to copy.
  if (RenameToFreeName(from.Fd(), from.Name(), to.Fd(), to.Name()) == 0) return;
  int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) throw TargetExists(destination);
  if (err != EXDEV || !allowCopyAndDelete) {
    internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
  }
  // A rename refuses a mount point; a copy would empty it.
  if (mountUnknown != 0) ThrowMountUnknown("CDir::TransferDir", 11, source, mountUnknown);
  const int srcFd = from.OpenDir(st);
  if (srcFd < 0) throw NoSourceDir("CDir::TransferDir", source, 11);
  FdCloser srcCloser(srcFd);
  stringEx temp;
  const int dstFd = internal::MakeTempDirAt(to.Fd(), S_IRWXU, &temp);
  if (dstFd < 0) to.ThrowOpenFailure(-dstFd);
  FdCloser dstCloser(dstFd);
  struct stat made;
  if (PosixFStat(dstFd, &made) != 0) {
    err = errno;
    PosixUnlinkAt(to.Fd(), temp.c_str(), AT_REMOVEDIR);
    to.ThrowOpenFailure(err);
  }
  bool named = false;
  CCopied copied;
  internal::CChangeWatch watch;
  try {
    CTreeCopy copy(from.Full(), to.Full(), false, false, true, allowCopyAndDelete);
    copy.Record(&copied, &watch);
    copy.Run(srcCloser.Release(), dstCloser.Release(), true, true, true);
    // Forced whole by now: the copy takes its name.
    if (RenameToFreeName(to.Fd(), temp.c_str(), to.Fd(), to.Name()) != 0) {
      err = errno;
      if (err == EEXIST || err == ENOTEMPTY) throw TargetExists(destination);
      internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, err);
    }
    named = true;
    err = internal::ForceHeldDir(to.Fd());
    if (err != 0) {
      ThrowError<dirExp>(CErrMsg("CDir::TransferDir", "failed flush the target dir")
                             .Field("target dir", destination)
                             .SysError(err, nullptr, 0),
                         err, 11);
    }
  } catch (abi::__forced_unwind&) {
    // Cancelled while copying: as after a failure, the copy goes again, whole
    // (the removal's own cancellation points held off).
    const CNoCancelGuard noCancel;
    try {
      CTreeRemoval(named ? to.Full() : Beside(to, temp), true, true)
          .Run(to.Fd(), named ? to.Name() : temp.c_str(), &made);
    } catch (const dirExp&) {
    }
    throw;
  } catch (const dirExp& e) {
    // The source is whole: the copy made of it goes again.
    const stringEx part = named ? to.Full() : Beside(to, temp);
    try {
      const CNoCancelGuard noCancel;
      CTreeRemoval(part, true, true).Run(to.Fd(), named ? to.Name() : temp.c_str(), &made);
    } catch (const dirExp&) {
      throw dirExp(CErrMsg("CDir::TransferDir", "failed transfer dir")
                       .Field("part copied to", named ? destination : part)
                       .Inner(e)
                       .Text(),
                   11);
    }
    throw;
  }
  // The source tree goes once all of it is in place, while its name still
  // holds the directory that was copied, and only as far as it was copied:
  // what another process put in or changed meanwhile stays, and is told.
  copied.Seal();
  CCopyFinder copies(to.Fd(), to.Name());
  CTreeRemoval removal(from.Full(), true, true, &copied, &copies);
  removal.Run(from.Fd(), from.Name(), &st);
  if (removal.KeptCount() == 0) return;
  ThrowKept(source, destination, removal.KeptCount(), removal.Kept());
}

// TransferDir below its wrapping of failures.
void Transfer(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (source.empty()) throw NoSourceDir("CDir::TransferDir", source, 11);
  CTopName from(source, "CDir::TransferDir", 11);
  struct stat st;
  int lookErr = from.OpenParent();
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
  int err = to.OpenParent();
  if (err != 0 && (err != ENOENT || !to.ParentMissing())) to.ThrowOpenFailure(err);
  // What may refuse the move is looked at before anything is made: a
  // destination that exists, one inside the source by any path, and a mount
  // point (a rename refuses it, a copy would empty the file system mounted
  // there). Whether the destination is on another file system is the
  // rename's to tell: devices differ where it works (an overlay's link from
  // its lower layer, a btrfs subvolume).
  const bool parentHeld = err == 0;
  if (parentHeld) {
    struct stat there;
    err = to.Look(&there);
    if (err == 0) throw TargetExists(destination);
    if (err != ENOENT) to.ThrowOpenFailure(err);
  }
  // A link moves as itself, so only a tree can hold its destination.
  bool within = false;
  struct stat place;
  err = to.Within(led, &within, &place);
  if (err != 0) to.ThrowOpenFailure(err);
  if (within && !S_ISLNK(st.st_mode)) throw NestingFound(true, source, destination, false, true);
  // Where nothing tells, only a rename may move the tree.
  int mountUnknown = 0;
  if (!S_ISLNK(st.st_mode)) {
    const MountAnswer mounted = EntryMountPlace(from.Fd(), from.Name(), &st);
    if (mounted.place == MountPlace::kOtherMount) {
      internal::ThrowTransferLinkFailure(source, destination, allowCopyAndDelete, EBUSY);
    }
    if (mounted.place == MountPlace::kUnknown) {
      if (mounted.err == ENOENT) from.ThrowNoSource(source, ENOENT);
      mountUnknown = mounted.err;
    }
  }
  if (!parentHeld) to.MakeParent();
  try {
    if (S_ISLNK(st.st_mode)) {
      // A link moves as the link, as mv moves it.
      MoveLink(from, st, to, source, destination, allowCopyAndDelete);
    } else {
      MoveTree(from, st, to, source, destination, allowCopyAndDelete, mountUnknown);
    }
  } catch (...) {
    to.RemoveMadeParent();
    throw;
  }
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
  TakeUpCancellation();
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
