// Directory creation.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "dir/dir.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/fileops.h"
#include "dir/internal/heldname.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/pathwalk.h"
#include "dir/internal/sysname.h"
#include "dir/internal/takeup.h"
#include "dir/posix_dir.h"
#include "string/errmsg.h"

namespace Kelu {
namespace internal {

const ErrPhrase kMkdirPhrases[8] = {
    {ENOENT, "a component of the dir prefix specified by path does not name an existing directory"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENOSPC, "the file system does not contain enough space to hold the new directory"},
    {EROFS, "the parent directory resides on a read-only file system"},
    {EMLINK, "The link count of the parent directory would exceed"},
    {ELOOP, "a loop exists in symbolic links, or links level too deep"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
};

}  // namespace internal

namespace {

// Drops the last name of path and the "/" before it (not the root's).
void DropLastName(stringEx& path) {
  const size_t slash = path.rfind('/');
  path.erase(slash == stringEx::npos ? 0 : slash == 0 ? 1 : slash);
}

// The name is held by something that is not a directory.
const char kNotDirPhrase[] = "the path names an existing file that is not a directory";

[[noreturn]] void ThrowMakeFailure(const stringEx& dir, bool recursive, int err,
                                   const char* phrase) {
  CErrMsg msg("CDir::MakeDir", "failed making directory");
  msg.Field("dir to create", dir).Field("is recursive", recursive ? "true" : "false");
  if (phrase != nullptr) {
    msg.SysError(err, phrase);
  } else {
    msg.SysError(err, internal::kMkdirPhrases);
  }
  ThrowError<dirExp>(msg, err, 8);
}

}  // namespace

namespace internal {
namespace {

// Makes the directory path as MakeDirAs does, holding cancellation off on
// the way.
void MakeDirWalked(const stringEx& path, bool recursive) KL_THROWS(dirExp) {
  // "." and ".." on the text, as every name is read.
  const std::string text = ReadOnText(path.c_str(), path.size());
  stringEx dir(text.data(), text.size());
  while (dir.size() > 1 && EndsWithSlash(dir)) dir.erase(dir.size() - 1);
  // The directories are reached and made one name at a time from the root,
  // each in the one held before it (CPathWalk), so that no one can lead the
  // making elsewhere by a link on the way.
  CPathWalk walk;
  const int err = walk.WalkGiven(dir);
  if (err == 0) return;
  if (err == ENOENT && !walk.Missing().empty()) {
    if (!recursive && walk.Missing().size() > 1) ThrowMakeFailure(dir, false, ENOENT, nullptr);
    const int made = walk.MakeMissing();
    if (made == 0) return;
    // The name it failed on: the path without the missing names below it.
    stringEx failed(dir);
    for (size_t below = walk.Missing().size() - walk.Reached() - 1; below > 0; --below) {
      DropLastName(failed);
    }
    // A name that exists but is no directory (nor a link) fails the open
    // after mkdir's EEXIST.
    if (made == ENOTDIR || made == ELOOP) {
      ThrowMakeFailure(failed, recursive, ENOTDIR, kNotDirPhrase);
    }
    ThrowMakeFailure(failed, recursive, made, nullptr);
  }
  struct stat st;
  if (err == ENOENT && CHeldName(dir).Look(&st, false) == 0) {
    // A link there that leads nowhere, which mkdir does not replace.
    ThrowMakeFailure(dir, recursive, ENOTDIR, kNotDirPhrase);
  }
  if (err == ENOTDIR) {
    // Something of that name that is no directory; or, for a recursive
    // call, a name of the parents, which is reported as the name the
    // recursion stopped at.
    stringEx failed(dir);
    if (recursive) {
      while (CHeldName(failed).Error() == ENOTDIR) DropLastName(failed);
    } else if (CHeldName(failed).Error() != 0) {
      ThrowMakeFailure(dir, false, ENOTDIR, nullptr);
    }
    ThrowMakeFailure(failed, recursive, ENOTDIR, kNotDirPhrase);
  }
  ThrowMakeFailure(dir, recursive, err, nullptr);
}

}  // namespace

void MakeDirAs(const stringEx& path, bool recursive) KL_THROWS(dirExp) {
  TakingUp([&] { MakeDirWalked(path, recursive); });
}

}  // namespace internal

void CDir::MakeDir(const stringEx& path, bool recursive) KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::MakeDir", "nothing to make").OneLine(), 2);
  internal::RequireSysPath("CDir::MakeDir", 8, path);
  stringEx dir(path);
  internal::UnifyAsNamed(dir);
  internal::MakeDirAs(dir, recursive);
}

}  // namespace Kelu
