// Directory enumeration and wildcard listings.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "dir/dir.h"
#include "dir/dircookie.h"
#include "dir/internal/entries.h"
#include "dir/internal/listwalk.h"
#include "dir/posix_dir.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

using internal::EntryKind;

const ErrPhrase kCloseDirPhrases[] = {
    {EBADF, "invalid dir descriptor"},
};

const char kAnyName[] = "*";

bool WildcardMatches(const char* name, size_t len, const stringEx& pattern) {
  return stringEx(stringEx::ATTACH, name, len).wildcard_match(pattern, 0, '?', '*', false);
}

// One step of FindNextFile or FindNextSubDir: the next entry of the held
// directory dirPath that is (wantDir) or is not a directory.
bool FindNext(const stringEx& dirPath, DIR_COOKIE& cookie, stringEx& path, bool wantDir,
              bool includeHidden, bool includeDotDirs) KL_THROWS(dirExp) {
  path.clear();
  if (cookie.IsNull()) {
    DIR* dir = PosixOpenDir(dirPath.c_str());
    if (dir == nullptr) return false;
    cookie = DIR_COOKIE(dir);
  }
  DIR* dir = cookie.GetStream();
  while (const struct dirent* e = PosixReadDir(dir)) {
    const EntryKind kind = internal::ReadEntryKind(dir, e, dirPath.size(), true, nullptr);
    if (kind == EntryKind::kNone || (kind == EntryKind::kDir) != wantDir) continue;
    const char* name = e->d_name;
    if (name[0] == '.') {
      const bool dotDir = wantDir && internal::IsDotName(name);
      if (dotDir ? !includeDotDirs : !includeHidden) continue;
    }
    path.reserve_length(dirPath.size() + strlen(name));
    path.append(dirPath).append(name);
    return true;
  }
  cookie.Release();
  return false;
}

// A wildcard pattern's test of a name.
class CWildcardMatch : public internal::IListMatch {
 public:
  explicit CWildcardMatch(const stringEx& pattern) : pattern_(pattern) {}
  bool Matches(const char* name, size_t length) const override {
    return WildcardMatches(name, length, pattern_);
  }

 private:
  const stringEx& pattern_;
};

// The rules of GetAllFiles (files) and GetAllSubDirs: a failure in a
// directory of the walk is reported (or, with ignoreErrors, passed by) the
// way the subdirectory listing reports it, dirExp 20; only a plain (not
// recursive) file listing passes its failure on as it is, and loses a
// directory that fails before its first file silently.
internal::ListRules WildcardRules(bool files, bool recursive, bool includeHidden,
                                  bool includeDotDirs, bool ignoreErrors, bool descendLinks) {
  internal::ListRules rules(files, recursive, includeHidden, includeDotDirs, descendLinks,
                            ignoreErrors);
  rules.quietFirstRead = files && !recursive;
  rules.wrap = !files || recursive;
  return rules;
}

// Step 1 of both listings: an empty pattern becomes "*"; a pattern with a
// directory part other than "./" is split, and *where receives a directory
// object on that part.
bool SplitPattern(const CDir& self, stringEx& pattern, stringEx& name, CDir& where)
    KL_THROWS(dirExp) {
  if (pattern.empty()) {
    pattern = kAnyName;
    return false;
  }
  if (pattern.find_first_of("/\\") == stringEx::npos) {
    // A bare name names a subdirectory only when the held directory has one
    // of that name; what the working directory holds does not matter.
    if (pattern == "." || !CDir::IsDirExist(self.GetPath() + pattern)) return false;
    name.clear();
    where = self.GetSubDir(pattern + "/", false);
    return true;
  }
  stringEx dirPart(pattern);
  CDir::GetPathDir(dirPart);
  if (dirPart == stringEx(stringEx::ATTACH, "./")) return false;
  name = pattern;
  CDir::GetPathFilename(name);
  if (CDir::IsAbsolutePath(dirPart)) {
    where.Open(dirPart, false, false);
  } else {
    where = self.GetSubDir(dirPart, false);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// DIR_COOKIE
// ---------------------------------------------------------------------------

DIR_COOKIE::DIR_COOKIE(DIR* dir) : _dir(nullptr), _owners(nullptr) {
  if (dir == nullptr) return;
  try {
    _owners = new std::atomic<int64_t>(1);
  } catch (...) {
    PosixCloseDir(dir);
    throw;
  }
  _dir = dir;
}

DIR_COOKIE::DIR_COOKIE(const DIR_COOKIE& other) KL_NOTHROW : _dir(other._dir),
                                                             _owners(other._owners) {
  if (_owners != nullptr) _owners->fetch_add(1, std::memory_order_relaxed);
}

DIR_COOKIE& DIR_COOKIE::operator=(const DIR_COOKIE& other) KL_NOTHROW {
  if (other._owners != nullptr) other._owners->fetch_add(1, std::memory_order_relaxed);
  try {
    Release();
  } catch (const dirExp&) {
  }
  _dir = other._dir;
  _owners = other._owners;
  return *this;
}

DIR_COOKIE::~DIR_COOKIE() KL_NOTHROW {
  try {
    Release();
  } catch (const dirExp&) {
  }
}

void DIR_COOKIE::Release() KL_THROWS(dirExp) {
  DIR* dir = _dir;
  std::atomic<int64_t>* owners = _owners;
  _dir = nullptr;
  _owners = nullptr;
  if (owners == nullptr || owners->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete owners;
  CDir::__ReleaseCookie(dir);
}

// ---------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------

void CDir::__ReleaseCookie(DIR* dir) KL_THROWS(dirExp) {
  int rc;
  while ((rc = PosixCloseDir(dir)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return;
  const int err = errno;
  ThrowError<dirExp>(CErrMsg("CDir::__ReleaseCookie", "error release cookie"), err,
                     kCloseDirPhrases, 18);
}

bool CDir::FindNextFile(DIR_COOKIE& cookie, stringEx& path, bool includeHidden) const
    KL_THROWS(dirExp) {
  return FindNext(path_, cookie, path, false, includeHidden, false);
}

bool CDir::FindNextSubDir(DIR_COOKIE& cookie, stringEx& path, bool includeHidden,
                          bool includeDotDirs) const KL_THROWS(dirExp) {
  return FindNext(path_, cookie, path, true, includeHidden, includeDotDirs);
}

stringEx CDir::GetPathSeparatorString() { return stringEx("/"); }

// ---------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------

uint32_t CDir::GetAllFiles(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                           bool includeHidden, bool ignoreErrors, bool descendLinks) const
    KL_THROWS(dirExp) {
  stringEx name;
  CDir where;
  if (SplitPattern(*this, pattern, name, where)) {
    return where.GetAllFiles(out, name, recursive, includeHidden, ignoreErrors, descendLinks);
  }
  const CWildcardMatch match(pattern);
  internal::CListWalk walk(
      out, match, WildcardRules(true, recursive, includeHidden, false, ignoreErrors, descendLinks));
  try {
    CDir held;
    held.Open(path_, false, false);
    walk.Walk(path_);
  } catch (const dirExp& e) {
    if (e.code == 20) throw;  // from the subdirectory walk, as it is
    throw dirExp(
        CErrMsg("CDir::GetAllFiles", "failed find files").Field("base dir", path_).Inner(e).Text(),
        19);
  }
  return static_cast<uint32_t>(out.size());
}

uint32_t CDir::GetAllSubDirs(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                             bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                             bool descendLinks) const KL_THROWS(dirExp) {
  stringEx name;
  CDir where;
  if (SplitPattern(*this, pattern, name, where)) {
    return where.GetAllSubDirs(out, name, recursive, includeHidden, includeDotDirs, ignoreErrors,
                               descendLinks);
  }
  // An object that holds no directory has no subdirectories (the look at
  // the pattern's directory may have held a cancellation off).
  if (path_.empty()) {
    TakeUpCancellation();
    return static_cast<uint32_t>(out.size());
  }
  const CWildcardMatch match(pattern);
  internal::CListWalk walk(
      out, match,
      WildcardRules(false, recursive, includeHidden, includeDotDirs, ignoreErrors, descendLinks));
  walk.Walk(path_);
  return static_cast<uint32_t>(out.size());
}

}  // namespace Kelu
