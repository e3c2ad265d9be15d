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

// The entries of the directory held by dir.
std::vector<TreeEntry> EntriesOf(const CDir& dir) KL_THROWS(dirExp) {
  std::vector<TreeEntry> entries;
  internal::ListTreeEntries(dir.GetPath(), entries);
  return entries;
}

// The path of entry's name in the directory held by dir.
stringEx Below(const CDir& dir, const CDir& from, const TreeEntry& entry) {
  stringEx path(dir.GetPath());
  path.append(entry.path, from.GetPath().size(), stringEx::npos);
  return path;
}

// The path without its final "/" (the root stays "/").
stringEx WithoutSlash(const stringEx& dirPath) {
  if (dirPath.size() <= 1) return dirPath;
  return stringEx(dirPath, 0, dirPath.size() - 1);
}

// True when path is a directory itself, not a link to one.
bool IsRealDir(const stringEx& path) {
  struct stat st;
  return PosixLStat(WithoutSlash(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void TransferDirImpl(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  if (!CDir::IsDirExist(source)) {
    throw dirExp(CErrMsg("CDir::TransferDir", "source dir doesn't exist")
                     .Field("source dir", source)
                     .Line(stringEx())
                     .Text(),
                 11);
  }
  if (CDir::IsDirExist(destination)) {
    throw dirExp(CErrMsg("CDir::TransferDir", "target dir already exist")
                     .Field("target dir", destination)
                     .Line(stringEx())
                     .Text(),
                 11);
  }
  CDir from;
  from.Open(source, false, false);
  CDir to;
  to.Open(destination, true, false);
  if (from.IsSubPath(to.GetPath())) {
    throw dirExp(CErrMsg("CDir::TransferDir", "dir nesting found in recursive copy mode")
                     .Field("dir to copy", source)
                     .Field("dir to copy to", destination)
                     .Field("current working dir", CDir::GetPwd())
                     .Text(),
                 11);
  }
  // On one file system the whole tree moves with one rename onto the new,
  // empty destination.
  if (IsRealDir(from.GetPath()) &&
      PosixRename(WithoutSlash(from.GetPath()).c_str(), WithoutSlash(to.GetPath()).c_str()) == 0) {
    return;
  }
  const std::vector<TreeEntry> entries = EntriesOf(from);
  for (const TreeEntry& e : entries) {
    if (e.kind == EntryKind::kDir) TransferDirImpl(e.path, Below(to, from, e), allowCopyAndDelete);
  }
  for (const TreeEntry& e : entries) {
    if (e.kind == EntryKind::kDir) continue;
    if (e.kind != EntryKind::kOther) {
      internal::TransferFileAs(e.path, Below(to, from, e), false, allowCopyAndDelete, false);
      continue;
    }
    // A FIFO, socket or device is renamed where it can be; across file
    // systems it has no bytes to carry (reading one could block or never
    // end) and is left out, as a tree copy leaves it, going with the source.
    try {
      internal::TransferFileAs(e.path, Below(to, from, e), false, false, false);
    } catch (const dirExp&) {
      if (errno != EXDEV) throw;
    }
  }
  CDir::RemoveDir(from.GetPath(), true, true);
}

}  // namespace

void CDir::RemoveDir(const stringEx& path, bool removeSubFiles, bool removeSubDirs)
    KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::RemoveDir", "nothing to remove").OneLine(), 2);
  internal::RequireSysPath("CDir::RemoveDir", 9, path);
  if (!IsDirExist(path)) return;
  stringEx dir = __UnifyPath(path);
  if (internal::EndsWithSlash(dir)) dir.erase(dir.size() - 1);

  // A link to a directory is removed as the link: what it points to is never
  // entered (a final "/" does not make it the directory).
  struct stat st;
  const bool link = PosixLStat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (link) {
    if (PosixUnlink(dir.c_str()) == 0) return;
  } else if (removeSubFiles || removeSubDirs) {
    CDir held;
    held.Open(dir, false, false);
    const std::vector<TreeEntry> entries = EntriesOf(held);
    if (removeSubFiles) {
      for (const TreeEntry& e : entries) {
        if (e.kind != EntryKind::kDir) internal::ForceRemoveFileAs(e.path, false, false);
      }
    }
    if (removeSubDirs) {
      for (const TreeEntry& e : entries) {
        if (e.kind == EntryKind::kDir) RemoveDir(e.path, removeSubFiles, true);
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

namespace {

// CDir::DuplicateDir; within (a subdirectory of the tree copied into) its
// destination must be a directory itself, not a link to one.
void DuplicateDirImpl(const stringEx& source, const stringEx& destination, bool overwrite,
                      bool recursive, bool copySubFiles, bool flush, bool within)
    KL_THROWS(dirExp) {
  if (!CDir::IsDirExist(source)) {
    throw dirExp(CErrMsg("CDir::DuplicateDir", "source dir doesn't exist")
                     .Field("source dir", source)
                     .Line(stringEx())
                     .Text(),
                 10);
  }
  if (!overwrite && CDir::IsDirExist(destination)) return;
  struct stat st;
  if (within && PosixLStat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // What it points to lies outside the tree copied into.
    throw dirExp(CErrMsg("CDir::DuplicateDir", "target dir is a symbolic link")
                     .Field("target dir", destination)
                     .Line(stringEx())
                     .Text(),
                 10);
  }
  CDir from;
  from.Open(source, false, false);
  CDir to;
  to.Open(destination, true, false);
  if (recursive && from.IsSubPath(to.GetPath())) {
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("CDir::DuplicateDir", "dir nesting found in recursive copy mode")
                           .Field("dir to copy", source)
                           .Field("dir to copy to", destination)
                           .Field("current working dir", CDir::GetPwd())
                           .Field("overwrite exist", BoolText(overwrite))
                           .Field("copy sub files", BoolText(copySubFiles))
                           .Field("system error no", err)
                           .Field("system error desc", CErrMsg::SystemText(err)),
                       err, 10);
  }
  const std::vector<TreeEntry> entries = EntriesOf(from);
  if (recursive) {
    for (const TreeEntry& e : entries) {
      if (e.kind != EntryKind::kDir) continue;
      if (copySubFiles) {
        DuplicateDirImpl(e.path, Below(to, from, e), overwrite, true, true, flush, true);
      } else {
        CDir::MakeDir(Below(to, from, e), false);
      }
    }
  }
  if (!copySubFiles) return;
  for (const TreeEntry& e : entries) {
    // A FIFO, socket or device has no bytes to copy (reading one could block
    // or never end); it is left out of the copy.
    if (e.kind == EntryKind::kRegular || e.kind == EntryKind::kLink) {
      internal::DuplicateFileAs(e.path, Below(to, from, e), overwrite, flush, false);
    }
  }
}

}  // namespace

void CDir::DuplicateDir(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::DuplicateDir", 10, source);
  internal::RequireSysPath("CDir::DuplicateDir", 10, destination);
  DuplicateDirImpl(source, destination, overwrite, recursive, copySubFiles, flush, false);
}

void CDir::TransferDir(const stringEx& source, const stringEx& destination, bool allowCopyAndDelete)
    KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::TransferDir", 11, source);
  internal::RequireSysPath("CDir::TransferDir", 11, destination);
  try {
    TransferDirImpl(source, destination, allowCopyAndDelete);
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
