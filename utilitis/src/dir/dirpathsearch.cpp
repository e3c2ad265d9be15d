// Search of a file along the command path.
#include "dir/dir.h"
#include "dir/internal/sysname.h"
#include "misc/envvar.h"
#include "string/errmsg.h"
#include "string/rangelist.h"

namespace Kelu {

// Cuts name down to its last component, then tries "./" plus that name and then each PATH entry
// plus it, in order; the first candidate IsFileExist accepts (anything but a directory) is
// returned as built, so a relative PATH entry gives a relative result.
stringEx CDir::FindInPath(const stringEx& name) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::FindInPath", 7, name);
  stringEx file(name.data(), name.size());
  GetPathFilename(file);
  // A name that unifies to a directory (it ends in "/" or names one) leaves nothing to search for.
  if (file.empty()) {
    throw dirExp(CErrMsg("CDir::FindInPath", "nothing to search").OneLine(), 2);
  }

  stringEx candidate("./");
  candidate.append(file);
  if (IsFileExist(candidate)) return candidate;

  stringEx path = GetEnvVar(stringEx(stringEx::ATTACH, "PATH"));
  stringEx separator(stringEx::ATTACH, ":");
  // A PATH wrapped in parentheses is read as a blank-separated list: "(/bin /usr/bin)" gives
  // "/bin" and "/usr/bin".
  if (path.size() >= 2 && path[0] == '(' && path[path.size() - 1] == ')') {
    path = path.substr(1, path.size() - 2);
    separator = stringEx(stringEx::ATTACH, " ");
  }
  RangeList pieces;
  path.split(pieces, separator);
  for (const CRange& piece : pieces) {
    // Empty entries and "." are skipped, as "./" was tried first.
    if (piece.len == 0 || (piece.len == 1 && path[piece.pos] == '.')) continue;
    candidate.assign(path.data() + piece.pos, piece.len);
    // "/usr/bin" and "ls" give "/usr/bin/ls"; "/usr/bin/" gets no second slash.
    if (candidate[candidate.size() - 1] != '/') candidate.push_back('/');
    candidate.append(file);
    if (IsFileExist(candidate)) return candidate;
  }

  stringEx shown(name.data(), name.size());
  shown.append(" (").append(file).append(")");
  throw dirExp(CErrMsg("CDir::FindInPath", "can't find file in path")
                   .Label("  file name         = ", shown)
                   .Label("  environment path  = ", path)
                   .Text(),
               7);
}

// Any throw, a refused or empty name among them, answers false.
bool CDir::IsFileInPath(const stringEx& name) KL_NOTHROW {
  try {
    FindInPath(name);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Kelu
