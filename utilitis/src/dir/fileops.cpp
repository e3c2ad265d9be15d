// File operations: removal, moving and copying of single files.
#include "dir/internal/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <memory>

#include "dir/dir.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/internal/tempname.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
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

// True when the path in system form exists and is not a directory.
bool IsFileAt(const stringEx& path, bool follow, struct stat* st) KL_NOTHROW {
  return internal::StatAsIs(path, follow, st) && !S_ISDIR(st->st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The two paths of a move or copy and what their status says.
struct PathPair {
  PathPair(const internal::FilePath& source, const internal::FilePath& destination, bool follow)
      : src(source.sys), dst(destination.sys) {
    srcKnown = internal::StatAsIs(src, follow, &srcSt);
    dstIsFile = IsFileAt(dst, follow, &dstSt);
  }
  // The destination is the source itself under another name.
  bool Same() const { return srcKnown && dstIsFile && SameFile(srcSt, dstSt); }

  const stringEx& src;
  const stringEx& dst;
  struct stat srcSt;
  struct stat dstSt;
  bool srcKnown;
  bool dstIsFile;
};

// Removes the source of a finished move; dirExp 16 wraps a failure.
void RemoveMovedSource(const internal::FilePath& source, bool follow) KL_THROWS(dirExp) {
  try {
    internal::RemoveFileAs(source, follow);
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

// Copies a symbolic link as a link: a new link at destination with the same
// target, an existing destination (not a directory) replaced.
void CopyLink(const stringEx& src, const stringEx& dst, bool replace, const stringEx& source,
              const stringEx& destination) KL_THROWS(dirExp) {
  std::unique_ptr<char[]> target(new char[PATH_MAX]);
  const ssize_t n = PosixReadLink(src.c_str(), target.get(), PATH_MAX - 1);
  if (n < 0) ThrowCopyFailure(source, destination, nullptr, errno);
  target[static_cast<size_t>(n)] = '\0';
  if (replace && PosixUnlink(dst.c_str()) != 0 && errno != ENOENT) {
    ThrowCopyFailure(source, destination, nullptr, errno);
  }
  if (PosixSymlink(target.get(), dst.c_str()) != 0) {
    ThrowCopyFailure(source, destination, nullptr, errno);
  }
}

// The permission bits a new copy of the open file in takes (under the
// umask): those of the source, so that a copy is open to no one the source is
// closed to.
int CopyMode(const CSysFile& in) KL_NOTHROW {
  struct stat st;
  return PosixFStat(static_cast<int>(in.GetDescriptor()), &st) == 0
             ? static_cast<int>(st.st_mode & 0777)
             : 0600;
}

// Copies the rest of in to out.
void CopyOpen(CSysFile& in, CSysFile& out) KL_THROWS(sysfileExp) {
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  while (const uint64_t n = in.Read(block.get(), kCopyBlock)) {
    WriteWhole(out, block.get(), n);
  }
}

dirExp NotRegularSource(const stringEx& source, const stringEx& destination) {
  return DestExists("CDir::DuplicateFile", "error copy file, the source is not a regular file",
                    source, destination, 15);
}

// Copies the bytes of the file src over dst. With fresh (dst was no file when
// looked at) dst is created exclusively: a file or link put at its name since
// then makes the copy fail instead of taking the bytes. An existing copy
// keeps its own mode. Without follow (a tree's copy) a link at dst's name is
// not followed, and only a regular file is copied: one that became anything
// else since it was listed is refused (dirExp 15).
void CopyBytes(const stringEx& src, const stringEx& dst, bool flush, bool fresh, bool follow,
               const stringEx& source, const stringEx& destination)
    KL_THROWS(dirExp, sysfileExp) {
  CSysFile in;
  if (follow) {
    in.OpenAsGiven(src, FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_SHARED, 0666, 0);
  } else {
    struct stat st;
    if (!internal::OpenRegular(in, src, false, &st)) throw NotRegularSource(source, destination);
  }
  CSysFile out;
  out.OpenAsGiven(dst, FILE_ACCESS_WRITE, fresh ? FILE_CREATE_NEW : FILE_CREATE_ALWAYS,
                  FILE_SHARE_EXCLUSIVE, CopyMode(in), follow ? 0 : FILE_OPTION_NOFOLLOW);
  CopyOpen(in, out);
  if (flush) out.Flush();
  out.Close();
  in.Close();
}

}  // namespace

namespace internal {

FilePath FilePath::Typed(const stringEx& path) { return FilePath{CDir::__UnifyPath(path), path}; }

FilePath FilePath::AsIs(const stringEx& path) { return FilePath{path, path}; }

bool OpenRegular(CSysFile& file, const stringEx& path, bool typed, struct stat* st)
    KL_THROWS(sysfileExp) {
  if (typed) {
    file.Open(path, FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_SHARED, 0666,
              FILE_OPTION_NONBLOCK);
  } else {
    file.OpenAsGiven(path, FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_SHARED, 0666,
                     FILE_OPTION_NONBLOCK);
  }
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
    ThrowError<sysfileExp>(
        CErrMsg("CSysFile::Open", "failed make the file wait for its reads").Field("file path", path),
        err, SYSFILE_ERR_OPEN);
  }
  return true;
}

stringEx CopyBeside(const stringEx& src, const stringEx& dst, const stringEx& source,
                    const stringEx& destination, bool flush) KL_THROWS(dirExp) {
  // A FIFO would keep the open waiting for a writer, a device may never end:
  // refused before it is opened, and once more as opened.
  struct stat st;
  if (StatAsIs(src, true, &st) && !S_ISREG(st.st_mode)) {
    throw NotRegularSource(source, destination);
  }
  stringEx made;
  try {
    CSysFile in;
    if (!OpenRegular(in, src, false, &st)) throw NotRegularSource(source, destination);
    CSysFile out;
    made = MakeTempFileIn(DirPartAsIs(dst), out, static_cast<int>(st.st_mode & 0777));
    CopyOpen(in, out);
    if (flush) out.Flush();
    out.Close();
    in.Close();
  } catch (const klExp& e) {
    if (!made.empty()) PosixUnlink(made.c_str());
    ThrowCopyFailure(source, destination, &e, 0);
  }
  return made;
}

int PlaceCopy(const stringEx& copy, const stringEx& dst, bool replace) KL_NOTHROW {
  if (replace) return PosixRename(copy.c_str(), dst.c_str()) == 0 ? 0 : errno;
  if (PosixRenameNoReplace(copy.c_str(), dst.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // The file system cannot rename without replacing: link, then unlink.
  if (PosixLink(copy.c_str(), dst.c_str()) != 0) return errno;
  PosixUnlink(copy.c_str());
  return 0;
}

int SyncDirOf(const stringEx& path) KL_NOTHROW {
  stringEx dir = DirPartAsIs(path);
  if (dir.empty()) dir = ".";
  int fd;
  while ((fd = PosixOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  while (PosixFsync(fd) != 0) {
    err = errno;
    if (err != EINTR) break;
    err = 0;
  }
  PosixClose(fd);
  // A file system that cannot force a directory has nothing more to force.
  return err == EINVAL || err == ENOTSUP || err == EROFS ? 0 : err;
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

void RemoveFileAs(const FilePath& path, bool follow) KL_THROWS(dirExp) {
  struct stat st;
  if (!IsFileAt(path.sys, follow, &st)) return;
  if (PosixUnlink(path.sys.c_str()) == 0) return;
  const int err = errno;
  if (err == ENOENT) return;  // gone meanwhile
  ThrowError<dirExp>(CErrMsg("CDir::RemoveFile", "failed remove file").Field("file", path.shown),
                     err, kUnlinkPhrases, 14);
}

void WithOwnerAccess(const stringEx& dir, const std::function<void()>& retry) KL_THROWS(dirExp) {
  const uint16_t saved = static_cast<uint16_t>(GetAttributesAs(dir) & 07777);
  const uint16_t widened = static_cast<uint16_t>(saved | S_IRWXU);
  if (widened == saved) {
    retry();
    return;
  }
  SetAttributesAs(dir, dir, widened);
  try {
    retry();
    SetAttributesAs(dir, dir, saved);
  } catch (...) {
    try {
      SetAttributesAs(dir, dir, saved);
    } catch (...) {
    }
    throw;
  }
}

void ForceRemoveFileAs(const stringEx& full, bool ignoreError, bool follow) KL_THROWS(dirExp) {
  try {
    const FilePath path = FilePath::AsIs(full);
    try {
      RemoveFileAs(path, follow);
      return;
    } catch (...) {
    }
    const stringEx parent = DirPartAsIs(full);
    if (!IsDirAsIs(parent)) return;
    WithOwnerAccess(parent, [&] { RemoveFileAs(path, follow); });
  } catch (...) {
    if (!ignoreError) throw;
  }
}

void DuplicateFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                     bool flush, bool follow) KL_THROWS(dirExp) {
  const PathPair paths(source, destination, follow);
  if (paths.dstIsFile && (!overwrite || paths.Same())) {
    throw DestExists("CDir::DuplicateFile", "error copy file, dest already exists", source.shown,
                     destination.shown, 15);
  }
  if (paths.srcKnown && S_ISLNK(paths.srcSt.st_mode)) {
    CopyLink(paths.src, paths.dst, paths.dstIsFile, source.shown, destination.shown);
    return;
  }
  bool fresh = !paths.dstIsFile;
  if (!follow && paths.dstIsFile && !S_ISREG(paths.dstSt.st_mode)) {
    // In a tree copied into, a link (or FIFO, socket, device) at the name
    // is replaced by the copy: nothing outside the tree is written through it.
    if (PosixUnlink(paths.dst.c_str()) != 0 && errno != ENOENT) {
      ThrowCopyFailure(source.shown, destination.shown, nullptr, errno);
    }
    fresh = true;
  }
  try {
    CopyBytes(paths.src, paths.dst, flush, fresh, follow, source.shown, destination.shown);
  } catch (const dirExp&) {
    throw;
  } catch (const klExp& e) {
    ThrowCopyFailure(source.shown, destination.shown, &e, 0);
  }
}

namespace {

dirExp CopyToTargetFailure(const dirExp& inner) {
  return dirExp(CErrMsg("CDir::TransferFile", "error copy file to the target").Inner(inner).Text(),
                16);
}

// The copying half of a move that a rename cannot make (another file system):
// the file is copied to a new name beside the destination, forced to the
// device, renamed onto the destination name (replacing the file there, or a
// link, which is never written through) and that rename forced too. A failure
// leaves both sides as they were; the caller then removes the source.
void MoveByCopy(const PathPair& paths, const stringEx& source, const stringEx& destination,
                bool allowCopyAndDelete) KL_THROWS(dirExp) {
  stringEx copy;
  try {
    copy = CopyBeside(paths.src, paths.dst, source, destination, true);
  } catch (const dirExp& e) {
    throw CopyToTargetFailure(e);
  }
  const int err = PlaceCopy(copy, paths.dst, paths.dstIsFile);
  if (err != 0) {
    PosixUnlink(copy.c_str());
    ThrowLinkFailure(source, destination, allowCopyAndDelete, err);
  }
  const int syncErr = SyncDirOf(paths.dst);
  if (syncErr != 0) {
    // The file is in place and the source still there: both names hold it.
    ThrowError<dirExp>(CErrMsg("CDir::TransferFile", "error flush the target directory")
                           .Field("from", source)
                           .Field("to", destination)
                           .SysError(syncErr, nullptr, 0),
                       syncErr, 16);
  }
}

}  // namespace

void TransferFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                    bool allowCopyAndDelete, bool follow) KL_THROWS(dirExp) {
  const PathPair paths(source, destination, follow);
  const char* src = paths.src.c_str();
  const char* dst = paths.dst.c_str();
  // A directory is not moved here: linking one fails with EPERM.
  if (paths.srcKnown && S_ISDIR(paths.srcSt.st_mode)) {
    ThrowLinkFailure(source.shown, destination.shown, allowCopyAndDelete, EPERM);
  }
  int rc;
  if (paths.dstIsFile) {
    if (!overwrite || paths.Same()) {
      throw DestExists("CDir::TransferFile", "error move file, dest already exists", source.shown,
                       destination.shown, 16);
    }
    rc = PosixRename(src, dst);
  } else {
    rc = PosixRenameNoReplace(src, dst);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // The file system cannot rename without replacing: link, then unlink.
      rc = PosixLink(src, dst);
      if (rc == 0) {
        RemoveMovedSource(source, follow);
        return;
      }
    }
  }
  if (rc == 0) return;
  const int err = errno;
  if ((err != EXDEV && err != EMLINK) || !allowCopyAndDelete) {
    ThrowLinkFailure(source.shown, destination.shown, allowCopyAndDelete, err);
  }
  if (!follow && paths.srcKnown && S_ISLNK(paths.srcSt.st_mode)) {
    // A link of a moved tree goes over as a link, at a name that is new.
    try {
      DuplicateFileAs(source, destination, overwrite, false, follow);
    } catch (const dirExp& e) {
      throw CopyToTargetFailure(e);
    }
  } else {
    MoveByCopy(paths, source.shown, destination.shown, allowCopyAndDelete);
  }
  RemoveMovedSource(source, follow);
}

void CopyContent(CSysFile& in, CSysFile& out) KL_THROWS(sysfileExp) { CopyOpen(in, out); }

void ThrowDuplicateFailure(const stringEx& source, const stringEx& destination,
                           const klExp* inner, int err) KL_THROWS(dirExp) {
  ThrowCopyFailure(source, destination, inner, err);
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
  internal::RemoveFileAs(FilePath::Typed(path), true);
}

void CDir::ForceRemoveFile(const stringEx& path, bool ignoreError) KL_THROWS(dirExp) {
  if (!internal::IsSysPath(path)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceRemoveFile", 14, path);
  }
  stringEx full(path);
  try {
    ConvToFullPath(full);
  } catch (...) {
    if (!ignoreError) throw;
    return;
  }
  internal::ForceRemoveFileAs(full, ignoreError, true);
}

void CDir::__ForceRemoveListedFile(const stringEx& path, bool ignoreError) KL_THROWS(dirExp) {
  if (!internal::IsSysPath(path)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceRemoveFile", 14, path);
  }
  internal::ForceRemoveFileAs(path, ignoreError, true);
}

void CDir::ForceRemoveFile(CSysFile& file, bool ignoreError) KL_THROWS(dirExp, sysfileExp) {
  try {
    if (file.GetDescriptor() == -1) return;
    const stringEx path = file.GetFilePath();
    file.Close();
    ForceRemoveFile(path, ignoreError);
  } catch (...) {
    if (!ignoreError) throw;
  }
}

void CDir::TransferFile(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool /*reserved*/, bool allowCopyAndDelete) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::TransferFile", 16, source);
  internal::RequireSysPath("CDir::TransferFile", 16, destination);
  internal::TransferFileAs(FilePath::Typed(source), FilePath::Typed(destination), overwrite,
                           allowCopyAndDelete, true);
}

void CDir::ForceTransferFile(const stringEx& source, const stringEx& destination, bool ignoreError,
                             bool overwrite, bool /*reserved*/, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (!internal::IsSysPath(source) || !internal::IsSysPath(destination)) {
    if (ignoreError) return;
    internal::RequireSysPath("CDir::ForceTransferFile", 16, source);
    internal::RequireSysPath("CDir::ForceTransferFile", 16, destination);
  }
  try {
    stringEx src(source);
    stringEx dst(destination);
    ConvToFullPath(src);
    ConvToFullPath(dst);
    const FilePath from = FilePath::AsIs(src);
    const FilePath to = FilePath::AsIs(dst);
    struct stat st;
    if (!IsFileAt(src, true, &st)) return;
    try {
      internal::TransferFileAs(from, to, overwrite, allowCopyAndDelete, true);
      return;
    } catch (...) {
      // A destination that may not be replaced, or that is the source itself
      // (removing it would lose the file), keeps the failure.
      const PathPair paths(from, to, true);
      if ((!overwrite && paths.dstIsFile) || paths.Same()) throw;
    }
    internal::ForceRemoveFileAs(dst, false, true);
    const stringEx parent = internal::DirPartAsIs(src);
    if (!internal::IsDirAsIs(parent)) return;
    internal::WithOwnerAccess(parent, [&] {
      internal::TransferFileAs(from, to, overwrite, allowCopyAndDelete, true);
    });
  } catch (...) {
    if (!ignoreError) throw;
  }
}

void CDir::DuplicateFile(const stringEx& source, const stringEx& destination, bool overwrite,
                         bool flush) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::DuplicateFile", 15, source);
  internal::RequireSysPath("CDir::DuplicateFile", 15, destination);
  internal::DuplicateFileAs(FilePath::Typed(source), FilePath::Typed(destination), overwrite,
                            flush, true);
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
