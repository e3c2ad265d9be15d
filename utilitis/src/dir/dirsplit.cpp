// Path splitting: directory part, file name, stem and extension.
#include "dir/dir.h"
#include "dir/internal/pathtext.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Unifies path in place; true when it then names a directory: it ends in "/"
// or an existing directory has that name.
bool UnifyAndTestDir(stringEx& path) {
  internal::UnifyAsNamed(path);
  return internal::EndsWithSlash(path) || CDir::IsDirExist(path);
}

void AppendSlashIfMissing(stringEx& path) {
  if (!internal::EndsWithSlash(path)) path.push_back('/');
}

// The position of the last "." of the file name path (a last component),
// npos without one.
size_t LastDot(const stringEx& name) { return name.rfind('.'); }

}  // namespace

void CDir::GetPathDir(stringEx& path) KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::GetPathDir", "nothing to match").OneLine(), 2);
  if (UnifyAndTestDir(path)) {
    AppendSlashIfMissing(path);
    return;
  }
  const size_t slash = path.rfind('/');
  if (slash == stringEx::npos) {
    path.attach("./");
    return;
  }
  path.erase(slash + 1);
  internal::CutTrailingRun(path);  // a "\" left names something, as its part did
}

void CDir::GetPathFilename(stringEx& path) KL_THROWS(dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::GetPathFilename", "nothing to match").OneLine(), 2);
  if (UnifyAndTestDir(path)) {
    path.clear();
    return;
  }
  const size_t slash = path.rfind('/');
  if (slash != stringEx::npos) path.erase(0, slash + 1);
}

void CDir::GetPathExt(stringEx& path) KL_THROWS(dirExp) {
  GetPathFilename(path);
  const size_t dot = LastDot(path);
  if (dot == stringEx::npos) {
    path.clear();
  } else {
    path.erase(0, dot + 1);
  }
}

void CDir::GetPathStem(stringEx& path) KL_THROWS(dirExp) {
  GetPathFilename(path);
  const size_t dot = LastDot(path);
  if (dot != stringEx::npos) path.erase(dot);
}

void CDir::RemovePathExt(stringEx& path) KL_THROWS(dirExp) {
  if (path.empty()) return;
  if (UnifyAndTestDir(path)) {
    AppendSlashIfMissing(path);
    return;
  }
  const size_t dot = path.rfind('.');
  if (dot == stringEx::npos) return;
  const size_t slash = path.rfind('/');
  if (slash != stringEx::npos && slash > dot) return;
  path.erase(dot);
}

void CDir::TrimPathSeparator(stringEx& path) {
  internal::UnifyAsNamed(path);
  if (internal::EndsWithSlash(path)) path.erase(path.size() - 1);
}

bool CDir::HasPathExt(const stringEx& path) KL_THROWS(dirExp) {
  stringEx name(path);
  GetPathFilename(name);
  const size_t dot = LastDot(name);
  return dot != stringEx::npos && dot + 1 != name.size();
}

}  // namespace Kelu
