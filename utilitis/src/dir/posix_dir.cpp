#include "dir/posix_dir.h"

#include <errno.h>
#include <unistd.h>

#include "TextConv/convfuncs.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

const char kStatFailed[] = "failed retrive the status of giving path";

const ErrPhrase kStatPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {EIO, "an error occurred while reading from the file system"},
    {ELOOP, "a loop exists in symbolic links, or too many links levels"},
    {ENAMETOOLONG, "path name is too long"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {EOVERFLOW, "file size out-of-range"},
};

const ErrPhrase kStatVfsPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "search permission is denied for a component of the path prefix"},
    {EIO, "an error occurred while reading from the file system"},
    {ELOOP, "a loop exists in symbolic links encountered during resolution of the path"},
    {ENAMETOOLONG, "path name is too long"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {EOVERFLOW, "one of the value is out-of-range"},
};

// Both status wrappers report under the same first line.
template <size_t N>
[[noreturn]] void ThrowStatFailure(const char* path, int err, const ErrPhrase (&phrases)[N]) {
  throw dirExp(CErrMsg("PosixStat", kStatFailed)
                   .Field("path", TStrToSysStr(stringEx(path)))
                   .SysError(err, phrases)
                   .Text(),
               21);
}

}  // namespace

DirPosixCalls& GetDirPosixCalls() KL_NOTHROW {
  // Constant-initialised, so it is complete before any static initialiser runs.
  static DirPosixCalls calls = {::stat, ::statvfs, ::chmod, ::mkdir, ::chdir, ::getcwd, ::pathconf};
  return calls;
}

void PosixStat(const char* path, struct stat* st) KL_THROWS(dirExp) {
  int rc;
  while ((rc = GetDirPosixCalls().stat(path, st)) != 0 && errno == EINTR) {
  }
  if (rc != 0) ThrowStatFailure(path, errno, kStatPhrases);
}

void PosixStatVfs(const char* path, struct statvfs* st) KL_THROWS(dirExp) {
  int rc;
  while ((rc = GetDirPosixCalls().statvfs(path, st)) != 0 && errno == EINTR) {
  }
  if (rc != 0) ThrowStatFailure(path, errno, kStatVfsPhrases);
}

int PosixChmod(const char* path, mode_t mode) KL_NOTHROW {
  int rc;
  while ((rc = GetDirPosixCalls().chmod(path, mode)) != 0 && errno == EINTR) {
  }
  return rc;
}

int PosixMkdir(const char* path, mode_t mode) KL_NOTHROW {
  return GetDirPosixCalls().mkdir(path, mode);
}

int PosixChdir(const char* path) KL_NOTHROW { return GetDirPosixCalls().chdir(path); }

char* PosixGetcwd(char* buf, size_t size) KL_NOTHROW {
  return GetDirPosixCalls().getcwd(buf, size);
}

long PosixPathconf(const char* path, int name) KL_NOTHROW {
  return GetDirPosixCalls().pathconf(path, name);
}

}  // namespace Kelu
