// Directory listings by regular expression: the files or subdirectories of a
// held directory whose names hold a match of an expression, given as text
// (compiled through the string classes' per-thread cache) or compiled.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "dir/dir.h"
#include "dir/dircookie.h"
#include "dir/internal/entries.h"
#include "dir/posix_dir.h"
#include "regex/strregex.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// The name of a listed path: its last component.
stringEx NameOf(const stringEx& path) {
  const char separator = CDir::GetPathSeparator();
  return path.get_field_from_end_view(stringEx(stringEx::ATTACH, &separator, 1), 0);
}

// The text form's test: extended, through the cache. A name may hold a line
// feed, so newlines are not special: ^ and $ stand for the whole name's
// start and end.
struct TextMatch {
  const stringEx& pattern;
  bool expand;
  bool nocase;
  bool operator()(const stringEx& path) const {
    return NameOf(path).regex_match(pattern, 0, 0, nocase, false, RX_EXTENDED, 0, false, expand,
                                    true);
  }
};

struct CompiledMatch {
  const CSharedHandle<CompiledRegex>& re;
  bool operator()(const stringEx& path) const { return NameOf(path).regex_match(re, 0, false); }
};

// The directories on the way down from where a listing began, by device and
// inode: a link back to one of them is not followed again, so a loop of links
// cannot make the walk endless.
class Ancestry {
 public:
  // Enters the directory path unless it is already on the way down; false
  // then. A directory whose status cannot be read is entered (its listing
  // fails on its own).
  bool Enter(const stringEx& path) {
    struct stat st;
    if (PosixFStatAt(AT_FDCWD, path.c_str(), &st, 0) != 0) {
      ids_.push_back(Id{0, 0});
      return true;
    }
    for (const Id& id : ids_) {
      if (id.dev == st.st_dev && id.ino == st.st_ino && id.ino != 0) return false;
    }
    ids_.push_back(Id{st.st_dev, st.st_ino});
    return true;
  }
  void Leave() { ids_.pop_back(); }

  // Enter() and, at the end of the scope, Leave() when entered.
  class Scope {
   public:
    Scope(Ancestry& ancestry, const stringEx& path)
        : ancestry_(ancestry), entered_(ancestry.Enter(path)) {}
    ~Scope() {
      if (entered_) ancestry_.Leave();
    }
    bool Entered() const { return entered_; }

   private:
    Ancestry& ancestry_;
    const bool entered_;
  };

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Id> ids_;
};

// An enumeration of the held directory of dir, opened here: one that cannot
// be opened throws (dirExp 3) rather than reading as empty.
DIR_COOKIE OpenCookie(const CDir& dir) KL_THROWS(dirExp) {
  DIR* stream = PosixOpenDir(dir.GetPath().c_str());
  if (stream == nullptr) throw internal::DirOpenFailure(dir.GetPath(), errno);
  return DIR_COOKIE(stream);
}

// GetAllFilesRegEx below the held directory of dir (top: the listing's own).
template <class Match>
void ListFiles(const CDir& dir, std::vector<stringEx>& out, const Match& match, bool recursive,
               bool includeHidden, bool ignoreErrors, Ancestry& ancestry, bool top)
    KL_THROWS(dirExp) {
  DIR_COOKIE cookie = OpenCookie(dir);
  stringEx path;
  bool more;
  try {
    more = dir.FindNextFile(cookie, path, includeHidden);
  } catch (const dirExp&) {
    // The held directory failing at once holds no files; a subdirectory that
    // could not be read fails its parent's search.
    if (!top) throw;
    more = false;
  }
  while (more) {
    if (match(path)) out.push_back(path);
    more = dir.FindNextFile(cookie, path, includeHidden);
  }
  if (!recursive) return;
  try {
    DIR_COOKIE subCookie = OpenCookie(dir);
    stringEx sub;
    while (dir.FindNextSubDir(subCookie, sub, includeHidden, false)) {
      CDir child;
      child.__OpenListed(sub);
      Ancestry::Scope scope(ancestry, child.GetPath());
      if (scope.Entered()) {
        ListFiles(child, out, match, true, includeHidden, ignoreErrors, ancestry, false);
      }
    }
  } catch (const dirExp&) {
    // The remaining subdirectories of this directory are left out.
    if (!ignoreErrors) throw;
  }
}

// _GetAllSubDirsRegEx below the held directory of dir.
template <class Match>
void ListSubDirs(const CDir& dir, std::vector<stringEx>& out, const Match& match, bool recursive,
                 bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                 const stringEx& dotSuffix, const stringEx& dotDotSuffix, Ancestry& ancestry)
    KL_THROWS(dirExp) {
  DIR_COOKIE cookie = OpenCookie(dir);
  stringEx path;
  while (dir.FindNextSubDir(cookie, path, includeHidden, includeDotDirs)) {
    if (match(path)) out.push_back(path);
    if (!recursive) continue;
    try {
      if (includeDotDirs && (path.ends_with(dotSuffix) || path.ends_with(dotDotSuffix))) continue;
      CDir child;
      child.__OpenListed(path);
      Ancestry::Scope scope(ancestry, child.GetPath());
      if (scope.Entered()) {
        ListSubDirs(child, out, match, true, includeHidden, includeDotDirs, ignoreErrors,
                    dotSuffix, dotDotSuffix, ancestry);
      }
    } catch (const dirExp&) {
      if (!ignoreErrors) throw;
    }
  }
}

uint32_t Added(const std::vector<stringEx>& out, size_t before) {
  return static_cast<uint32_t>(out.size() - before);
}

dirExp Rejected(const char* where, const char* what) {
  return dirExp(CErrMsg(where, what).OneLine(), 2);
}

// Lists the files of dir, with the held directory itself on the way down.
template <class Match>
uint32_t Files(const CDir& dir, std::vector<stringEx>& out, const Match& match, bool recursive,
               bool includeHidden, bool ignoreErrors) KL_THROWS(dirExp) {
  const size_t before = out.size();
  Ancestry ancestry;
  Ancestry::Scope scope(ancestry, dir.GetPath());
  ListFiles(dir, out, match, recursive, includeHidden, ignoreErrors, ancestry, true);
  return Added(out, before);
}

template <class Match>
uint32_t SubDirs(const CDir& dir, std::vector<stringEx>& out, const Match& match, bool recursive,
                 bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                 const stringEx& dotSuffix, const stringEx& dotDotSuffix) KL_THROWS(dirExp) {
  const size_t before = out.size();
  Ancestry ancestry;
  Ancestry::Scope scope(ancestry, dir.GetPath());
  ListSubDirs(dir, out, match, recursive, includeHidden, includeDotDirs, ignoreErrors, dotSuffix,
              dotDotSuffix, ancestry);
  return Added(out, before);
}

const char kDotSuffix[] = "/.";
const char kDotDotSuffix[] = "/..";

}  // namespace

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                bool recursive, bool includeHidden, bool expand,
                                bool ignoreErrors, int32_t caseSensitive) const
    KL_THROWS(dirExp) {
  if (pattern.empty()) throw Rejected("CDir::GetAllFilesRegEx", "nothing to find");
  return Files(*this, out, TextMatch{pattern, expand, caseSensitive == 0}, recursive,
               includeHidden, ignoreErrors);
}

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const CSharedHandle<CompiledRegex>& re,
                                bool recursive, bool includeHidden, bool ignoreErrors) const
    KL_THROWS(dirExp) {
  if (re.IsEmpty()) throw Rejected("CDir::GetAllFilesRegEx", "invalid regex handle");
  return Files(*this, out, CompiledMatch{re}, recursive, includeHidden, ignoreErrors);
}

uint32_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                  bool recursive, bool includeHidden, bool includeDotDirs,
                                  bool expand, bool ignoreErrors, int32_t caseSensitive) const
    KL_THROWS(dirExp) {
  return _GetAllSubDirsRegEx(out, stringEx(pattern), recursive, includeHidden, includeDotDirs,
                             expand, ignoreErrors, caseSensitive,
                             stringEx(stringEx::ATTACH, kDotSuffix),
                             stringEx(stringEx::ATTACH, kDotDotSuffix));
}

uint32_t CDir::GetAllSubDirsRegEx(std::vector<stringEx>& out,
                                  const CSharedHandle<CompiledRegex>& re, bool recursive,
                                  bool includeHidden, bool includeDotDirs,
                                  bool ignoreErrors) const KL_THROWS(dirExp) {
  return _GetAllSubDirsRegEx(out, re, recursive, includeHidden, includeDotDirs, ignoreErrors,
                             stringEx(stringEx::ATTACH, kDotSuffix),
                             stringEx(stringEx::ATTACH, kDotDotSuffix));
}

uint32_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                   bool recursive, bool includeHidden, bool includeDotDirs,
                                   bool expand, bool ignoreErrors, int32_t caseSensitive,
                                   const stringEx& dotSuffix, const stringEx& dotDotSuffix) const
    KL_THROWS(dirExp) {
  if (pattern.empty()) throw Rejected("CDir::_GetAllSubDirsRegEx", "nothing to find");
  return SubDirs(*this, out, TextMatch{pattern, expand, caseSensitive == 0}, recursive,
                 includeHidden, includeDotDirs, ignoreErrors, dotSuffix, dotDotSuffix);
}

uint32_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& out,
                                   const CSharedHandle<CompiledRegex>& re, bool recursive,
                                   bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                                   const stringEx& dotSuffix, const stringEx& dotDotSuffix) const
    KL_THROWS(dirExp) {
  if (re.IsEmpty()) throw Rejected("CDir::_GetAllSubDirsRegEx", "invalid regex handle");
  return SubDirs(*this, out, CompiledMatch{re}, recursive, includeHidden, includeDotDirs,
                 ignoreErrors, dotSuffix, dotDotSuffix);
}

}  // namespace Kelu
