// Text helpers of the directory component: separator tests, the in-place
// separator unification of a text, and the rule by which a path meant for the
// system has its separators unified (CDir::__UnifyPath).
//
// Two kinds of path reach the component. A path a caller typed has its
// separators unified once, where it comes in (UnifyAsNamed, or ConvToFullPath
// where it is made full): a "\" separates only where the path as given names
// nothing. A path the component lists, one it builds from a listed path or a
// held path and a listed name (the names of a copied or moved tree, backup
// names, temporary names beside a destination), and a typed path once
// unified, is in system form: it reaches the system byte for byte and is
// never unified again. A new name names nothing yet, and a listed name that
// went meanwhile names nothing any more: unified, either would be split at
// its backslashes into the path of another file.
#ifndef KELU_DIR_INTERNAL_PATHTEXT_H_
#define KELU_DIR_INTERNAL_PATHTEXT_H_

#include <string.h>
#include <sys/stat.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// "/" and "\" both separate components before unification.
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// True when the text's last character is "/"; reads without unsharing.
inline bool EndsWithSlash(const stringEx& text) {
  return !text.empty() && text.data()[text.size() - 1] == '/';
}

// A trailing run of "/" cut to one.
inline void CutTrailingRun(stringEx& path) {
  const char* s = path.data();
  const size_t n = path.size();
  size_t keep = n;
  while (keep >= 2 && s[keep - 1] == '/' && s[keep - 2] == '/') --keep;
  if (keep != n) path.erase(keep);
}

// Every "\" becomes "/", then a trailing run of "/" is cut to one. A text that
// needs no change keeps its (shared) storage. Throws std::bad_alloc.
inline void UnifyInPlace(stringEx& path) {
  const size_t n = path.size();
  if (n == 0) return;
  if (memchr(path.data(), '\\', n) != nullptr) {
    path.make_unique();
    char* d = &path[0];
    for (size_t i = 0; i < n; ++i) {
      if (d[i] == '\\') d[i] = '/';
    }
  }
  CutTrailingRun(path);
}

// The separators of a path handed to the system: a "\" is part of a name
// where the path as given names something, and a separator only where it
// names nothing, so that a name a listing returned names the same file when
// handed back. The longest part of path, up to a "/" or the whole path, that
// holds a "\" and names something as given (a whole path by lstat, its
// leading parts as directories, links followed; a relative path seen from
// the working directory) is kept byte for byte; every "\" after it becomes
// "/"; then a trailing run of "/" is cut to one. A path without "\" costs
// no system call; one holding a NUL, which no system call can take, is
// unified whole. Throws std::bad_alloc.
void UnifyAsNamed(stringEx& path);

// A path a caller typed in system form, as CDir::ConvToFullPath takes it but
// left relative where it is (the walk takes it in the working directory
// itself, at any depth): its separators unified, a leading "~/" taken below
// HOME; "." and ".." are left to the walk (ReadOnText). Throws
// std::bad_alloc.
stringEx GivenPath(const stringEx& path);
// The full path of path for messages (CDir::ConvToFullPath), or path as it
// is where that cannot be had (a working directory deeper than a path can
// spell). dirExp 2 for an empty path, as CDir::ConvToFullPath throws it.
stringEx ShownFullPath(const stringEx& path) KL_THROWS(dirExp);

// The status of the path in system form path (follow: of what a link names);
// false when it cannot be had.
bool StatAsIs(const stringEx& path, bool follow, struct stat* st) KL_NOTHROW;
// True when the path in system form path names a directory (also through a
// link).
bool IsDirAsIs(const stringEx& path) KL_NOTHROW;
// The directory part of a path in system form as it is: up to its last "/",
// empty for a bare name.
stringEx DirPartAsIs(const stringEx& path);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_PATHTEXT_H_
