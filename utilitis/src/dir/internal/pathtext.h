// Text helpers of the directory component: separator tests, the in-place
// separator unification of a text, and the rule by which a path meant for the
// system has its separators unified (CDir::__UnifyPath).
#ifndef KELU_DIR_INTERNAL_PATHTEXT_H_
#define KELU_DIR_INTERNAL_PATHTEXT_H_

#include <string.h>

#include "string/stringex.h"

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

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_PATHTEXT_H_
