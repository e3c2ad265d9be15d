// The working, home, configuration and temporary directories.
#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/posix_dir.h"
#include "misc/envvar.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Phrases for the errno values getcwd can set; ThrowGetcwdFailure uses them to describe the error.
const ErrPhrase kGetcwdPhrases[] = {
    {EACCES, "permission denied"},
    {ENOMEM, "insufficient memory"},
    {EINVAL, "invalid argument"},
    {ERANGE, "size of buffer is too short"},
};

const ErrPhrase kChdirPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "path is too long"},
};

// The longest working-directory path asked for.
constexpr long kMaxPwdLength = 0x10000;

// Throws dirExp with code 12 and never returns; the errno is described through kGetcwdPhrases.
[[noreturn]] void ThrowGetcwdFailure(int err) {
  ThrowError<dirExp>(CErrMsg("CDir::GetPwd", "failed getting current working dir"), err,
                     kGetcwdPhrases, 12);
}

// getcwd into buf of length + 1 bytes; the text, unified, ending in "/".
stringEx FinishPwd(const char* buf) {
  // The result ends in '/' unless it is empty, so a name can be appended directly.
  stringEx pwd = TStrToSysStr(stringEx(buf));
  internal::UnifyAsNamed(pwd);
  if (!pwd.empty() && !internal::EndsWithSlash(pwd)) pwd.push_back('/');
  return pwd;
}

// The working directory, or "./" when it cannot be read.
KL_CATCHES_FORCED_UNWIND stringEx PwdOrDot() {
  // A forced unwind (thread cancellation) is rethrown so the thread can finish. Any other failure
  // gives "./".
  try {
    return CDir::GetPwd();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return stringEx("./");
  }
}

}  // namespace

stringEx CDir::GetPwd() KL_THROWS(dirExp) {
  // pathconf on "." gives the longest path allowed for the working directory. A result of -1
  // throws dirExp 12 and reports the errno.
  long limit = PosixPathconf(".", _PC_PATH_MAX);
  if (limit == -1) {
    const int err = errno;
    ThrowError<dirExp>(CErrMsg("CDir::GetPwd", "error get the path length of current working dir")
                           .Field("system error no", err)
                           .Field("system error desc", CErrMsg::SystemText(err)),
                       err, 12);
  }
  // The limit is clamped to 0..kMaxPwdLength. On Linux, where PATH_MAX is 4096, a limit of 4096
  // uses the stack buffer, and 0x20000 is cut to 0x10000 and uses the heap.
  if (limit > kMaxPwdLength) limit = kMaxPwdLength;
  if (limit < 0) limit = 0;
  const size_t length = static_cast<size_t>(limit);
  // The usual limit fits on the stack; a larger one gets a heap buffer.
  if (length <= PATH_MAX) {
    char buf[PATH_MAX + 1];
    if (PosixGetcwd(buf, length) == nullptr) ThrowGetcwdFailure(errno);
    return FinishPwd(buf);
  }
  // set_length sizes the string so getcwd can write straight into its bytes.
  stringEx storage;
  storage.set_length(length);
  if (PosixGetcwd(&storage[0], length) == nullptr) ThrowGetcwdFailure(errno);
  return FinishPwd(storage.data());
}

void CDir::SetPwd(const stringEx& dir) KL_THROWS(dirExp) {
  // A path not in system form is refused with code 13 before chdir is tried.
  internal::RequireSysPath("CDir::SetPwd", 13, dir);
  const stringEx text(dir.data(), dir.size());
  if (PosixChdir(text.c_str()) == -1) {
    const int err = errno;
    // errno is saved first, because building the message could change it.
    ThrowError<dirExp>(__SetPwdFailure(dir, err).message, err, 13);
  }
}

dirExp CDir::__SetPwdFailure(const stringEx& dir, int err) {
  return dirExp(CErrMsg("CDir::SetPwd", "failed set current working dir")
                    .Field("dir to set", dir)
                    .SysError(err, kChdirPhrases)
                    .Text(),
                13);
}

stringEx CDir::GetHomeDir() {
  // A non-empty HOME is unified. An unset or empty HOME falls back to the working directory.
  const stringEx home = GetEnvVar("HOME");
  if (!home.empty()) return __UnifyDirPath(home);
  return PwdOrDot();
}

stringEx CDir::GetSysConfigDir() {
  // "/etc/" is returned only when it exists as a directory.
  if (IsDirExist(stringEx(stringEx::ATTACH, "/etc/"))) return stringEx("/etc/");
  return PwdOrDot();
}

stringEx CDir::GetSysTempDir() {
  // Unlike HOME, a non-empty TMPDIR is returned as given, neither unified nor ended with '/'.
  const stringEx tmpdir = GetEnvVar("TMPDIR");
  if (!tmpdir.empty()) return tmpdir;
  // The candidates are tried in order and the first existing directory wins. "./tmp/" is returned
  // without checking that it exists.
  static const char* const kCandidates[] = {"/tmp/", "/var/tmp/", "/usr/tmp/"};
  for (const char* candidate : kCandidates) {
    if (IsDirExist(stringEx(stringEx::ATTACH, candidate))) return stringEx(candidate);
  }
  return stringEx("./tmp/");
}

}  // namespace Kelu
