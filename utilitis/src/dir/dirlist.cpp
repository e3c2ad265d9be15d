// Directory enumeration and wildcard listings.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "dir/dir.h"
#include "dir/dircookie.h"
#include "dir/internal/entries.h"
#include "dir/posix_dir.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

using internal::EntryKind;

const ErrPhrase kCloseDirPhrases[] = {
    {EBADF, "invalid dir descriptor"},
};

const char kAnyName[] = "*";

bool Matches(const char* name, size_t len, const stringEx& pattern) {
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

// Device and inode of a directory on the path walked down.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// The walk behind GetAllFiles and GetAllSubDirs: one read of each directory.
// Files mode appends a directory's matching files, then walks its
// subdirectories in the order read; directory mode appends each matching
// subdirectory and walks it at once. A failure in a directory of the walk is
// reported (or, with ignoreErrors, dropped by its parent) the way the
// subdirectory listing reports it: dirExp 20 with one layer per level; only a
// plain (not recursive) file listing passes its failure on as it is.
class CListWalk {
 public:
  CListWalk(std::vector<stringEx>& out, const stringEx& pattern, bool files, bool recursive,
            bool includeHidden, bool includeDotDirs, bool ignoreErrors, bool descendLinks)
      : out_(out),
        pattern_(pattern),
        files_(files),
        recursive_(recursive),
        includeHidden_(includeHidden),
        includeDotDirs_(includeDotDirs),
        ignoreErrors_(ignoreErrors),
        descendLinks_(descendLinks) {}

  // Walks the directory dirPath (ending in "/"). A plain file listing passes
  // the failure of its one directory on as it is.
  void Walk(const stringEx& dirPath) KL_THROWS(dirExp) { WalkDir(dirPath); }

 private:
  // Pops the directory off the walked path at the end of its walk.
  class ChainEntry {
   public:
    ChainEntry(std::vector<DirId>& chain, const DirId& id) : chain_(chain) { chain.push_back(id); }
    ~ChainEntry() { chain_.pop_back(); }

   private:
    std::vector<DirId>& chain_;
  };

  static dirExp WrapSubDirs(const stringEx& dirPath, const dirExp& inner) {
    return dirExp(CErrMsg("CDir::GetAllSubDirs", "failed find subdirs")
                      .Field("base dir", dirPath)
                      .Inner(inner)
                      .Text(),
                  20);
  }

  bool OnChain(const DirId& id) const {
    for (const DirId& d : chain_) {
      if (d.dev == id.dev && d.ino == id.ino) return true;
    }
    return false;
  }

  void WalkDir(const stringEx& dirPath) KL_THROWS(dirExp) {
    internal::DirStream stream(PosixOpenDir(dirPath.c_str()));
    DIR* dir = stream.get();
    struct stat st;
    if (dir == nullptr || PosixFStat(dirfd(dir), &st) != 0) {
      // A directory that could not be looked into is not an empty one.
      const dirExp failure = internal::DirOpenFailure(dirPath, errno);
      if (!files_ || recursive_) throw WrapSubDirs(dirPath, failure);
      throw failure;
    }
    const DirId id = {st.st_dev, st.st_ino};
    if (OnChain(id)) return;
    ChainEntry onChain(chain_, id);

    std::vector<stringEx> subDirs;  // files mode: walked after the files
    bool sawFile = false;
    for (;;) {
      const struct dirent* e;
      try {
        e = PosixReadDir(dir);
      } catch (const dirExp& failure) {
        if (!files_ || recursive_) throw WrapSubDirs(dirPath, failure);
        // A plain file listing loses a directory that fails before its first
        // file silently.
        if (!sawFile) return;
        throw;
      }
      if (e == nullptr) break;
      const char* name = e->d_name;
      const bool dotDir = internal::IsDotName(name);
      if (name[0] == '.' && (dotDir ? files_ || !includeDotDirs_ : !includeHidden_)) continue;
      bool wasLink;
      const EntryKind kind = internal::ReadEntryKind(dir, e, dirPath.size(), true, &wasLink);
      if (kind == EntryKind::kNone) continue;
      const bool isDir = kind == EntryKind::kDir;
      const size_t len = strlen(name);

      if (!isDir) {
        if (!files_) continue;
        sawFile = true;
        if (Matches(name, len, pattern_)) Append(dirPath, name, len);
        continue;
      }
      const bool descend = recursive_ && !dotDir && (descendLinks_ || !wasLink);
      if (files_) {
        if (descend) subDirs.push_back(PathOf(dirPath, name, len, true));
        continue;
      }
      if (Matches(name, len, pattern_)) Append(dirPath, name, len);
      if (descend) Descend(dirPath, PathOf(dirPath, name, len, true));
    }
    for (const stringEx& sub : subDirs) Descend(dirPath, sub);
  }

  void Descend(const stringEx& dirPath, const stringEx& sub) KL_THROWS(dirExp) {
    try {
      WalkDir(sub);
    } catch (const dirExp& e) {
      if (!ignoreErrors_) throw WrapSubDirs(dirPath, e);
    }
  }

  static stringEx PathOf(const stringEx& dirPath, const char* name, size_t len, bool asDir) {
    stringEx path;
    path.reserve_length(dirPath.size() + len + 1);
    path.append(dirPath).append(name, len);
    if (asDir) path.push_back('/');
    return path;
  }

  void Append(const stringEx& dirPath, const char* name, size_t len) {
    out_.push_back(PathOf(dirPath, name, len, false));
  }

  std::vector<stringEx>& out_;
  const stringEx& pattern_;
  const bool files_;
  const bool recursive_;
  const bool includeHidden_;
  const bool includeDotDirs_;
  const bool ignoreErrors_;
  const bool descendLinks_;
  std::vector<DirId> chain_;
};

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
  CListWalk walk(out, pattern, true, recursive, includeHidden, false, ignoreErrors, descendLinks);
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
  // An object that holds no directory has no subdirectories.
  if (path_.empty()) return static_cast<uint32_t>(out.size());
  CListWalk walk(out, pattern, false, recursive, includeHidden, includeDotDirs, ignoreErrors,
                 descendLinks);
  walk.Walk(path_);
  return static_cast<uint32_t>(out.size());
}

}  // namespace Kelu
