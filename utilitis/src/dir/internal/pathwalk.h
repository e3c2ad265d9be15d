// The directories on the way to a tree operation's top name, opened one name
// at a time from the root, so that what ends up held is where the path led
// when it was walked, and no one who can change a directory on the way can
// lead the walk elsewhere: a symbolic link on the way is followed only where
// it belongs to the caller (the effective user) or root, the rule the system
// applies to links in sticky directories; anyone else's is refused with
// EACCES, as the system refuses those.
//
//   CPathWalk walk;
//   int err = walk.Walk("/srv/data/new/dir");  // 0, ENOENT (a part missing)
//   if (err == ENOENT) err = walk.MakeMissing();
//   if (err == 0) use(walk.Fd());
#ifndef KELU_DIR_INTERNAL_PATHWALK_H_
#define KELU_DIR_INTERNAL_PATHWALK_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// A path a caller names, read as every operation of the component reads it:
// empty names and "." are dropped and ".." takes away the name before it on
// the text ("d/lnk/../f" is "d/f", wherever the link d/lnk leads), as
// CDir::ConvToFullPath reads a path, so that no link on the way decides where
// ".." leads. ".." at the root stays there; a relative path keeps the ".."
// that climb above its start, which the walk climbs from the working
// directory as the system does. A final "/" is kept; a relative path that
// comes to nothing is ".". The text of a link is never read so: the walk
// takes it as the system takes it, from the link's directory (WalkFrom).
// Throws std::bad_alloc.
std::string ReadOnText(const char* text, size_t n);

// Whether ReadOnText reads the text (of length n) otherwise than the system
// does: it holds a name "." or "..".
bool HasDotNames(const char* text, size_t n) KL_NOTHROW;

// The directory part and last name of a path a caller names, read as
// ReadOnText reads it. dir is walked from the root where it starts with
// "/", else from the working directory ("" being that directory itself);
// name is "." where the path comes to the root or the working directory;
// dirOnly where the path ends in "/". Throws std::bad_alloc.
struct GivenName {
  explicit GivenName(const char* text, size_t n);
  // The directory dir is walked from, as WalkFrom takes it.
  int From() const { return !dir.empty() && dir[0] == '/' ? -1 : AT_FDCWD; }

  std::string dir;
  std::string name;
  bool dirOnly = false;
};

class CPathWalk {
 public:
  CPathWalk() = default;
  ~CPathWalk();
  CPathWalk(const CPathWalk&) = delete;
  CPathWalk& operator=(const CPathWalk&) = delete;

  // Walks the absolute path (in system form) as far as its directories
  // exist. 0 when all of it was reached; ENOENT when a name of the path
  // itself is missing (Fd() then holds the deepest directory reached, and
  // Missing() the names below it); else the errno of the failure (a link
  // leading nowhere gives ENOENT with nothing missing, a refused link
  // EACCES, more than 40 links ELOOP), nothing held.
  int Walk(const stringEx& path) KL_NOTHROW;
  // Walks the path text as Walk does, from the directory dirFd where it is
  // relative (as the system reads a link's text in the link's directory;
  // AT_FDCWD: the working directory).
  int WalkFrom(int dirFd, const std::string& text) KL_NOTHROW;
  // Walks a path a caller names, read as ReadOnText reads it, a relative one
  // from the working directory itself.
  int WalkGiven(const stringEx& path) KL_NOTHROW;
  // Makes the missing names, each in the one before (mode 0777 under the
  // umask; one that appears meanwhile is taken where it is a directory, not
  // a link), and holds the last. 0 or the errno of the failure; what was made
  // stays made until RemoveMade.
  int MakeMissing() KL_NOTHROW;
  // Removes again what MakeMissing made, the innermost first, as far as
  // each is still an empty directory.
  void RemoveMade() KL_NOTHROW;

  // The deepest directory reached (O_PATH), -1 when none.
  int Fd() const KL_NOTHROW { return held_.empty() ? -1 : held_.back(); }
  const std::vector<std::string>& Missing() const KL_NOTHROW { return missing_; }
  // How many of the missing names MakeMissing made or found (the next is
  // the one it failed on).
  size_t Reached() const KL_NOTHROW { return held_.empty() ? 0 : held_.size() - 1; }

 private:
  void Close() KL_NOTHROW;
  // Walk from dirFd (-1: the root), the text of length n.
  int WalkAt(int dirFd, const char* text, size_t n) KL_NOTHROW;

  // held_[0] is the deepest directory Walk reached; MakeMissing adds one
  // per directory it makes, made_ being their names.
  std::vector<int> held_;
  std::vector<std::string> missing_;
  std::vector<std::string> made_;
};

// The text of the symbolic link name in dirFd, read from the link itself:
// check gets its status first and answers 0, or the errno that refuses it.
// 0 or an errno (ENAMETOOLONG for a text of PATH_MAX bytes or more).
int ReadLinkAt(int dirFd, const char* name, const std::function<int(const struct stat&)>& check,
               std::string* text) KL_NOTHROW;
// The text of the link name in dirFd, which must be a link of the caller or
// root, the links the walk follows: 0 or an errno (ENOTDIR where name is no
// link at all, EACCES for another user's).
int ReadTrustedLink(int dirFd, const char* name, std::string* text) KL_NOTHROW;

// Whether the directory open at fd, or any directory above it up to the
// root (as ".." leads), is dir: 0 with *within set, or the errno of a
// failure to look.
int IsWithin(int fd, const struct stat& dir, bool* within) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_PATHWALK_H_
