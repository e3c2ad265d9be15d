// Directory listings by regular expression: the files or subdirectories of a
// held directory whose names hold a match of an expression, given as text
// (compiled through the string classes' per-thread cache) or compiled.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "dir/dir.h"
#include "dir/internal/listwalk.h"
#include "dir/posix_dir.h"
#include "regex/strregex.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// The text form's test: extended, through the cache. A name may hold a line
// feed, so newlines are not special: ^ and $ stand for the whole name's
// start and end.
class CTextMatch : public internal::IListMatch {
 public:
  CTextMatch(const stringEx& pattern, bool expand, bool nocase)
      : pattern_(pattern), expand_(expand), nocase_(nocase) {}
  bool Matches(const char* name, size_t length) const override {
    return stringEx(stringEx::ATTACH, name, length)
        .regex_match(pattern_, 0, 0, nocase_, false, RX_EXTENDED, 0, false, expand_, true);
  }

 private:
  const stringEx& pattern_;
  const bool expand_;
  const bool nocase_;
};

class CCompiledMatch : public internal::IListMatch {
 public:
  explicit CCompiledMatch(const CSharedHandle<CompiledRegex>& re) : re_(re) {}
  bool Matches(const char* name, size_t length) const override {
    return stringEx(stringEx::ATTACH, name, length).regex_match(re_, 0, false);
  }

 private:
  const CSharedHandle<CompiledRegex>& re_;
};

// The subdirectory listing's test with its dot suffixes: with
// includeDotDirs, a path that ends in one of them is not entered.
template <class Match>
class CSuffixedMatch : public Match {
 public:
  template <class... Args>
  CSuffixedMatch(bool includeDotDirs, const stringEx& dotSuffix, const stringEx& dotDotSuffix,
                 Args&&... args)
      : Match(std::forward<Args>(args)...),
        includeDotDirs_(includeDotDirs),
        dotSuffix_(dotSuffix),
        dotDotSuffix_(dotDotSuffix) {}
  bool Enters(const stringEx& dirPath, const char* name, size_t length, bool) const override {
    if (!includeDotDirs_) return true;
    stringEx path(dirPath);
    path.append(name, length);
    return !path.ends_with(dotSuffix_) && !path.ends_with(dotDotSuffix_);
  }

 private:
  const bool includeDotDirs_;
  const stringEx& dotSuffix_;
  const stringEx& dotDotSuffix_;
};

dirExp Rejected(const char* where, const char* what) {
  return dirExp(CErrMsg(where, what).OneLine(), 2);
}

// The number of paths a listing of dir's held directory appended to out.
uint32_t Count(const CDir& dir, std::vector<stringEx>& out, const internal::IListMatch& match,
               const internal::ListRules& rules) KL_THROWS(dirExp) {
  const size_t before = out.size();
  internal::CListWalk(out, match, rules).Walk(dir.GetPath());
  return static_cast<uint32_t>(out.size() - before);
}

// The files of the held directory, then those of every subdirectory (links
// followed), each entered whether its name matches or not. A failure below
// passes on as it is; with ignoreErrors it ends the search of its parent's
// remaining subdirectories. The held directory failing before its first
// file gives nothing.
uint32_t Files(const CDir& dir, std::vector<stringEx>& out, const internal::IListMatch& match,
               bool recursive, bool includeHidden, bool ignoreErrors) KL_THROWS(dirExp) {
  internal::ListRules rules(true, recursive, includeHidden, false, true, ignoreErrors);
  rules.dropSiblings = true;
  rules.quietFirstRead = true;
  return Count(dir, out, match, rules);
}

// The matching subdirectories, each followed by what its own subtree gives;
// a failure below is passed by with ignoreErrors (the listing goes on with
// the next entry), else passes on as it is.
uint32_t SubDirs(const CDir& dir, std::vector<stringEx>& out, const internal::IListMatch& match,
                 bool recursive, bool includeHidden, bool includeDotDirs, bool ignoreErrors)
    KL_THROWS(dirExp) {
  return Count(
      dir, out, match,
      internal::ListRules(false, recursive, includeHidden, includeDotDirs, true, ignoreErrors));
}

const char kDotSuffix[] = "/.";
const char kDotDotSuffix[] = "/..";

}  // namespace

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                bool recursive, bool includeHidden, bool expand,
                                bool ignoreErrors, int32_t caseSensitive) const
    KL_THROWS(dirExp) {
  if (pattern.empty()) throw Rejected("CDir::GetAllFilesRegEx", "nothing to find");
  return Files(*this, out, CTextMatch(pattern, expand, caseSensitive == 0), recursive,
               includeHidden, ignoreErrors);
}

uint32_t CDir::GetAllFilesRegEx(std::vector<stringEx>& out, const CSharedHandle<CompiledRegex>& re,
                                bool recursive, bool includeHidden, bool ignoreErrors) const
    KL_THROWS(dirExp) {
  if (re.IsEmpty()) throw Rejected("CDir::GetAllFilesRegEx", "invalid regex handle");
  return Files(*this, out, CCompiledMatch(re), recursive, includeHidden, ignoreErrors);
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
  return SubDirs(*this, out,
                 CSuffixedMatch<CTextMatch>(includeDotDirs, dotSuffix, dotDotSuffix, pattern,
                                            expand, caseSensitive == 0),
                 recursive, includeHidden, includeDotDirs, ignoreErrors);
}

uint32_t CDir::_GetAllSubDirsRegEx(std::vector<stringEx>& out,
                                   const CSharedHandle<CompiledRegex>& re, bool recursive,
                                   bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                                   const stringEx& dotSuffix, const stringEx& dotDotSuffix) const
    KL_THROWS(dirExp) {
  if (re.IsEmpty()) throw Rejected("CDir::_GetAllSubDirsRegEx", "invalid regex handle");
  return SubDirs(*this, out,
                 CSuffixedMatch<CCompiledMatch>(includeDotDirs, dotSuffix, dotDotSuffix, re),
                 recursive, includeHidden, includeDotDirs, ignoreErrors);
}

}  // namespace Kelu
