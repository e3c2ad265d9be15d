// Text helpers of the directory component: separator tests and the in-place
// separator unification behind CDir::__UnifyPath.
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

// Every "\" becomes "/", then a trailing run of "/" is cut to one. A text that
// needs no change keeps its (shared) storage. Throws std::bad_alloc.
inline void UnifyInPlace(stringEx& path) {
  const char* s = path.data();
  size_t n = path.size();
  if (n == 0) return;
  if (memchr(s, '\\', n) != nullptr) {
    path.make_unique();
    char* d = &path[0];
    for (size_t i = 0; i < n; ++i) {
      if (d[i] == '\\') d[i] = '/';
    }
    s = d;
  }
  size_t keep = n;
  while (keep >= 2 && s[keep - 1] == '/' && s[keep - 2] == '/') --keep;
  if (keep != n) path.erase(keep);
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_PATHTEXT_H_
