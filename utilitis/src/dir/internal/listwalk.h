// The walk behind the recursive listings (wildcard and regular-expression):
// each directory is read once, whole, on the descriptor chain of the tree
// operations (treewalk.h), so that a listing that does not follow links
// never enters one, swapped in or not, and no depth runs out of descriptors
// or path length. A failure deep down is reported once, with the directory
// that failed and its depth, whatever the depth.
#ifndef KELU_DIR_INTERNAL_LISTWALK_H_
#define KELU_DIR_INTERNAL_LISTWALK_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dir/internal/entries.h"
#include "dir/internal/treewalk.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// What a listing lists and how it takes failures.
struct ListRules {
  ListRules(bool listFiles, bool walkDown, bool hidden, bool dotDirs, bool follow, bool ignore)
      : files(listFiles),
        recursive(walkDown),
        includeHidden(hidden),
        includeDotDirs(dotDirs),
        followLinks(follow),
        ignoreErrors(ignore) {}

  bool files;  // files (entries that are not directories), else subdirectories
  bool recursive;
  bool includeHidden;   // names starting with "."
  bool includeDotDirs;  // subdirectories: "." and ".." listed (never entered)
  bool followLinks;     // a link to a directory is entered
  bool ignoreErrors;    // a subdirectory's failure is passed by
  // With ignoreErrors, a subdirectory's failure also ends its parent's
  // search of its remaining subdirectories.
  bool dropSiblings = false;
  // The held directory failing to be read before any file of it was read
  // gives nothing instead of a failure.
  bool quietFirstRead = false;
  // Failures are wrapped as CDir::GetAllSubDirs wraps them (dirExp 20),
  // else passed on as they are.
  bool wrap = false;
};

// Tells whether a name (not NUL-terminated) is listed, and whether a
// subdirectory of a recursive listing is entered.
class IListMatch {
 public:
  virtual bool Matches(const char* name, size_t length) const = 0;
  // The subdirectory name of the directory dirPath (ending in "/"); dots:
  // it is "." or "..". By default every one but those two.
  virtual bool Enters(const stringEx& dirPath, const char* name, size_t length, bool dots) const {
    (void)dirPath;
    (void)name;
    (void)length;
    return !dots;
  }

 protected:
  ~IListMatch() = default;
};

class CListWalk {
 public:
  CListWalk(std::vector<stringEx>& out, const IListMatch& match, const ListRules& rules)
      : out_(out), match_(match), rules_(rules) {}

  // Lists below the directory heldPath (absolute, ending in "/"): the
  // files of a directory (in the order read) before those of its
  // subdirectories, a subdirectory before its own subdirectories, depth
  // first. dirExp: the held directory's failure, or a subdirectory's as the
  // rules say: wrapped, one layer with the failing directory and its depth
  // below the held one. A cancellation of the thread, held off in the
  // opens and closes of the walk, acts between directories and at its end:
  // the thread unwinds, out keeping what was appended.
  void Walk(const stringEx& heldPath) KL_THROWS(dirExp);

 private:
  struct Sub {
    std::string name;
    bool link;  // a link to a directory
    bool dots;  // "." or ".."
  };
  struct Level {
    std::vector<Sub> subs;  // the subdirectories to go through, in order
    size_t next = 0;
    size_t pathLength = 0;  // of path_ for this directory
    std::pair<dev_t, ino_t> node;
  };

  // Reads the current directory into the deepest level; false when it gave
  // nothing (its failure passed by, or quiet).
  bool ReadLevel() KL_THROWS(dirExp);
  // Whether the entry is listed at all: hidden names and dots by the rules.
  bool Listed(const DirName& n) const;
  // Takes the entries read of the current directory: lists its files and,
  // when it was read whole, notes the subdirectories to go through. True
  // when it holds a file (one that is listed, not hidden).
  bool Take(bool whole);
  // Goes into sub of the deepest level where it can be entered.
  void Descend(const Sub& sub) KL_THROWS(dirExp);
  // Back to the parent of the deepest level.
  void Ascend() KL_THROWS(dirExp);
  // A failure of the directory dir at depth (0: the held one): thrown, or
  // passed by with the rules' ignoreErrors unless hard (the walk cannot go
  // on).
  void Fail(size_t depth, const stringEx& dir, const dirExp& inner, bool hard) KL_THROWS(dirExp);
  void Append(const char* name, size_t length);

  std::vector<stringEx>& out_;
  const IListMatch& match_;
  const ListRules rules_;
  stringEx held_;
  stringEx path_;  // the current directory's path, ending in "/"
  DirChain chain_;
  std::vector<Level> levels_;
  std::vector<DirName> names_;
  // The directories on the way down, by device and inode: one already on it
  // (a link to an ancestor) is not entered again.
  struct NodeHash {
    size_t operator()(const std::pair<dev_t, ino_t>& node) const {
      return std::hash<ino_t>()(node.second) ^ (std::hash<dev_t>()(node.first) << 1);
    }
  };
  std::unordered_set<std::pair<dev_t, ino_t>, NodeHash> onWay_;
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_LISTWALK_H_
