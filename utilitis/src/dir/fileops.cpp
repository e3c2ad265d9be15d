// File operations: removal, moving and copying of single files.
#include "dir/internal/fileops.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "dir/dir.h"
#include "dir/freerename.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/heldname.h"
#include "dir/internal/heldops.h"
#include "dir/internal/moved.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/internal/takeup.h"
#include "dir/internal/tempname.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

const ErrPhrase kLinkPhrases[] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {ENOENT, "source file does not exist"},
    {EEXIST, "the target has been exist"},
    {EXDEV, "the source and destination are on different file systems"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ENOSPC, "the directory to contain the link cannot be extended"},
    {EROFS, "the requested link requires writing in a directory on a read-only file system"},
    {EMLINK, "the number of links to the source file would exceed"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "pathname is too long"},
};

// Room of one copy step.
constexpr size_t kCopyBlock = 0x40000;

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Whether a held name's way could not be taken because part of it is
// missing or no directory (nothing there), not for another reason.
bool NothingOnTheWay(int err) { return err == ENOENT || err == ENOTDIR; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes a descriptor at the end of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) PosixClose(fd);
  }
};

// A descriptor under a sharing lock taken here, closed at the end of the
// scope with its lock ended (whatever copies children forked meanwhile hold).
struct LockedFdCloser {
  int fd;
  ~LockedFdCloser() {
    if (fd >= 0) CloseEndingShareLock(fd);
  }
};

// Whether st, the status of what a name holds, is the regular file held at
// held, of status was when it was looked at: that inode, or one that took
// another identity since while held shows it too, as the copy of an
// overlay's lower-layer file that an open for writing (or a rename) makes in
// the upper layer (a hard-linked one gets another inode, and another device
// where the layers lie on two file systems). Another file put at the name
// meanwhile is never that: the descriptor held names the file that was
// looked at, whatever the name holds.
bool IsHeldStatus(const struct stat& st, int held, const struct stat& was) KL_NOTHROW {
  if (!S_ISREG(st.st_mode)) return false;
  if (SameFile(st, was)) return true;
  struct stat copied;
  return PosixFStat(held, &copied) == 0 && SameFile(copied, st);
}

// Whether the file open at fd is the file held at held, of status st when
// it was opened (IsHeldStatus).
bool IsHeldFile(int fd, int held, const struct stat& st) KL_NOTHROW {
  struct stat now;
  return PosixFStat(fd, &now) == 0 && IsHeldStatus(now, held, st);
}

// Not an errno: the name held another file than the one looked at.
constexpr int kNameChanged = -1;

// Whether err, from a rename that exchanges two names, says the file system
// (FUSE, NFS: EINVAL), the kernel (ENOSYS) or a container profile (EPERM)
// does not take the flag; EPERM may be the rename's own too, which the plain
// rename then repeats.
bool ExchangeRefused(int err) {
  return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EPERM;
}

// Gives the copy named temp in the directory held at dirFd, open at copy,
// the name name while name holds the file held at old (of status oldSt as
// looked at): the two names exchanged, and what came out looked at (the
// file held: it has the name temp now and *exchanged is set; another file,
// which took the name meanwhile: the names exchanged back). Where the
// exchange is refused (ExchangeRefused), name is looked at just before a
// plain rename over it, the nearest check there is. outSt is the status of
// what came out; placed, the copy's status taken at once once it has the
// name (the rename changed it), to tell a change by name made since. 0,
// kNameChanged (the copy is at temp again, the name holds what it held), or
// the errno of the failed rename (EPERM, EACCES: the caller may not rename
// here).
int TakeName(int dirFd, const char* temp, const char* name, int old, const struct stat& oldSt,
             int copy, bool* exchanged, struct stat* outSt, struct stat* placed) KL_NOTHROW {
  *exchanged = false;
  if (PosixRenameAt(dirFd, temp, dirFd, name, RENAME_EXCHANGE) == 0) {
    if (PosixFStat(copy, placed) != 0) {
      const int err = errno;
      PosixRenameAt(dirFd, temp, dirFd, name, RENAME_EXCHANGE);
      return err;
    }
    if (PosixFStatAt(dirFd, temp, outSt, AT_SYMLINK_NOFOLLOW) == 0 &&
        IsHeldStatus(*outSt, old, oldSt)) {
      *exchanged = true;
      return 0;
    }
    // Another file saved at the name meanwhile: it keeps the name.
    if (PosixRenameAt(dirFd, temp, dirFd, name, RENAME_EXCHANGE) != 0) return errno;
    return kNameChanged;
  }
  const int refused = errno;
  if (refused == ENOENT) return kNameChanged;  // the name is gone
  if (!ExchangeRefused(refused)) return refused;
  if (PosixFStatAt(dirFd, name, outSt, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kNameChanged : errno;
  }
  if (!IsHeldStatus(*outSt, old, oldSt)) return kNameChanged;
  if (PosixRenameAt(dirFd, temp, dirFd, name, 0) != 0) return errno;
  return PosixFStat(copy, placed) == 0 ? 0 : errno;
}

// Removes the file that an exchange of names (TakeName) put under the name
// temp of the directory held at dirFd, of status st as it came out, while
// the name holds it: 0 or the errno of the removal (the file then stays).
int RemoveExchanged(int dirFd, const char* temp, const struct stat& st) KL_NOTHROW {
  struct stat now;
  if (PosixFStatAt(dirFd, temp, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) return 0;
  return PosixUnlinkAt(dirFd, temp, 0) == 0 || errno == ENOENT ? 0 : errno;
}

// What a copy that replaces a file opens to as it takes the file's name
// (OpenBeforeExchange), and what it carries then.
struct OpenedAs {
  ReplacedAttrs fresh;               // the file replaced, where it changed since it was read
  const ReplacedAttrs* as = nullptr;  // the file replaced as the copy opens: was or fresh
  ReplacedAttrs mine;                 // the copy once opened
};

// Just before the copy open at copy takes the place of the file held at old
// (was: what that file carried when the copy was given it): the file is
// looked at once more (its change time still that of was: nothing of it
// changed) and the copy opened as it opens now (OpenReplacement: its mode,
// owner, ACL and attributes), so that the name never holds a file that
// shuts out a reader the file replaced let in. What the copy carries then
// goes to opened->mine, to tell a change by name made once it has the name.
// 0 or the errno of the failure (the copy is then left closed to all but
// its owner).
int OpenBeforeExchange(int old, const ReplacedAttrs& was, int copy, OpenedAs* opened) KL_NOTHROW {
  struct stat st;
  if (PosixFStat(old, &st) != 0) return errno;
  opened->as = &was;
  if (st.st_ctim.tv_sec != was.st.st_ctim.tv_sec || st.st_ctim.tv_nsec != was.st.st_ctim.tv_nsec) {
    const int err = LookAtReplaced(old, &opened->fresh, &st);
    if (err != 0) return err;
    opened->as = &opened->fresh;
  }
  const int err = OpenReplacement(was, *opened->as, copy);
  return err != 0 ? err : LookAtReplaced(copy, &opened->mine);
}

// Once the copy open at copy has taken the place of the file held at old
// (TakeName; placed its status then), opened as OpenBeforeExchange tells:
// where the owner changed the file replaced since that look, the copy is
// given what it carries now (ChangeReplacement: what the owner narrowed
// holds), unless the copy was changed by name since it took the name (its
// change time moved, or it no longer carries what it carried once opened),
// even to what it had: that change is its owner's last word. Nothing is
// forced here. 0 or the errno of the failure (the copy is then left closed
// to all but its owner).
int OpenToLatest(int old, const OpenedAs& opened, int copy, const struct stat& placed) KL_NOTHROW {
  ReplacedAttrs now;
  int err = LookAtReplaced(old, &now);
  if (err != 0) return err;
  if (SameReplacedAttrs(*opened.as, now)) return 0;
  ReplacedAttrs current;
  err = LookAtReplaced(copy, &current);
  if (err != 0) return err;
  if (current.st.st_ctim.tv_sec != placed.st_ctim.tv_sec ||
      current.st.st_ctim.tv_nsec != placed.st_ctim.tv_nsec ||
      !SameReplacedAttrs(opened.mine, current)) {
    return 0;
  }
  return ChangeReplacement(*opened.as, now, copy);
}

// Adds to msg where the source, shown as source, was left: under the name
// aside beside it, another file having taken its name meanwhile.
void KeptAside(CErrMsg& msg, const stringEx& source, const std::string& aside) {
  stringEx path = internal::DirPartAsIs(source);
  path.append(aside.c_str(), aside.size());
  msg.Field("kept as", path);
}

// CDir::RemoveFile's failure to remove the file shown; dirExp 14.
[[noreturn]] void ThrowUnlinkFailure(const stringEx& shown, int err) {
  ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file").Field("file", shown), err,
                     internal::kUnlinkPhrases, 14);
}

// Removes the source of a finished move while its name still holds moved
// (device and inode), the file that was copied, unchanged since its copy
// was made (internal::CopiedAs: its change time among its times; a link
// with the text target; where the time may not tell, what check notes and
// a regular file's bytes, compared with those of its copy, open at copy),
// and for a regular file while no other process has it open for writing
// (internal::CCopiedFile, which removes it). Anything else stays: dirExp 16
// wraps the failure (ESTALE: the name holds another file now; the source
// changed after its copy was made; another process has it open for
// writing, or whether one has could not be told).
void RemoveMovedSource(const internal::CHeldName& from, const struct stat& moved,
                       const std::string& target, const internal::CopyCheck& check, int copy,
                       const stringEx& source) KL_THROWS(dirExp) {
  try {
    struct stat now;
    int err = PosixFStatAt(from.Fd(), from.Name(), &now, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (err == ENOENT) return;  // gone meanwhile
    if (err == 0 && !SameFile(now, moved)) err = ESTALE;
    const internal::CopiedAs was = internal::CopiedAs::Of(moved);
    bool changed = err == 0 && !internal::UnchangedSince(was, now);
    if (err == 0 && !changed && S_ISLNK(moved.st_mode)) {
      changed = !internal::LinkTextIs(from.Fd(), from.Name(), target) ||
                !internal::AttrsAsCopiedAt(from.Fd(), from.Name(), now, check);
    }
    if (err == 0 && !changed && S_ISREG(moved.st_mode)) {
      internal::CLeaseOwner owner;
      internal::CCopiedFile file(from.Fd(), from.Name(), internal::CopiedAs::Of(now),
                                 internal::OnOverlay(from.Fd()));
      file.Compare(check, copy);
      switch (file.Remove(owner)) {
        case internal::CCopiedFile::kRemovable:
        case internal::CCopiedFile::kRemoved:
        case internal::CCopiedFile::kGone:
          return;
        case internal::CCopiedFile::kChanged:
          changed = true;
          break;
        case internal::CCopiedFile::kOpenForWriting: {
          CErrMsg msg("CDir::TransferFile", "the source is open for writing by another process");
          msg.Field("file", source);
          if (!file.Aside().empty()) KeptAside(msg, source, file.Aside());
          throw dirExp(msg.Line(stringEx()).Text(), 16);
        }
        case internal::CCopiedFile::kCouldNotTell: {
          CErrMsg msg("CDir::TransferFile",
                      "could not tell whether another process has the source open for writing");
          msg.Field("file", source);
          if (!file.Aside().empty()) KeptAside(msg, source, file.Aside());
          ThrowError<dirExp>(msg.SysError(file.Error(), nullptr, 0), file.Error(), 16);
        }
        case internal::CCopiedFile::kFailed:
          err = file.Error();
          break;
      }
    }
    if (changed) {
      throw dirExp(CErrMsg("CDir::TransferFile", "the source changed after its copy was made")
                       .Field("file", source)
                       .Line(stringEx())
                       .Text(),
                   16);
    }
    if (err == 0 && !S_ISREG(moved.st_mode) && PosixUnlinkAt(from.Fd(), from.Name(), 0) != 0) {
      err = errno;
    }
    if (err != 0 && err != ENOENT) ThrowUnlinkFailure(source, err);  // ENOENT: gone meanwhile
  } catch (const dirExp& e) {
    throw dirExp(CErrMsg("CDir::TransferFile", "error remove (unlink) the source").Inner(e).Text(),
                 16);
  }
}

// "<where> - <what>, dest already exists" with the two paths.
dirExp DestExists(const char* where, const char* what, const stringEx& source,
                  const stringEx& destination, int32_t code) {
  return dirExp(CErrMsg(where, what)
                    .Label("  source file       = ", source)
                    .Label("  destination file  = ", destination)
                    .Text(),
                code);
}

[[noreturn]] void ThrowCopyFailure(const stringEx& source, const stringEx& destination,
                                   const klExp* inner, int err) {
  CErrMsg msg("CDir::DuplicateFile", "error copy file");
  msg.Label("  source file       = ", source).Label("  destination file  = ", destination);
  if (inner != nullptr) {
    msg.Inner(*inner);
    err = errno;
  } else {
    msg.SysError(err, nullptr, 0);
  }
  ThrowError<dirExp>(msg, err, 15);
}

// DuplicateDir's failure to force what it copied from source to
// destination to the device, call naming the system call that failed.
[[noreturn]] void ThrowForceFailure(const stringEx& source, const stringEx& destination,
                                    const char* call, int err) {
  ThrowError<dirExp>(CErrMsg("CDir::DuplicateDir", "failed force the copy to the device")
                         .Field("source", source)
                         .Field("destination", destination)
                         .Field("system call", call)
                         .SysError(err, nullptr, 0),
                     err, 10);
}

[[noreturn]] void ThrowLinkFailure(const stringEx& source, const stringEx& destination,
                                   bool allowCopyAndDelete, int err) {
  ThrowError<dirExp>(CErrMsg("CDir::TransferFile", "error link file to the target path")
                         .Field("from", source)
                         .Field("to", destination)
                         .Field("error code", err)
                         .Field("allow copy & delete", BoolText(allowCopyAndDelete))
                         .Field("error description",
                                CErrMsg::Describe(err, kLinkPhrases,
                                                  sizeof(kLinkPhrases) / sizeof(kLinkPhrases[0]))),
                     err, 16);
}

// Copies in to out from where each stands, up to count bytes (to the end of in
// when count is -1); false when in ended first. A cancellation of the thread,
// held off in the reads and writes, acts between blocks.
bool CopyRun(CSysFile& in, CSysFile& out, char* block, int64_t count) KL_THROWS(sysfileExp) {
  while (count != 0) {
    TakeUpCancellation();
    const uint64_t want = count < 0 || static_cast<uint64_t>(count) > kCopyBlock
                              ? kCopyBlock
                              : static_cast<uint64_t>(count);
    const uint64_t n = in.Read(block, want);
    if (n == 0) return count < 0;
    WriteWhole(out, block, n);
    if (count > 0) count -= static_cast<int64_t>(n);
  }
  return true;
}

// lseek of the open file; -1 with errno on failure.
off_t Seek(const CSysFile& file, off_t offset, int whence) KL_NOTHROW {
  return PosixLseek(static_cast<int>(file.GetDescriptor()), offset, whence);
}

[[noreturn]] void ThrowSeekFailure(const CSysFile& file, int err) KL_THROWS(sysfileExp) {
  ThrowError<sysfileExp>(
      CErrMsg("CSysFile::Seek", "failed seek the file").Field("file path", file.GetFilePath()), err,
      13);
}

dirExp NotRegularSource(const stringEx& source, const stringEx& destination) {
  return DestExists("CDir::DuplicateFile", "error copy file, the source is not a regular file",
                    source, destination, 15);
}

}  // namespace

namespace internal {

void CopyContent(CSysFile& in, CSysFile& out) KL_THROWS(sysfileExp) {
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  struct stat st;
  if (PosixFStat(static_cast<int>(in.GetDescriptor()), &st) != 0 || st.st_size <= 0) {
    CopyRun(in, out, block.get(), -1);  // a size that says nothing: read to the end
    return;
  }
  if (static_cast<int64_t>(st.st_blocks) * 512 >= st.st_size) {
    // Blocks for every byte: no hole to look for (one that blocks of the file
    // system's own hide is copied as the zeros it reads).
    CopyRun(in, out, block.get(), -1);
    return;
  }
  off_t at = 0;
  for (;;) {
    const off_t data = Seek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from at on
      if (errno != EINVAL && errno != EOPNOTSUPP) ThrowSeekFailure(in, errno);
      // No holes to be found here: the rest is copied as it reads.
      if (Seek(in, at, SEEK_SET) < 0) ThrowSeekFailure(in, errno);
      if (Seek(out, at, SEEK_SET) < 0) ThrowSeekFailure(out, errno);
      CopyRun(in, out, block.get(), -1);
      return;
    }
    const off_t hole = Seek(in, data, SEEK_HOLE);
    if (hole < 0) ThrowSeekFailure(in, errno);
    if (Seek(in, data, SEEK_SET) < 0) ThrowSeekFailure(in, errno);
    if (Seek(out, data, SEEK_SET) < 0) ThrowSeekFailure(out, errno);
    if (!CopyRun(in, out, block.get(), hole - data)) return;  // in ended early: so does out
    at = hole;
  }
  // A hole at the end is not written: out is given the length of in.
  const off_t end = Seek(in, 0, SEEK_END);
  if (end < 0) ThrowSeekFailure(in, errno);
  if (end > at && PosixFtruncate(static_cast<int>(out.GetDescriptor()), end) != 0) {
    ThrowError<sysfileExp>(CErrMsg("CSysFile::ResizeToCurrentPos", "failed resize the file")
                               .Field("file path", out.GetFilePath()),
                           errno, 23);
  }
}

int KeepOwnerAndGroup(int out, const struct stat& st, mode_t* mode, struct stat* kept) KL_NOTHROW {
  // Owner and group where the caller may set them, else the group alone
  // (a user may give a file a group it belongs to), else neither.
  if (PosixFchown(out, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return errno;
    if (PosixFchown(out, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM &&
        errno != EINVAL) {
      return errno;
    }
  }
  struct stat now;
  if (PosixFStat(out, &now) != 0) return errno;
  *mode = KeptMode(st, now);
  if (kept != nullptr) *kept = now;
  return 0;
}

mode_t KeptMode(const struct stat& st, const struct stat& now) KL_NOTHROW {
  mode_t mode = st.st_mode & 07777;
  const bool groupKept = now.st_gid == st.st_gid;
  if (now.st_uid != st.st_uid || !groupKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (!groupKept) mode &= ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
  return mode;
}

int CopyAttributes(int in, int out, const struct stat& st) KL_NOTHROW {
  mode_t mode;
  struct stat kept;
  int err = KeepOwnerAndGroup(out, st, &mode, &kept);
  if (err != 0) return err;
  // The ACL before the mode: out is still its owner's alone, so nobody the
  // ACL keeps out has the mode's group bits (its mask) meanwhile.
  err = CarryAclAndXattrs(in, st, out, kept, &mode);
  if (err != 0) return err;
  if (PosixFchmod(out, mode) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (PosixFutimens(out, times) != 0) return errno;
  return 0;
}

int PlanNewCopy(int in, const struct stat& st, NewCopy* plan) KL_NOTHROW {
  CarriedAttrs attrs;
  const int err = LookAtAttrs(in, &attrs);
  if (err != 0) return err;
  *plan = NewCopy();
  plan->carry = attrs.accessAcl || attrs.others;
  plan->mode = st.st_mode & 0777;
  if (plan->carry) {
    // Open to its owner alone: the mode before its ACL would open it to
    // others meanwhile.
    plan->create = S_IRUSR | S_IWUSR;
  } else {
    // Where it inherits an ACL, the group bits become its mask, which the
    // users and groups the ACL names have too: never more than the others'.
    const mode_t beyondOthers = plan->mode & S_IRWXG & ~((plan->mode & S_IRWXO) << 3);
    plan->create = plan->mode & ~beyondOthers;
  }
  return 0;
}

int FinishNewCopy(int in, int out, const NewCopy& plan, CUmask& umask, int dirFd) KL_NOTHROW {
  if (!plan.carry) {
    // What it inherited, whenever its directory's default ACL was set: a
    // look that fails takes the way that would take it away.
    bool inherited;
    const int err = HoldsAccessAcl(out, &inherited);
    if (err == 0 && !inherited) {
      // The system took the umask from the bits it was made with; only the
      // bits it was made without need the umask learned.
      if ((plan.mode & ~plan.create) == 0) return 0;
      return PosixFchmod(out, plan.mode & ~umask.Get(dirFd)) == 0 ? 0 : errno;
    }
    if (PosixFchmod(out, S_IRUSR | S_IWUSR) != 0) return errno;
  }
  // An ACL of its own, or none where it inherited one: the umask, which the
  // system applies to a file that inherits none, is taken here.
  mode_t mode = plan.mode & ~umask.Get(dirFd);
  const int err = CarryAclAndXattrs(in, out, &mode);
  if (err != 0) return err;
  return PosixFchmod(out, mode) == 0 ? 0 : errno;
}

bool NamesFixedAt(int dirFd) KL_NOTHROW {
  struct statx sx;
  const __u64 fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (PosixStatx(dirFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & fixed) == fixed) {
    return (sx.stx_attributes & fixed) != 0;
  }
  // statx refused (a container's profile, an old kernel) or silent on these
  // attributes: the inode flags, read through the directory opened itself
  // (dirFd may be O_PATH). A file system without them fixes no names.
  const int fd = PosixDirOpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (fd < 0) return false;
  int flags = 0;
  const bool known = PosixInodeFlags(fd, &flags) == 0;
  PosixClose(fd);
  return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

CCopyInDir::CCopyInDir(const stringEx& dir) KL_NOTHROW {
  const char* path = dir.empty() ? "." : dir.c_str();
  while ((dirFd_ = PosixOpen(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
  }
  if (dirFd_ < 0) dirFd_ = -errno;
}

CCopyInDir::CCopyInDir(int dirFd) KL_NOTHROW {
  dirFd_ = PosixDirOpenAt(dirFd, ".", O_PATH | O_DIRECTORY, 0);
  if (dirFd_ < 0) dirFd_ = -errno;
}

CCopyInDir::CCopyInDir(int dirFd, Borrow) KL_NOTHROW : dirFd_(dirFd), ownDir_(false) {}

CCopyInDir::~CCopyInDir() {
  if (dirFd_ >= 0 && !placed_) Discard();
  if (out_ >= 0) CloseEndingShareLock(out_);
  if (dirFd_ >= 0 && ownDir_) PosixClose(dirFd_);
}

int CCopyInDir::Discard() KL_NOTHROW {
  int err = 0;
  if (!temp_.empty() && Holds(temp_.c_str()) && PosixUnlinkAt(dirFd_, temp_.c_str(), 0) != 0 &&
      errno != ENOENT) {
    // Left where it cannot be removed: no copy of the data stays with it.
    err = errno;
    if (out_ >= 0) PosixFtruncate(out_, 0);
  }
  temp_.clear();
  if (out_ >= 0) CloseEndingShareLock(out_);
  out_ = -1;
  return err;
}

bool CCopyInDir::Holds(const char* name) const KL_NOTHROW {
  struct stat st;
  return PosixFStatAt(dirFd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, made_) &&
         (st.st_mode & S_IFMT) == (made_.st_mode & S_IFMT);
}

void CCopyInDir::Copy(CSysFile& in, const struct stat& st, bool keep, bool flush,
                      const stringEx& source, const stringEx& destination, const char* at)
    KL_THROWS(dirExp, sysfileExp) {
  // A copy under a temporary name could neither take its name nor go again.
  if (at == nullptr && NamesFixed()) ThrowCopyFailure(source, destination, nullptr, EPERM);
  // Made 0600 where it takes an ACL or a mode of its own: no one else opens
  // the copy before its attributes are set.
  const int inFd = static_cast<int>(in.GetDescriptor());
  NewCopy plan;
  if (!keep) {
    const int err = PlanNewCopy(inFd, st, &plan);
    if (err != 0) ThrowCopyFailure(source, destination, nullptr, err);
  }
  const int permission = keep ? 0600 : static_cast<int>(plan.create);
  int fd;
  if (at != nullptr) {
    fd = PosixDirOpenAt(dirFd_, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                        static_cast<mode_t>(permission));
    if (fd < 0) ThrowCopyFailure(source, destination, nullptr, errno);
    temp_ = at;
    out_ = fd;
    if (PosixFStat(fd, &made_) != 0) ThrowCopyFailure(source, destination, nullptr, errno);
    SetShareMode(fd, FILE_SHARE_EXCLUSIVE, destination.c_str(), false);
  } else {
    fd = MakeTempFileAt(dirFd_, permission, &temp_);
  }
  if (fd < 0) {
    temp_.clear();
    ThrowError<dirExp>(CErrMsg("CDir::GenTempFileName", "error generate unique temp file name")
                           .Field("base dir", DirPartAsIs(destination))
                           .SysError(-fd, nullptr, 0),
                       -fd, 6);
  }
  CSysFile out(fd, temp_);
  out_ = fd;  // kept open: Sync may force the file system through it
  if (PosixFStat(fd, &made_) != 0) ThrowCopyFailure(source, destination, nullptr, errno);
  CopyContent(in, out);
  CUmask umask;
  int err = keep ? CopyAttributes(inFd, fd, st) : FinishNewCopy(inFd, fd, plan, umask, dirFd_);
  if (err == 0 && flush) {
    while (PosixFsync(fd) != 0 && (err = errno) == EINTR) err = 0;
  }
  // A cancellation held off in the flush acts before the copy is named; it
  // goes as after a failure.
  TakeUpCancellation();
  if (err != 0) ThrowCopyFailure(source, destination, nullptr, err);
  if (at != nullptr) placed_ = true;
}

int CCopyInDir::Replace(CSysFile& in, const char* name, const struct stat& there, bool flush,
                        const stringEx& shown, CForceBatch* batch, const stringEx& source)
    KL_THROWS(dirExp, sysfileExp) {
  if (Error() != 0) return Error();
  // Held for reading where the caller may (its lock, its ACL), else as a
  // path alone: the descriptor names the file looked at from here on.
  LockedFdCloser old{
      PosixDirOpenAt(dirFd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0)};
  const bool readable = old.fd >= 0;
  if (!readable) old.fd = PosixDirOpenAt(dirFd_, name, O_PATH | O_NOFOLLOW, 0);
  struct stat st;
  if (old.fd < 0 || PosixFStat(old.fd, &st) != 0) return errno;
  if (!SameFile(st, there) || !S_ISREG(st.st_mode)) return kChanged;
  if (readable) SetShareMode(old.fd, FILE_SHARE_EXCLUSIVE, shown.c_str(), false);
  // A copy beside could neither take the file's place nor go again where no
  // name of the directory can be renamed or removed.
  if (!NamesFixed()) {
    const int err = ReplaceBeside(in, name, st, old.fd, flush, shown, batch, source);
    if (err != kInPlace) return err;
  }
  return ReplaceInPlace(in, name, old.fd, st, flush, shown, batch);
}

bool CCopyInDir::NamesFixed() KL_NOTHROW {
  if (namesFixed_ < 0) namesFixed_ = NamesFixedAt(dirFd_) ? 1 : 0;
  return namesFixed_ == 1;
}

int CCopyInDir::ReplaceBeside(CSysFile& in, const char* name, const struct stat& old, int oldFd,
                              bool flush, const stringEx& shown, CForceBatch* batch,
                              const stringEx& source) KL_THROWS(dirExp, sysfileExp) {
  const int fd = MakeTempFileAt(dirFd_, 0600, &temp_);
  if (fd < 0) {
    temp_.clear();
    return -fd == EACCES || -fd == EPERM ? kInPlace : -fd;
  }
  out_ = fd;
  if (PosixFStat(fd, &made_) != 0) return errno;
  // Owner, group and attributes on the empty file (where the caller may not
  // give them all, nothing is copied in vain), and none of the directory's
  // default ACL, which the copy may have inherited whenever it was set: the
  // copy stays its owner's alone (0600) while its bytes go in, so that no
  // one the owner shuts out meanwhile reads them, and is opened as the old
  // file opens just before it takes the old file's place. What the old file
  // carried is kept to see what changed meanwhile.
  ReplacedAttrs was;
  int err = LookAtReplaced(oldFd, &was, &old);
  const bool chown = made_.st_uid != was.st.st_uid || made_.st_gid != was.st.st_gid;
  if (err == 0 && chown && PosixFchown(fd, was.st.st_uid, was.st.st_gid) != 0) {
    err = errno == EPERM || errno == EINVAL ? EOPNOTSUPP : errno;
  }
  if (err == 0) {
    // A look that fails takes the way that would take one away.
    bool inherited;
    if (HoldsAccessAcl(fd, &inherited) != 0) inherited = true;
    err = CarryToReplacement(was, fd, inherited);
  }
  // What the copy carries must be readable to tell a change of it.
  ReplacedAttrs mine;
  if (err == 0) err = LookAtReplaced(fd, &mine, chown ? nullptr : &made_);
  if (err == EOPNOTSUPP) {
    err = Discard();
    return err != 0 ? err : kInPlace;
  }
  if (err != 0) return err;
  CSysFile out(fd, shown);
  CopyContent(in, out);
  if (batch != nullptr) {
    const off_t size = Seek(out, 0, SEEK_CUR);
    batch->Add(dirFd_, temp_, name, made_, fd, size < 0 ? 0 : size, was, source, shown);
    placed_ = true;  // the batch's now
    return 0;
  }
  // With flush, the old file goes only once its replacement is whole on the
  // device. A cancellation held off in the flush acts before the copy takes
  // the name: it goes, the old file stays.
  err = flush ? ForceToDevice(fd, false) : 0;
  TakeUpCancellation();
  if (err != 0) return err;
  if (!Holds(temp_.c_str())) return kChanged;
  OpenedAs opened;
  err = OpenBeforeExchange(oldFd, was, fd, &opened);
  if (err != 0) return err;
  bool exchanged;
  struct stat outSt;
  struct stat placed;
  err = TakeName(dirFd_, temp_.c_str(), name, oldFd, old, fd, &exchanged, &outSt, &placed);
  if (err == kNameChanged) {
    err = Discard();
    return err != 0 ? err : kChanged;
  }
  if (err == EPERM || err == EACCES) {
    err = Discard();
    if (err != 0) return err;
    if (PosixLseek(static_cast<int>(in.GetDescriptor()), 0, SEEK_SET) != 0) return errno;
    return kInPlace;
  }
  if (err != 0) return err;
  placed_ = true;
  err = OpenToLatest(oldFd, opened, fd, placed);
  if (err != 0) {
    // Where the names were exchanged, the old file takes its name back and
    // the copy goes.
    if (exchanged && PosixRenameAt(dirFd_, temp_.c_str(), dirFd_, name, RENAME_EXCHANGE) == 0) {
      placed_ = false;
      Discard();
    }
    return err;
  }
  // The old file, now under the temporary name, goes: with flush once the
  // copy's name is forced.
  if (flush) err = Sync();
  if (err == 0 && exchanged) err = RemoveExchanged(dirFd_, temp_.c_str(), outSt);
  return err;
}

int CCopyInDir::ReplaceInPlace(CSysFile& in, const char* name, int old, const struct stat& oldSt,
                               bool flush, const stringEx& shown, CForceBatch* batch)
    KL_THROWS(sysfileExp) {
  FdCloser out{PosixDirOpenAt(dirFd_, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0)};
  if (out.fd < 0) return errno;
  if (!IsHeldFile(out.fd, old, oldSt)) return kChanged;
  CSysFile to(out.fd, shown);
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  CopyRun(in, to, block.get(), -1);
  const off_t length = Seek(to, 0, SEEK_CUR);
  if (length < 0) return errno;
  if (PosixFtruncate(out.fd, length) != 0) return errno;
  if (flush) {
    const int err = batch != nullptr ? batch->Note(out.fd, -1) : ForceToDevice(out.fd, false);
    if (err != 0) return err;
  }
  // Where a file system that writes back late (NFS) reports a failed write.
  const int fd = out.fd;
  out.fd = -1;
  return PosixClose(fd) != 0 && errno != EINTR ? errno : 0;
}

void CCopyInDir::CopyFrom(const stringEx& src, bool keep, bool flush, const stringEx& source,
                          const stringEx& destination) KL_THROWS(dirExp) {
  try {
    if (Error() != 0) ThrowCopyFailure(source, destination, nullptr, Error());
    CSysFile in;
    struct stat st;
    OpenSource(in, src, source, destination, &st);
    Copy(in, st, keep, flush, source, destination);
  } catch (const dirExp& e) {
    if (e.code == 15) throw;
    ThrowCopyFailure(source, destination, &e, 0);
  } catch (const klExp& e) {
    ThrowCopyFailure(source, destination, &e, 0);
  }
}

int CCopyInDir::Link(const char* from, const struct stat& st) KL_NOTHROW {
  if (NamesFixed()) return EPERM;  // the link could neither take its name nor go again
  made_ = st;
  const int err = LinkTempAt(from, dirFd_, &temp_);
  if (err != 0) temp_.clear();
  return err;
}

int CCopyInDir::Symlink(const char* target, const struct stat& st, int fromDir,
                        const char* fromName) KL_NOTHROW {
  int err = SymlinkTempAt(target, dirFd_, &temp_);
  // made_ stays zeroed where the name lost the link meanwhile: Place then
  // finds it changed.
  if (err == 0) err = GiveLinkLike(dirFd_, temp_.c_str(), st, true, &made_, fromDir, fromName);
  if (err != 0) temp_.clear();
  return err;
}

int CCopyInDir::Place(const stringEx& name, bool replace) KL_NOTHROW {
  if (!Holds(temp_.c_str())) return kChanged;
  const char* tmp = temp_.c_str();
  const int rc = replace ? PosixRenameAt(dirFd_, tmp, dirFd_, name.c_str(), 0)
                         : RenameToFreeName(dirFd_, tmp, dirFd_, name.c_str());
  if (rc != 0) return errno;
  placed_ = true;
  return Holds(name.c_str()) ? 0 : kChanged;
}

int CCopyInDir::Sync() KL_NOTHROW {
  const int err = ForceToDevice(dirFd_, true);
  // Held for search alone (O_PATH): forced as such a directory is.
  return err == EBADF ? ForceHeldDir(dirFd_, out_) : err;
}

int ForceToDevice(int fd, bool dir) KL_NOTHROW {
  int err = 0;
  while (PosixFsync(fd) != 0) {
    err = errno;
    if (err != EINTR) break;
    err = 0;
  }
  // A file system that cannot force a directory has nothing more to force.
  return dir && (err == EINVAL || err == ENOTSUP || err == EROFS) ? 0 : err;
}

bool SyncFsAnswers() KL_NOTHROW {
  // A call on no descriptor forces nothing: EBADF where the call is there.
  return PosixSyncFs(-1) == 0 || errno == EBADF;
}

bool SyncFsRefused(int err) KL_NOTHROW {
  return err == ENOSYS || err == EPERM || err == EINVAL || err == EOPNOTSUPP;
}

bool CForceBatch::Takes(int dirFd) KL_NOTHROW {
  struct statfs fs;
  return PosixDirFStatFs(dirFd, &fs) == 0 && fs.f_type != FUSE_SUPER_MAGIC;
}

void RemoveIfMade(int dirFd, const char* name, const struct stat& made) KL_NOTHROW {
  struct stat st;
  if (PosixFStatAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, made) &&
      (st.st_mode & S_IFMT) == (made.st_mode & S_IFMT)) {
    PosixUnlinkAt(dirFd, name, 0);
  }
}

CForceBatch::CForceBatch() KL_NOTHROW : eachFile_(!SyncFsAnswers()) {}

CForceBatch::~CForceBatch() {
  for (size_t i = renamed_; i < waiting_.size(); ++i) {
    const Waiting& w = waiting_[i];
    RemoveIfMade(dirs_[w.dir], w.temp.c_str(), w.made);
  }
  Clear();
}

void CForceBatch::Clear() KL_NOTHROW {
  for (const FileSystem& fs : fs_) PosixClose(fs.fd);
  for (const int dir : dirs_) PosixClose(dir);
  fs_.clear();
  dirs_.clear();
  dirIds_.clear();
  waiting_.clear();
  renamed_ = 0;
  bytes_ = 0;
}

int CForceBatch::NoteFs(dev_t dev, int fd) KL_NOTHROW {
  for (const FileSystem& fs : fs_) {
    if (fs.dev == dev) return 0;
  }
  const int held = PosixDupCloexec(fd);
  if (held < 0) return errno;
  try {
    fs_.push_back(FileSystem{dev, held});
  } catch (const std::bad_alloc&) {
    PosixClose(held);
    return ENOMEM;
  }
  return 0;
}

int CForceBatch::Note(int fd, int dirFd) KL_NOTHROW {
  if (eachFile_) {
    const int err = ForceToDevice(fd, false);
    return err != 0 || dirFd < 0 ? err : ForceHeldDir(dirFd, fd);
  }
  struct stat st;
  if (PosixFStat(fd, &st) != 0) return errno;
  return NoteFs(st.st_dev, fd);
}

bool CForceBatch::Full() const KL_NOTHROW {
  return waiting_.size() >= kMaxCopies || bytes_ >= kMaxBytes || dirs_.size() >= kMaxDirs;
}

void CForceBatch::Add(int dirFd, const stringEx& temp, const char* name, const struct stat& made,
                      int fd, off_t size, const ReplacedAttrs& was, const stringEx& source,
                      const stringEx& destination) KL_THROWS(dirExp) {
  struct stat dirSt;
  if (PosixFStat(dirFd, &dirSt) != 0) ThrowCopyFailure(source, destination, nullptr, errno);
  const std::pair<dev_t, ino_t> id(dirSt.st_dev, dirSt.st_ino);
  if (dirIds_.empty() || dirIds_.back() != id) {
    int held = PosixDirOpenAt(dirFd, ".", O_PATH | O_DIRECTORY, 0);
    if (held < 0 && (errno == EMFILE || errno == ENFILE) && !dirs_.empty()) {
      Flush(source, destination);  // its descriptors make room
      held = PosixDirOpenAt(dirFd, ".", O_PATH | O_DIRECTORY, 0);
    }
    if (held < 0) ThrowCopyFailure(source, destination, nullptr, errno);
    dirs_.push_back(held);
    dirIds_.push_back(id);
  }
  // Where each file is forced on its own, the copy's data is forced now,
  // while it is open.
  const int err = eachFile_ ? ForceToDevice(fd, false) : NoteFs(made.st_dev, fd);
  if (err != 0 && eachFile_) ThrowForceFailure(source, destination, "fsync", err);
  if (err != 0) ThrowCopyFailure(source, destination, nullptr, err);
  waiting_.push_back(
      Waiting{dirs_.size() - 1, temp, stringEx(name), made, was, source, destination, false, {}});
  bytes_ += size;
}

void CForceBatch::Flush(const stringEx& source, const stringEx& destination) KL_THROWS(dirExp) {
  // The data of every copy and of every file noted, then the renames.
  if (!eachFile_) SyncAll(source, destination);
  try {
    for (; renamed_ < waiting_.size(); ++renamed_) Place(waiting_[renamed_]);
  } catch (const dirExp&) {
    // The copies put in place before keep their names; the files they
    // replaced go as below, where the names can be forced (else they stay,
    // under their temporary names).
    try {
      SyncAll(source, destination);
      RemoveReplaced(renamed_);
    } catch (const dirExp&) {
    }
    throw;
  }
  if (!waiting_.empty() || eachFile_) SyncAll(source, destination);
  RemoveReplaced(waiting_.size());
  Clear();
}

void CForceBatch::RemoveReplaced(size_t placed) KL_THROWS(dirExp) {
  for (size_t i = 0; i < placed; ++i) {
    const Waiting& w = waiting_[i];
    const int err = w.exchanged ? RemoveExchanged(dirs_[w.dir], w.temp.c_str(), w.out) : 0;
    if (err != 0) ThrowCopyFailure(w.source, w.destination, nullptr, err);
  }
}

void CForceBatch::Place(Waiting& w) KL_THROWS(dirExp) {
  const int dir = dirs_[w.dir];
  const char* name = w.name.c_str();
  const char* temp = w.temp.c_str();
  // The copy, held while it takes the name, and the file it replaces, held
  // to be looked at again: each open for reading where the caller may (the
  // attributes are then read through it), else the copy for writing and
  // the old file as a path alone.
  FdCloser copy{PosixDirOpenAt(dir, temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0)};
  if (copy.fd < 0 && errno == EACCES) {
    copy.fd = PosixDirOpenAt(dir, temp, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  }
  struct stat st;
  int err = copy.fd >= 0 && PosixFStat(copy.fd, &st) == 0 ? 0 : errno;
  if (err == 0 && (!SameFile(st, w.made) || !S_ISREG(st.st_mode))) {
    err = EEXIST;  // another file at the temporary name: never put in place
  }
  FdCloser old{-1};
  if (err == 0) {
    old.fd = PosixDirOpenAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (old.fd < 0) old.fd = PosixDirOpenAt(dir, name, O_PATH | O_NOFOLLOW, 0);
    if (old.fd < 0) err = errno == ENOENT ? kNameChanged : errno;
  }
  // Another file saved at the name since it was looked at stays there.
  if (err == 0 && PosixFStat(old.fd, &st) != 0) err = errno;
  if (err == 0 && !SameFile(st, w.was.st)) err = kNameChanged;
  // Opened as the file it replaces opens, just before it takes its name.
  OpenedAs opened;
  if (err == 0) err = OpenBeforeExchange(old.fd, w.was, copy.fd, &opened);
  bool exchanged = false;
  struct stat placed;
  if (err == 0) {
    err = TakeName(dir, temp, name, old.fd, w.was.st, copy.fd, &exchanged, &w.out, &placed);
  }
  if (err == kNameChanged) ThrowDestinationChanged(w.source, w.destination);
  if (err == 0) err = OpenToLatest(old.fd, opened, copy.fd, placed);
  // Where that fails, the old file takes its name back; the copy, back
  // under the temporary name, goes with the batch.
  if (err != 0 && exchanged) PosixRenameAt(dir, temp, dir, name, RENAME_EXCHANGE);
  if (err != 0) ThrowCopyFailure(w.source, w.destination, nullptr, err);
  w.exchanged = exchanged;
}

void CForceBatch::SyncAll(const stringEx& source, const stringEx& destination) KL_THROWS(dirExp) {
  for (const FileSystem& fs : fs_) {
    if (eachFile_) break;
    if (PosixSyncFs(fs.fd) == 0 || errno == EROFS) continue;
    const int err = errno;
    if (!SyncFsRefused(err)) ThrowForceFailure(source, destination, "syncfs", err);
    // Refused by this file system or the system after all: every file
    // system forced at once, and from here on each file and directory on
    // its own.
    PosixSync();
    eachFile_ = true;
  }
  if (!eachFile_) return;
  for (size_t i = 0; i < dirs_.size(); ++i) {
    const int err = ForceHeldDir(dirs_[i]);
    if (err != 0) {
      // Shown by a copy made there.
      for (const Waiting& w : waiting_) {
        if (w.dir == i) ThrowForceFailure(w.source, DirPartAsIs(w.destination), "fsync", err);
      }
      ThrowForceFailure(source, destination, "fsync", err);
    }
  }
}

FilePath FilePath::Typed(const stringEx& path) { return FilePath{CDir::__UnifyPath(path), path}; }

FilePath FilePath::AsIs(const stringEx& path) { return FilePath{path, path}; }

FilePath FilePath::Given(const stringEx& path) KL_THROWS(dirExp) {
  return FilePath{GivenPath(path), ShownFullPath(path)};
}

void OpenSource(CSysFile& file, const stringEx& src, const stringEx& source,
                const stringEx& destination, struct stat* st) KL_THROWS(dirExp, sysfileExp) {
  // A FIFO would keep the open waiting for a writer, a device may never end:
  // refused before it is opened, and once more as opened.
  if (StatAsIs(src, true, st) && !S_ISREG(st->st_mode)) throw NotRegularSource(source, destination);
  if (!OpenRegular(file, AT_FDCWD, src, src, st)) throw NotRegularSource(source, destination);
}

bool OpenRegular(CSysFile& file, int dirFd, const stringEx& name, const stringEx& path,
                 struct stat* st, bool write) KL_THROWS(sysfileExp) {
  const int access = write ? FILE_ACCESS_WRITE : FILE_ACCESS_READ;
  const int creation = write ? FILE_CREATE : FILE_OPEN_EXISTING;
  const int share = write ? FILE_SHARE_EXCLUSIVE : FILE_SHARE_SHARED;
  if (dirFd == AT_FDCWD) {
    file.OpenAsGiven(name, access, creation, share, 0666, FILE_OPTION_NONBLOCK);
  } else {
    file.OpenAt(dirFd, name, path, access, creation, share, 0666,
                FILE_OPTION_NONBLOCK | FILE_OPTION_NOFOLLOW);
  }
  file.__EndLockWithClose();  // held for the call alone
  const int fd = static_cast<int>(file.GetDescriptor());
  if (PosixFStat(fd, st) != 0) {
    const int err = errno;
    file.Close();
    ThrowError<sysfileExp>(
        CErrMsg("CSysFile::Open", "failed retrieve the file status").Field("file path", path), err,
        SYSFILE_ERR_OPEN);
  }
  if (!S_ISREG(st->st_mode)) {
    file.Close();
    return false;
  }
  const int flags = PosixGetFileFlags(fd);
  if (flags == -1 || PosixSetFileFlags(fd, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    file.Close();
    ThrowError<sysfileExp>(CErrMsg("CSysFile::Open", "failed make the file wait for its reads")
                               .Field("file path", path),
                           err, SYSFILE_ERR_OPEN);
  }
  return true;
}

const ErrPhrase kUnlinkPhrases[9] = {
    {EPERM, "permission denied"},
    {EACCES, "permission denied"},
    {EBUSY, "file is in use"},
    {ETXTBSY, "file is in use"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {EINVAL, "the value of the attribute argument is invalid"},
    {EROFS, "the named file resides on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "pathname is too long"},
};

namespace {

// RemoveFileAs, holding cancellation off on the way.
void RemoveFileHeld(const FilePath& path) KL_THROWS(dirExp) {
  const CHeldName file(path.sys);
  struct stat st;
  const int err = file.Look(&st, true);
  // Nothing there, or no directory on the way: nothing to remove. A way
  // that could not be taken is no proof of that.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
  if (err != 0) ThrowUnlinkFailure(path.shown, err);
  if (S_ISDIR(st.st_mode)) return;
  if (PosixUnlinkAt(file.Fd(), file.Name(), 0) == 0 || errno == ENOENT) return;  // or gone
  ThrowUnlinkFailure(path.shown, errno);
}

}  // namespace

void RemoveFileAs(const FilePath& path) KL_THROWS(dirExp) {
  TakingUp([&] { RemoveFileHeld(path); });
}

void WithOwnerAccess(int dirFd, const stringEx& dir, const std::function<void()>& retry)
    KL_THROWS(dirExp) {
  struct stat st;
  if (PosixFStat(dirFd, &st) != 0) {
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("CDir::GetAttributes", "failed getting path attributes")
                           .Field("path", dir)
                           .SysError(err, nullptr, 0),
                       err, 4);
  }
  const mode_t saved = st.st_mode & 07777;
  const mode_t widened = saved | S_IRWXU;
  if (widened == saved) {
    retry();
    return;
  }
  int err = ChmodHeld(dirFd, widened);
  if (err != 0) ThrowSetAttributesFailure(dir, err);
  try {
    retry();
  } catch (...) {
    ChmodHeld(dirFd, saved);
    throw;
  }
  err = ChmodHeld(dirFd, saved);
  if (err == 0) return;
  ChmodHeld(dirFd, saved);
  ThrowSetAttributesFailure(dir, err);
}

KL_CATCHES_FORCED_UNWIND void ForceRemoveFileAs(const FilePath& path, bool ignoreError)
    KL_THROWS(dirExp) {
  try {
    std::exception_ptr first;
    try {
      RemoveFileAs(path);
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      first = std::current_exception();
    }
    // The retry opens up the directory that holds the name, as it was held.
    const CHeldName file(path.sys);
    if (NothingOnTheWay(file.Error())) return;
    if (file.Error() != 0) std::rethrow_exception(first);
    WithOwnerAccess(file.Fd(), DirPartAsIs(path.shown), [&] { RemoveFileAs(path); });
  } catch (abi::__forced_unwind&) {
    throw;  // a cancellation is no error to ignore
  } catch (...) {
    if (!ignoreError) throw;
  }
}

namespace {

dirExp CopyToTargetFailure(const dirExp& inner) {
  return dirExp(CErrMsg("CDir::TransferFile", "error copy file to the target").Inner(inner).Text(),
                16);
}

// A failure to open path (in system form) for a copy from source to
// destination, as CDir::DuplicateFile shows it: dirExp 15 wrapping the
// failure of the open.
[[noreturn]] void ThrowCopyOpenFailure(const stringEx& path, int err, const stringEx& source,
                                       const stringEx& destination) KL_THROWS(dirExp) {
  try {
    ThrowOpenFileFailure(path.c_str(), err);
  } catch (const sysfileExp& e) {
    errno = err;
    ThrowCopyFailure(source, destination, &e, 0);
  }
}

// Opens the regular file that from (path, in system form) names for a copy,
// never through a link, as OpenRegular does: a FIFO (or device) there is
// refused without waiting for it, a file is read under a shared lock. Its
// status goes to st. For a move, another's exclusive lock does not refuse
// the file, as it refuses no rename: the move removes it only unchanged.
// A descriptor, closed with CloseEndingShareLock; or dirExp 15 as
// CDir::DuplicateFile.
int OpenHeldSource(const CHeldName& from, const stringEx& path, const stringEx& source,
                   const stringEx& destination, struct stat* st,
                   bool move = false) KL_THROWS(dirExp) {
  if (from.Error() != 0) ThrowCopyOpenFailure(path, from.Error(), source, destination);
  const int fd =
      PosixDirOpenAt(from.Fd(), from.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) ThrowCopyOpenFailure(path, errno, source, destination);
  int err = PosixFStat(fd, st) == 0 ? 0 : errno;
  if (err == 0 && !S_ISREG(st->st_mode)) {
    PosixClose(fd);
    throw NotRegularSource(source, destination);
  }
  try {
    const bool moveGoesOn =
        move && (PosixFlock(fd, LOCK_SH | LOCK_NB) == 0 || errno == EWOULDBLOCK);
    if (err == 0 && !moveGoesOn) SetShareMode(fd, FILE_SHARE_SHARED, path.c_str(), false);
  } catch (const klExp& e) {
    PosixClose(fd);
    ThrowCopyFailure(source, destination, &e, 0);
  }
  const int flags = err == 0 ? PosixGetFileFlags(fd) : -1;
  if (err == 0 && (flags == -1 || PosixSetFileFlags(fd, flags & ~O_NONBLOCK) != 0)) err = errno;
  if (err != 0) {
    CloseEndingShareLock(fd);
    ThrowCopyFailure(source, destination, nullptr, err);
  }
  return fd;
}

// The copying half of a move that a rename cannot make (another file
// system): the file is copied to a new name beside the destination in its
// held directory, given what a move keeps (owner, group, mode, times)
// through its own descriptor, forced to the device, renamed onto the
// destination name relative to that directory (replacing the file there, or
// a link, which is never written through) and that rename forced too; a
// symbolic link goes over as a link, with its owner and times. The source is
// read from its own held directory, never through a link, and removed last,
// while its name still holds what was copied. A failure before that leaves
// both sides as they were.
void MoveByCopy(const CHeldName& from, const CHeldName& to, bool replace, const stringEx& src,
                const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  CCopyInDir copy(to.Fd());
  struct stat st;
  std::string target;  // a link's
  // What the removal compares where the source's change time may not tell.
  internal::CChangeWatch watch;
  internal::CopyCheck check;
  try {
    if (copy.Error() != 0) ThrowCopyFailure(source, destination, nullptr, copy.Error());
    if (PosixFStatAt(from.Fd(), from.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ThrowCopyFailure(source, destination, nullptr, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      watch.NoteAt(st, from.Fd(), from.Name(), &check);
      // Read from the link that was looked at, never one put in its place.
      int err = ReadLinkAt(
          from.Fd(), from.Name(),
          [&](const struct stat& now) {
            return SameFile(now, st) && S_ISLNK(now.st_mode) ? 0 : ESTALE;
          },
          &target);
      if (err == 0) err = copy.Symlink(target.c_str(), st, from.Fd(), from.Name());
      if (err != 0) ThrowCopyFailure(source, destination, nullptr, err);
    } else {
      const LockedFdCloser held{OpenHeldSource(from, src, source, destination, &st, true)};
      watch.Note(st, held.fd, &check);
      try {
        CSysFile in(held.fd, source);
        copy.Copy(in, st, true, true, source, destination);
        // A small file's bytes as copied, which the removal compares
        // instead of the copy's (the copy's reads leave its times).
        watch.Keep(copy.OutFd(), st.st_size, &check);
      } catch (const dirExp&) {
        throw;
      } catch (const klExp& e) {
        ThrowCopyFailure(source, destination, &e, 0);
      }
    }
  } catch (const dirExp& e) {
    throw CopyToTargetFailure(e);
  }
  const int err = copy.Place(to.Name(), replace);
  if (err == CCopyInDir::kChanged) {
    ThrowError<dirExp>(CErrMsg("CDir::TransferFile", "the copy changed before it was put in place")
                           .Field("from", source)
                           .Field("to", destination),
                       EEXIST, 16);
  }
  if (err != 0) ThrowLinkFailure(source, destination, allowCopyAndDelete, err);
  const int syncErr = copy.Sync();
  if (syncErr != 0) {
    // The file is in place and the source still there: both names hold it.
    ThrowError<dirExp>(CErrMsg("CDir::TransferFile", "error flush the target directory")
                           .Field("from", source)
                           .Field("to", destination)
                           .SysError(syncErr, nullptr, 0),
                       syncErr, 16);
  }
  RemoveMovedSource(from, st, target, check, copy.OutFd(), source);
}

}  // namespace

void TransferFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                    bool allowCopyAndDelete) KL_THROWS(dirExp) {
  const CHeldName from(source.sys);
  const CHeldName to(destination.sys);
  struct stat srcSt;
  struct stat dstSt;
  const bool srcKnown = from.Look(&srcSt, true) == 0;
  const bool dstIsFile = to.Look(&dstSt, true) == 0 && !S_ISDIR(dstSt.st_mode);
  // A link at the destination name, dangling or leading to a directory, is
  // replaced itself with overwrite, as mv -T -f replaces it.
  struct stat dstLink;
  const bool replace = dstIsFile || (overwrite && to.Look(&dstLink, false) == 0 &&
                                     S_ISLNK(dstLink.st_mode) && !to.DirOnly());
  // A directory is not moved here: linking one fails with EPERM.
  if (srcKnown && S_ISDIR(srcSt.st_mode)) {
    ThrowLinkFailure(source.shown, destination.shown, allowCopyAndDelete, EPERM);
  }
  if (dstIsFile && (!overwrite || (srcKnown && SameFile(srcSt, dstSt)))) {
    throw DestExists("CDir::TransferFile", "error move file, dest already exists", source.shown,
                     destination.shown, 16);
  }
  // A way not taken, or a name of a directory that names a file.
  int err = from.Error() != 0 ? from.Error() : to.Error();
  if (err == 0 && (from.DirOnly() || to.DirOnly())) err = ENOTDIR;
  if (err != 0) ThrowLinkFailure(source.shown, destination.shown, allowCopyAndDelete, err);
  const int rc = replace ? PosixRenameAt(from.Fd(), from.Name(), to.Fd(), to.Name(), 0)
                         : RenameToFreeName(from.Fd(), from.Name(), to.Fd(), to.Name());
  if (rc == 0) return;
  err = errno;
  if ((err != EXDEV && err != EMLINK) || !allowCopyAndDelete) {
    ThrowLinkFailure(source.shown, destination.shown, allowCopyAndDelete, err);
  }
  MoveByCopy(from, to, replace, source.sys, source.shown, destination.shown, allowCopyAndDelete);
}

void DuplicateFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                     bool flush) KL_THROWS(dirExp) {
  std::unique_ptr<CHeldName> from;
  std::unique_ptr<CHeldName> to;
  const int srcErr = HoldFollowed(source.sys, &from);
  const int dstErr = HoldFollowed(destination.sys, &to);
  struct stat srcSt;
  struct stat dstSt;
  const bool srcKnown = srcErr == 0 && from->Look(&srcSt, false) == 0;
  const bool dstIsFile = dstErr == 0 && to->Look(&dstSt, false) == 0 && !S_ISDIR(dstSt.st_mode);
  if (dstIsFile && (!overwrite || (srcKnown && SameFile(srcSt, dstSt)))) {
    throw DestExists("CDir::DuplicateFile", "error copy file, dest already exists", source.shown,
                     destination.shown, 15);
  }
  if (srcKnown && !S_ISREG(srcSt.st_mode)) {
    throw NotRegularSource(source.shown, destination.shown);  // never opened
  }
  if (srcErr != 0) ThrowCopyOpenFailure(source.sys, srcErr, source.shown, destination.shown);
  try {
    struct stat st;
    const LockedFdCloser in{
        OpenHeldSource(*from, source.sys, source.shown, destination.shown, &st)};
    if (dstErr != 0) ThrowCopyOpenFailure(destination.sys, dstErr, source.shown, destination.shown);
    // Only a regular file is replaced: a device or FIFO at the name is
    // never written through, nor swapped for a file.
    if (dstIsFile && !S_ISREG(dstSt.st_mode)) {
      ThrowCopyOpenFailure(destination.sys, EEXIST, source.shown, destination.shown);
    }
    CCopyInDir copy(to->Fd());
    if (copy.Error() != 0) {
      ThrowCopyOpenFailure(destination.sys, copy.Error(), source.shown, destination.shown);
    }
    CSysFile input(in.fd, source.sys);
    int err;
    if (dstIsFile) {
      err = copy.Replace(input, to->Name(), dstSt, flush, destination.sys);
    } else {
      // Where no name of the directory can be renamed (an append-only one),
      // the copy is made at its name, as cp makes it.
      const bool atName = copy.NamesFixed();
      try {
        copy.Copy(input, st, false, flush, source.shown, destination.shown,
                  atName ? to->Name() : nullptr);
      } catch (const dirExp& e) {
        // No name for the copy beside the destination: told as the failure
        // to make the destination itself.
        if (e.code != 6) throw;
        ThrowCopyOpenFailure(destination.sys, errno, source.shown, destination.shown);
      }
      err = atName ? 0 : copy.Place(to->Name(), false);
      if (err == 0 && flush) err = copy.Sync();
    }
    if (err == CCopyInDir::kChanged && dstIsFile) {
      ThrowDestinationChanged(source.shown, destination.shown);
    }
    if (err == CCopyInDir::kChanged) err = EEXIST;
    if (err != 0) ThrowCopyOpenFailure(destination.sys, err, source.shown, destination.shown);
  } catch (const dirExp& e) {
    if (e.code == 15) throw;
    ThrowCopyFailure(source.shown, destination.shown, &e, 0);
  } catch (const klExp& e) {
    ThrowCopyFailure(source.shown, destination.shown, &e, 0);
  }
}

void ThrowDuplicateFailure(const stringEx& source, const stringEx& destination, const klExp* inner,
                           int err) KL_THROWS(dirExp) {
  ThrowCopyFailure(source, destination, inner, err);
}

void ThrowDestinationChanged(const stringEx& source, const stringEx& destination)
    KL_THROWS(dirExp) {
  try {
    ThrowError<dirExp>(
        CErrMsg("CDir::DuplicateFile",
                "another file took the destination's name while the copy was made, and keeps it")
            .Field("file", destination),
        EEXIST, 15);
  } catch (const dirExp& e) {
    ThrowCopyFailure(source, destination, &e, 0);
  }
}

dirExp DuplicateDestExists(const stringEx& source, const stringEx& destination) {
  return DestExists("CDir::DuplicateFile", "error copy file, dest already exists", source,
                    destination, 15);
}

dirExp DuplicateNotRegular(const stringEx& source, const stringEx& destination) {
  return NotRegularSource(source, destination);
}

void ThrowTransferLinkFailure(const stringEx& source, const stringEx& destination,
                              bool allowCopyAndDelete, int err) KL_THROWS(dirExp) {
  ThrowLinkFailure(source, destination, allowCopyAndDelete, err);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Static operations
// ---------------------------------------------------------------------------

using internal::FilePath;

void CDir::RemoveFile(const stringEx& path) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::RemoveFile", 14, path);
  internal::RemoveFileAs(FilePath::Typed(path));
  TakeUpCancellation();
}

KL_CATCHES_FORCED_UNWIND void CDir::ForceRemoveFile(const stringEx& path, bool ignoreError)
    KL_THROWS(dirExp) {
  if (!internal::IsSysPath(path)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceRemoveFile", 14, path);
  }
  FilePath file;
  try {
    file = FilePath::Given(path);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (!ignoreError) throw;
    return;
  }
  internal::ForceRemoveFileAs(file, ignoreError);
  TakeUpCancellation();
}

void CDir::__ForceRemoveListedFile(const stringEx& path, bool ignoreError) KL_THROWS(dirExp) {
  if (!internal::IsSysPath(path)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceRemoveFile", 14, path);
  }
  internal::ForceRemoveFileAs(FilePath::AsIs(path), ignoreError);
  TakeUpCancellation();
}

KL_CATCHES_FORCED_UNWIND void CDir::ForceRemoveFile(CSysFile& file, bool ignoreError)
    KL_THROWS(dirExp, sysfileExp) {
  try {
    if (file.GetDescriptor() == -1) return;
    const stringEx path = file.GetFilePath();
    file.Close();
    ForceRemoveFile(path, ignoreError);
  } catch (abi::__forced_unwind&) {
    throw;  // a cancellation is no error to ignore
  } catch (...) {
    if (!ignoreError) throw;
  }
  TakeUpCancellation();  // held off in the close
}

void CDir::TransferFile(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool /*reserved*/, bool allowCopyAndDelete) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::TransferFile", 16, source);
  internal::RequireSysPath("CDir::TransferFile", 16, destination);
  internal::TransferFileAs(FilePath::Typed(source), FilePath::Typed(destination), overwrite,
                           allowCopyAndDelete);
  TakeUpCancellation();
}

KL_CATCHES_FORCED_UNWIND void CDir::ForceTransferFile(const stringEx& source,
                                                      const stringEx& destination, bool ignoreError,
                                                      bool overwrite, bool /*reserved*/,
                                                      bool allowCopyAndDelete) KL_THROWS(dirExp) {
  if (!internal::IsSysPath(source) || !internal::IsSysPath(destination)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceTransferFile", 16, source);
    internal::RequireSysPath("CDir::ForceTransferFile", 16, destination);
  }
  try {
    const FilePath from = FilePath::Given(source);
    const FilePath to = FilePath::Given(destination);
    const internal::CHeldName srcName(from.sys);
    struct stat srcSt;
    const int look = srcName.Look(&srcSt, true);
    // No file there (a way that could not be taken is no proof of that).
    if (look == 0 ? S_ISDIR(srcSt.st_mode) : srcName.Error() == 0 || NothingOnTheWay(look)) {
      TakeUpCancellation();
      return;
    }
    std::exception_ptr first;
    try {
      internal::TransferFileAs(from, to, overwrite, allowCopyAndDelete);
      TakeUpCancellation();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      first = std::current_exception();
    }
    if (srcName.Error() != 0) std::rethrow_exception(first);
    {
      // A destination that may not be replaced, or that is the source itself
      // under another name, keeps the first failure: both looked at through
      // the held directories.
      const internal::CHeldName dstName(to.sys);
      struct stat dstSt;
      const bool srcKnown = srcName.Look(&srcSt, true) == 0;
      const bool dstIsFile = dstName.Look(&dstSt, true) == 0 && !S_ISDIR(dstSt.st_mode);
      if (dstIsFile && (!overwrite || (srcKnown && SameFile(srcSt, dstSt)))) {
        std::rethrow_exception(first);
      }
    }
    // The destination is not removed first: the retried move replaces it
    // only as the source takes its place, so a retry that fails too leaves
    // it as it was.
    internal::WithOwnerAccess(srcName.Fd(), internal::DirPartAsIs(from.shown), [&] {
      internal::TransferFileAs(from, to, overwrite, allowCopyAndDelete);
    });
  } catch (abi::__forced_unwind&) {
    throw;  // a cancellation is no error to ignore
  } catch (...) {
    if (!ignoreError) throw;
  }
  TakeUpCancellation();
}

void CDir::DuplicateFile(const stringEx& source, const stringEx& destination, bool overwrite,
                         bool flush) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::DuplicateFile", 15, source);
  internal::RequireSysPath("CDir::DuplicateFile", 15, destination);
  internal::DuplicateFileAs(FilePath::Typed(source), FilePath::Typed(destination), overwrite,
                            flush);
  TakeUpCancellation();
}

// ---------------------------------------------------------------------------
// Instance forms
// ---------------------------------------------------------------------------

void CDir::RemoveFileHere(const stringEx& name) const KL_THROWS(dirExp) {
  RemoveFile(__FullPathHere(name));
}

void CDir::ForceRemoveFileHere(const stringEx& name, bool ignoreError) const KL_THROWS(dirExp) {
  ForceRemoveFile(__FullPathHere(name), ignoreError);
}

void CDir::TransferFileHere(const stringEx& source, const stringEx& destination, bool overwrite,
                            bool reserved, bool allowCopyAndDelete) const KL_THROWS(dirExp) {
  TransferFile(__FullPathHere(source), __FullPathHere(destination), overwrite, reserved,
               allowCopyAndDelete);
}

void CDir::ForceTransferFileHere(const stringEx& source, const stringEx& destination,
                                 bool ignoreError, bool overwrite, bool reserved,
                                 bool allowCopyAndDelete) const KL_THROWS(dirExp) {
  ForceTransferFile(__FullPathHere(source), __FullPathHere(destination), ignoreError, overwrite,
                    reserved, allowCopyAndDelete);
}

void CDir::DuplicateFileHere(const stringEx& source, const stringEx& destination, bool overwrite,
                             bool flush) const KL_THROWS(dirExp) {
  DuplicateFile(__FullPathHere(source), __FullPathHere(destination), overwrite, flush);
}

void CDir::SetAttributesHere(const stringEx& name, uint16_t mode) const KL_THROWS(dirExp) {
  SetAttributes(__FullPathHere(name), mode);
}

uint16_t CDir::GetAttributesHere(const stringEx& name) const KL_THROWS(dirExp) {
  return GetAttributes(__FullPathHere(name));
}

}  // namespace Kelu
