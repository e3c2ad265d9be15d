// The directory object, separator unification and path conversion.
#include "dir/dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "dir/internal/pathtext.h"
#include "dir/internal/sysname.h"
#include "dir/posix_dir.h"
#include "misc/envvar.h"
#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "time/time.h"

namespace Kelu {
namespace {

CErrHndInit errHndInit;
CTimeInit timeInit;

// Appends the components of the text [s, s + n) to out, a path of the form
// "/c1/c2" (or empty for the root): empty and "." fields are skipped and ".."
// drops the last component of out, never climbing above the root.
void AppendComponents(stringEx& out, const char* s, size_t n) {
  const char* end = s + n;
  while (s < end) {
    const char* slash = static_cast<const char*>(memchr(s, '/', static_cast<size_t>(end - s)));
    const char* field_end = slash != nullptr ? slash : end;
    const size_t len = static_cast<size_t>(field_end - s);
    if (len == 0 || (len == 1 && s[0] == '.')) {
      // skipped
    } else if (len == 2 && s[0] == '.' && s[1] == '.') {
      const size_t last = out.rfind('/');
      if (last != stringEx::npos) out.terminate_at(last);
    } else {
      out.push_back('/');
      out.append(s, len);
    }
    s = field_end + 1;
  }
}

// True when the absolute path p is already in the form ConvToFullPath gives:
// no empty, "." or ".." component and no "\" (a final "/" is allowed).
bool IsNormalAbsolute(const stringEx& p) {
  const char* s = p.data();
  const size_t n = p.size();
  if (n == 0 || s[0] != '/') return false;
  size_t field = 1;  // start of the current component
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && s[i] == '\\') return false;
    if (i == n || s[i] == '/') {
      const size_t len = i - field;
      if (len == 0) {
        if (i != n || n != field) return false;  // "//" inside the path
      } else if (s[field] == '.' && (len == 1 || (len == 2 && s[field + 1] == '.'))) {
        return false;
      }
      field = i + 1;
    }
  }
  return true;
}

// Splits off the field of text that starts at pos: its length up to the next
// "/" or the end.
size_t FieldLength(const stringEx& text, size_t pos) {
  const size_t slash = text.find('/', pos);
  return (slash == stringEx::npos ? text.size() : slash) - pos;
}

// The length of the leading part of path (from 0 up to a "/", or the whole
// path) that names something as given and holds a "\" (whose first is at
// first); 0 when no such part names anything. The whole path, as a listed
// name handed back is, is tried first. Then the parts that end after a
// component holding a "\", from the shortest: a part ending after a
// component without one reads the same unified, and every directory on the
// way must exist for a longer part to name anything, so the first that names
// no directory ends the search. One status per such component at most.
size_t NamedLength(const stringEx& path, size_t first) {
  if (memchr(path.data(), '\0', path.size()) != nullptr) return 0;
  struct stat st;
  if (PosixFStatAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return path.size();
  size_t named = 0;
  size_t start = path.rfind('/', first);  // the "/" before the component holding first
  start = start == stringEx::npos ? 0 : start + 1;
  for (size_t slash = path.find('/', first); slash != stringEx::npos;
       start = slash + 1, slash = path.find('/', start)) {
    if (memchr(path.data() + start, '\\', slash - start) == nullptr) continue;
    const stringEx part(path, 0, slash);
    if (PosixFStatAt(AT_FDCWD, part.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) break;
    named = slash;
  }
  return named;
}

}  // namespace

namespace internal {

void UnifyAsNamed(stringEx& path) {
  const size_t first = path.find('\\');
  if (first == stringEx::npos) {
    CutTrailingRun(path);
    return;
  }
  const size_t named = NamedLength(path, first);
  if (named == 0) {
    UnifyInPlace(path);
    return;
  }
  if (named < path.size()) {
    stringEx rest(path, named, stringEx::npos);
    UnifyInPlace(rest);
    path.erase(named);
    path.append(rest);
  }
  CutTrailingRun(path);
}

bool StatAsIs(const stringEx& path, bool follow, struct stat* st) KL_NOTHROW {
  if (path.empty() || !IsSysPath(path)) return false;
  if (!follow) return PosixLStat(path.c_str(), st) == 0;
  try {
    PosixStat(path.c_str(), st);
    return true;
  } catch (...) {
    return false;
  }
}

bool IsDirAsIs(const stringEx& path) KL_NOTHROW {
  struct stat st;
  return StatAsIs(path, true, &st) && S_ISDIR(st.st_mode);
}

stringEx DirPartAsIs(const stringEx& path) {
  const size_t slash = path.rfind('/');
  return slash == stringEx::npos ? stringEx() : stringEx(path, 0, slash + 1);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Separators
// ---------------------------------------------------------------------------

stringEx CDir::__UnifyPath(const stringEx& path) {
  stringEx result(path);
  internal::UnifyAsNamed(result);
  return result;
}

stringEx CDir::__UnifyDirPath(const stringEx& path) {
  stringEx result(path);
  internal::UnifyAsNamed(result);
  if (!result.empty() && !internal::EndsWithSlash(result)) result.push_back('/');
  return result;
}

stringEx CDir::__UnifyPathBelow(const stringEx& dir, const stringEx& path) {
  if (dir.empty() || path.find('\\') == stringEx::npos || IsAbsolutePath(path)) {
    return __UnifyPath(path);
  }
  stringEx full(dir);
  if (!internal::EndsWithSlash(full)) full.push_back('/');
  const size_t at = full.size();
  full.append(path);
  internal::UnifyAsNamed(full);  // keeps the length up to at: path starts with no separator
  return stringEx(full, at, stringEx::npos);
}

bool CDir::IsAbsolutePath(const stringEx& path) {
  return !path.empty() && internal::IsSeparator(path.data()[0]);
}

bool CDir::IsRelativePath(const stringEx& path) {
  return !path.empty() && !internal::IsSeparator(path.data()[0]);
}

stringEx CDir::__GetHomePath() {
  const stringEx home = GetEnvVar("HOME");
  if (home.empty()) return stringEx("/");
  return __UnifyDirPath(home);
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

namespace {

bool StartsAtHome(const stringEx& path) {
  const char* text = path.data();  // read without unsharing
  return path.size() >= 2 && text[0] == '~' && text[1] == '/';
}

// Unifies the separators of path in place, as ConvToFullPath does: "~/"
// stands for HOME, which the system does not know, so a "\" after it is
// looked at below HOME.
void UnifyFromHome(stringEx& path) {
  if (StartsAtHome(path) && path.find('\\') != stringEx::npos) {
    path = CDir::__GetHomePath() + stringEx(path, 2, stringEx::npos);
  }
  internal::UnifyAsNamed(path);
}

}  // namespace

namespace internal {

stringEx GivenPath(const stringEx& path) {
  stringEx given(path);
  UnifyFromHome(given);
  if (StartsAtHome(given)) given = CDir::__GetHomePath() + stringEx(given, 2, stringEx::npos);
  return given;
}

stringEx ShownFullPath(const stringEx& path) KL_THROWS(dirExp) {
  stringEx full(path);
  try {
    CDir::ConvToFullPath(full);
  } catch (const dirExp&) {
    if (path.empty()) throw;
    return path;
  }
  return full;
}

}  // namespace internal

void CDir::ConvToFullPath(stringEx& path) KL_THROWS(dirExp) {
  if (path.empty())
    throw dirExp(CErrMsg("CDir::ConvToFullPath", "nothing to convert").OneLine(), 2);
  UnifyFromHome(path);
  if (IsNormalAbsolute(path)) return;

  stringEx prefix;
  size_t start = 0;
  const char* p = path.data();
  if (p[0] != '/') {
    if (path.size() >= 2 && p[0] == '.' && p[1] == '/') {
      prefix = GetPwd();
      start = 2;
    } else if (path.size() >= 2 && p[0] == '~' && p[1] == '/') {
      prefix = __GetHomePath();
      start = 2;
    } else {
      prefix = GetPwd();
    }
  }
  const size_t rest = path.size() - start;
  const bool trailing = rest != 0 ? p[path.size() - 1] == '/' : internal::EndsWithSlash(prefix);

  stringEx out;
  out.reserve(prefix.size() + rest + 2);
  AppendComponents(out, prefix.data(), prefix.size());
  AppendComponents(out, p + start, rest);
  if (trailing || out.empty()) out.push_back('/');
  path = std::move(out);
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

namespace {

dirExp NoDirToOpen(const stringEx& full) KL_THROWS(dirExp) {
  return dirExp(CErrMsg("CDir::Open", "error open dir, not exist")
                    .Field("dir to open", full)
                    .Field("current working dir", CDir::GetPwd())
                    .Line(stringEx())  // the text ends with a line feed
                    .Text(),
                3);
}

const ErrPhrase kLookPhrases[] = {
    {EACCES, "permission denied"},
    {EIO, "a physical I/O error has occurred"},
    {ELOOP, "a loop exists in symbolic links"},
    {ENAMETOOLONG, "the length of the dir path is too long"},
    {ENOMEM, "not enough memory"},
    {EOVERFLOW, "the status of the dir cannot be told"},
};

// Whether the directory full (in system form, links followed) is there.
// "Could not look" (EACCES, ENAMETOOLONG, ELOOP...) is no answer: dirExp 3
// with the system error.
bool IsDirThere(const stringEx& full) KL_THROWS(dirExp) {
  struct stat st;
  int rc;
  while ((rc = GetDirPosixCalls().stat(full.c_str(), &st)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return S_ISDIR(st.st_mode);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  ThrowError<dirExp>(CErrMsg("CDir::Open", "failed open dir")
                         .Field("dir to open", full)
                         .Field("current working dir", CDir::GetPwd()),
                     err, kLookPhrases, 3);
}

}  // namespace

void CDir::Open(const stringEx& path, bool create, bool noCheck) KL_THROWS(dirExp) {
  path_.release();
  if (path.empty()) throw dirExp(CErrMsg("CDir::Open", "nothing to open").OneLine(), 2);
  internal::RequireSysPath("CDir::Open", 3, path);
  stringEx full(path);
  ConvToFullPath(full);
  if (!internal::EndsWithSlash(full)) full.push_back('/');
  if (!noCheck && !IsDirThere(full)) {
    if (!create) throw NoDirToOpen(full);
    MakeDir(full, true);
  }
  path_ = std::move(full);
}

void CDir::__OpenListed(const stringEx& path) KL_THROWS(dirExp) {
  if (path.empty() || path.data()[0] != '/') {
    Open(path, false, false);
    return;
  }
  path_.release();
  internal::RequireSysPath("CDir::Open", 3, path);
  stringEx held(path);
  if (!internal::EndsWithSlash(held)) held.push_back('/');
  if (!IsDirThere(held)) throw NoDirToOpen(held);
  path_ = std::move(held);
}

void CDir::OpenSubDir(const stringEx& subPath, bool create) KL_THROWS(dirExp) {
  const stringEx target = __UnifyDirPath(path_ + subPath);
  Open(target, create, false);
}

CDir CDir::GetSubDir(const stringEx& subPath, bool create) const KL_THROWS(dirExp) {
  CDir sub;
  sub.Open(path_, false, false);
  sub.OpenSubDir(subPath, create);
  return sub;
}

void CDir::OpenFileDir(const stringEx& filePath) KL_THROWS(dirExp) {
  stringEx dir(filePath);
  GetPathDir(dir);
  Open(dir, false, false);
}

// ---------------------------------------------------------------------------
// Paths relative to the held directory
// ---------------------------------------------------------------------------

void CDir::MakeFullPath(stringEx& name) const KL_THROWS(dirExp) {
  if (name.empty() || IsAbsolutePath(name)) return;
  name = path_ + name;
  ConvToFullPath(name);
}

stringEx CDir::__FullPathHere(const stringEx& name) const KL_THROWS(dirExp) {
  stringEx full(name);
  MakeFullPath(full);
  return full;
}

void CDir::MakeDirHere(const stringEx& name, bool recursive) const KL_THROWS(dirExp) {
  MakeDir(__FullPathHere(name), recursive);
}

stringEx CDir::GetCommonPath(const stringEx& path) const KL_THROWS(dirExp) {
  stringEx full(path);
  ConvToFullPath(full);
  // Walk the fields of both texts in step; a text of k separators has k + 1.
  size_t a = 0;
  size_t b = 0;
  for (;;) {
    const size_t la = FieldLength(path_, a);
    const size_t lb = FieldLength(full, b);
    if (la != lb || (la != 0 && memcmp(path_.data() + a, full.data() + b, la) != 0)) {
      return path_.substr(0, a);
    }
    const bool more_a = a + la < path_.size();
    const bool more_b = b + lb < full.size();
    if (!more_a || !more_b) return more_a ? full : path_;
    a += la + 1;
    b += lb + 1;
  }
}

CDir CDir::GetCommonDir(const stringEx& path) const KL_THROWS(dirExp) {
  CDir common;
  common.Open(GetCommonPath(path), false, false);
  return common;
}

void CDir::MakeRelativePath(stringEx& path) const KL_THROWS(dirExp) {
  if (path.empty() || IsRelativePath(path)) return;
  ConvToFullPath(path);
  if (has_prefix(path, path_)) {
    path.erase(0, path_.size());
    return;
  }
  const stringEx common = GetCommonPath(path);
  // A common path without a final "/" is the path itself, naming the held
  // directory or one above it: the "/" behind it in the held path is no
  // level to climb.
  size_t cut = common.size();
  if (!common.empty() && common.data()[common.size() - 1] != '/') ++cut;
  if (cut > path_.size()) cut = path_.size();
  stringEx result;
  for (size_t i = cut; i < path_.size(); ++i) {
    if (path_.data()[i] == '/') result.append("../", 3);
  }
  if (common.size() < path.size()) result.append(path, common.size(), stringEx::npos);
  path = std::move(result);
}

bool CDir::IsSubPath(const stringEx& path) const KL_NOTHROW {
  try {
    if (path_.empty() || !IsDirExist(path_)) return false;
    stringEx full = __UnifyPath(path);
    ConvToFullPath(full);
    return has_prefix(full, path_);
  } catch (...) {
    return false;
  }
}

bool CDir::IsSubDirExist(const stringEx& name) const {
  if (name.empty()) return false;
  const stringEx dir = __UnifyDirPath(name);
  if (dir == stringEx(stringEx::ATTACH, "./") || dir == stringEx(stringEx::ATTACH, "../")) {
    return true;
  }
  return IsDirExist(path_ + name);
}

bool CDir::IsSubFileExist(const stringEx& name) const {
  if (name.empty()) return false;
  return IsFileExist(path_ + name);
}

}  // namespace Kelu
