// Directory creation.
#include <errno.h>

#include "dir/dir.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/fileops.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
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

void MakeDirAs(const stringEx& path, bool recursive) KL_THROWS(dirExp) {
  if (IsDirAsIs(path)) return;
  stringEx dir(path);
  if (EndsWithSlash(dir)) dir.erase(dir.size() - 1);

  if (recursive) {
    const size_t slash = dir.rfind('/');
    if (slash != stringEx::npos && slash != 0) MakeDirAs(stringEx(dir, 0, slash), true);
  }

  if (PosixMkdir(dir.c_str(), 0777) == 0) return;
  const int err = errno;
  if (err != EEXIST) ThrowMakeFailure(dir, recursive, err, nullptr);
  // Something of that name appeared or was there: a directory is success, any
  // other file is not.
  if (!IsDirAsIs(dir)) ThrowMakeFailure(dir, recursive, ENOTDIR, kNotDirPhrase);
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
