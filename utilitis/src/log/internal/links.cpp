// The logging component's links to the directory services: where a period
// file goes, and the purge of old period files. Every call of the log
// component into dir/ is made here, so the component meets it in one place.
#include <string.h>

#include <algorithm>
#include <vector>

#include "dir/dir.h"
#include "log/periodfile.h"

namespace Kelu {

namespace {

bool Greater(const stringEx& a, const stringEx& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = memcmp(a.c_str(), b.c_str(), n);
  return c != 0 ? c > 0 : a.size() > b.size();
}

}  // namespace

void PurgePeriodFiles(CDir directory, uint32_t keep, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW {
  try {
    if (keep == 0 || keep > 2147483646u) return;
    // Listed broadly, then filtered by exact bytes: wildcard characters in
    // the prefix or suffix are taken literally, and only names of the
    // generated shape take part.
    std::vector<stringEx> all;
    stringEx pattern("*");
    directory.GetAllFiles(all, pattern, false, true, false);
    std::vector<stringEx> files;
    for (const stringEx& path : all) {
      const size_t slash = path.rfind('/');
      const stringEx name = path.substr(slash == stringEx::npos ? 0 : slash + 1);
      if (IsPeriodFileName(name, prefix, suffix)) files.push_back(path);
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end(), Greater);
    for (size_t i = files.size(); i > keep; --i) CDir::ForceRemoveFile(files[i - 1], true);
  } catch (...) {
  }
}

namespace log_internal {

stringEx PeriodFilePath(const stringEx& directory, const stringEx& name) KL_THROWS(dirExp) {
  CDir dir;
  dir.Open(directory, true, false);
  stringEx path(name);
  dir.MakeFullPath(path);
  return path;
}

void PurgePeriodFilesIn(const stringEx& directory, uint32_t keep, const stringEx& prefix,
                        const stringEx& suffix) KL_NOTHROW {
  try {
    CDir dir;
    dir.Open(directory, true, false);
    PurgePeriodFiles(dir, keep, prefix, suffix);
  } catch (...) {
  }
}

}  // namespace log_internal
}  // namespace Kelu
