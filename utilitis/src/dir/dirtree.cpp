// Directory trees: removal, copy and move. Entries are taken as they are
// (links not followed), so nothing outside the tree is ever changed.
#include <errno.h>
#include <sys/stat.h>

#include "dir/dir.h"
#include "dir/internal/entries.h"
#include "dir/internal/fileops.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/posix_dir.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

using internal::EntryKind;
using internal::TreeEntry;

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

using internal::FilePath;

// The entries of the directory dir (in system form, ending in "/").
std::vector<TreeEntry> EntriesOf(const stringEx& dir) KL_THROWS(dirExp) {
  std::vector<TreeEntry> entries;
  internal::ListTreeEntries(dir, entries);
  return entries;
}

// The path of entry's name, listed in the directory from, in the directory
// to (both ending in "/"): in system form, the name as listed.
stringEx Below(const stringEx& to, const stringEx& from, const TreeEntry& entry) {
  stringEx path(to);
  path.append(entry.path, from.size(), stringEx::npos);
  return path;
}

// The path without its final "/" (the root stays "/").
stringEx WithoutSlash(const stringEx& dirPath) {
  if (dirPath.size() <= 1) return dirPath;
  return stringEx(dirPath, 0, dirPath.size() - 1);
}

stringEx WithSlash(const stringEx& path) {
  if (internal::EndsWithSlash(path)) return path;
  stringEx dir(path);
  dir.push_back('/');
  return dir;
}

// True when path is a directory itself, not a link to one.
bool IsRealDir(const stringEx& path) {
  struct stat st;
  return PosixLStat(WithoutSlash(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

dirExp NoSourceDir(const char* where, const stringEx& source, int32_t code) {
  return dirExp(
      CErrMsg(where, "source dir doesn't exist").Field("source dir", source).Line(stringEx()).Text(),
      code);
}

void TransferDirAs(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp);

// Moves the tree of the directory from into the new, empty directory to
// (both in system form, ending in "/"), then removes from.
void MoveTree(const stringEx& from, const stringEx& to, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  // On one file system the whole tree moves with one rename onto the new,
  // empty destination.
  if (IsRealDir(from) && PosixRename(WithoutSlash(from).c_str(), WithoutSlash(to).c_str()) == 0) {
    return;
  }
  const std::vector<TreeEntry> entries = EntriesOf(from);
  for (const TreeEntry& e : entries) {
    if (e.kind == EntryKind::kDir) TransferDirAs(e.path, Below(to, from, e), allowCopyAndDelete);
  }
  for (const TreeEntry& e : entries) {
    if (e.kind == EntryKind::kDir) continue;
    const FilePath entry = FilePath::AsIs(e.path);
    const FilePath target = FilePath::AsIs(Below(to, from, e));
    if (e.kind != EntryKind::kOther) {
      internal::TransferFileAs(entry, target, false, allowCopyAndDelete, false);
      continue;
    }
    // A FIFO, socket or device is renamed where it can be; across file
    // systems it has no bytes to carry (reading one could block or never
    // end) and is left out, as a tree copy leaves it, going with the source.
    try {
      internal::TransferFileAs(entry, target, false, false, false);
    } catch (const dirExp&) {
      if (errno != EXDEV) throw;
    }
  }
  internal::RemoveDirAs(WithoutSlash(from), true, true);
}

dirExp TargetExists(const stringEx& destination) {
  return dirExp(CErrMsg("CDir::TransferDir", "target dir already exist")
                    .Field("target dir", destination)
                    .Line(stringEx())
                    .Text(),
                11);
}

// CDir::TransferDir below its first level: source and destination are in
// system form; the destination's parent exists.
void TransferDirAs(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (!internal::IsDirAsIs(source)) throw NoSourceDir("CDir::TransferDir", source, 11);
  if (internal::IsDirAsIs(destination)) throw TargetExists(destination);
  internal::MakeDirAs(destination, false);
  MoveTree(WithSlash(source), WithSlash(destination), allowCopyAndDelete);
}

// CDir::DuplicateDir below its first level: source and destination are in
// system form; the destination's parent exists. A destination that is a link
// (to a directory outside the tree copied into) is refused.
void DuplicateDirAs(const stringEx& source, const stringEx& destination, bool overwrite,
                    bool flush) KL_THROWS(dirExp);

// Copies the entries of the directory from into the directory to (both in
// system form, ending in "/") as CDir::DuplicateDir does.
void CopyEntries(const stringEx& from, const stringEx& to, bool overwrite, bool recursive,
                 bool copySubFiles, bool flush) KL_THROWS(dirExp) {
  const std::vector<TreeEntry> entries = EntriesOf(from);
  if (recursive) {
    for (const TreeEntry& e : entries) {
      if (e.kind != EntryKind::kDir) continue;
      if (copySubFiles) {
        DuplicateDirAs(e.path, Below(to, from, e), overwrite, flush);
      } else {
        internal::MakeDirAs(Below(to, from, e), false);
      }
    }
  }
  if (!copySubFiles) return;
  for (const TreeEntry& e : entries) {
    // A FIFO, socket or device has no bytes to copy (reading one could block
    // or never end); it is left out of the copy.
    if (e.kind == EntryKind::kRegular || e.kind == EntryKind::kLink) {
      internal::DuplicateFileAs(FilePath::AsIs(e.path), FilePath::AsIs(Below(to, from, e)),
                                overwrite, flush, false);
    }
  }
}

void DuplicateDirAs(const stringEx& source, const stringEx& destination, bool overwrite,
                    bool flush) KL_THROWS(dirExp) {
  if (!internal::IsDirAsIs(source)) throw NoSourceDir("CDir::DuplicateDir", source, 10);
  if (!overwrite && internal::IsDirAsIs(destination)) return;
  struct stat st;
  if (PosixLStat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // What it points to lies outside the tree copied into.
    throw dirExp(CErrMsg("CDir::DuplicateDir", "target dir is a symbolic link")
                     .Field("target dir", destination)
                     .Line(stringEx())
                     .Text(),
                 10);
  }
  internal::MakeDirAs(destination, false);
  CopyEntries(WithSlash(source), WithSlash(destination), overwrite, true, true, flush);
}

}  // namespace

namespace internal {

void RemoveDirAs(const stringEx& dir, bool removeSubFiles, bool removeSubDirs) KL_THROWS(dirExp) {
  if (!IsDirAsIs(dir)) return;
  // A link to a directory is removed as the link: what it points to is never
  // entered.
  struct stat st;
  const bool link = PosixLStat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (link) {
    if (PosixUnlink(dir.c_str()) == 0) return;
  } else if (removeSubFiles || removeSubDirs) {
    const std::vector<TreeEntry> entries = EntriesOf(WithSlash(dir));
    if (removeSubFiles) {
      for (const TreeEntry& e : entries) {
        if (e.kind != EntryKind::kDir) ForceRemoveFileAs(e.path, false, false);
      }
    }
    if (removeSubDirs) {
      for (const TreeEntry& e : entries) {
        if (e.kind == EntryKind::kDir) RemoveDirAs(e.path, removeSubFiles, true);
      }
    }
  }

  if (!link && PosixRmdir(dir.c_str()) == 0) return;
  const int err = errno;
  if (err == ENOENT) return;
  // The labels are aligned one place beyond the longest.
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
  if (!IsDirExist(source)) throw NoSourceDir("CDir::DuplicateDir", source, 10);
  if (!overwrite && IsDirExist(destination)) return;
  CDir from;
  from.Open(source, false, false);
  CDir to;
  to.Open(destination, true, false);
  if (recursive && from.IsSubPath(to.GetPath())) {
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
                           .Field("dir to copy", source)
                           .Field("dir to copy to", destination)
                           .Field("current working dir", GetPwd())
                           .Field("overwrite exist", BoolText(overwrite))
                           .Field("copy sub files", BoolText(copySubFiles))
                           .Field("system error no", err)
                           .Field("system error desc", CErrMsg::SystemText(err)),
                       err, 10);
  }
  CopyEntries(from.GetPath(), to.GetPath(), overwrite, recursive, copySubFiles, flush);
}

void CDir::TransferDir(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::TransferDir", 11, source);
  internal::RequireSysPath("CDir::TransferDir", 11, destination);
  try {
    if (!IsDirExist(source)) throw NoSourceDir("CDir::TransferDir", source, 11);
    if (IsDirExist(destination)) throw TargetExists(destination);
    CDir from;
    from.Open(source, false, false);
    CDir to;
    to.Open(destination, true, false);
    if (from.IsSubPath(to.GetPath())) {
      throw dirExp(CErrMsg("CDir::TransferDir", "dir nesting found in recursive copy mode")
                       .Field("dir to copy", source)
                       .Field("dir to copy to", destination)
                       .Field("current working dir", GetPwd())
                       .Text(),
                   11);
    }
    MoveTree(from.GetPath(), to.GetPath(), allowCopyAndDelete);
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
