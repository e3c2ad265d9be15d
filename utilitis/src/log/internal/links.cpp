// The logging component's links to the directory services: where a period
// file goes, and the purge of old period files. Every call of the log
// component into dir/ is made here, so the component meets it in one place.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dir/dir.h"
#include "log/periodfile.h"
#include "platform/nocancel.h"

namespace Kelu {

namespace {

bool Greater(const stringEx& a, const stringEx& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = memcmp(a.c_str(), b.c_str(), n);
  return c != 0 ? c > 0 : a.size() > b.size();
}

// The kind argument of Purge that counts the names of every period kind.
constexpr int32_t kAnyKind = INT32_MIN;

bool IsCounted(const stringEx& name, int32_t kind, const stringEx& prefix,
               const stringEx& suffix) {
  if (kind != kAnyKind) return IsPeriodFileName(name, kind, prefix, suffix);
  for (int32_t k = PERIOD_HOUR; k <= PERIOD_CENTURY; ++k)
    if (IsPeriodFileName(name, k, prefix, suffix)) return true;
  return false;
}

// Removes the oldest files of directory named by a period of kind beyond
// keep; the file named opened (when there) is one of those kept, whatever its
// place among them.
void Purge(CDir& directory, uint32_t keep, const stringEx& prefix, const stringEx& suffix,
           int32_t kind, const stringEx& opened) KL_NOTHROW {
  // The listing and the removals act on a cancellation before they return;
  // nothing may unwind through here.
  const CNoCancelGuard noCancel;
  try {
    if (keep == 0 || keep > 2147483646u) return;
    // Listed broadly, then filtered by exact bytes: wildcard characters in
    // the prefix or suffix are taken literally, and only names a period
    // gives take part.
    std::vector<stringEx> all;
    stringEx pattern("*");
    directory.GetAllFiles(all, pattern, false, true, false);
    std::vector<stringEx> files;
    for (const stringEx& path : all) {
      const size_t slash = path.rfind('/');
      const stringEx name = path.substr(slash == stringEx::npos ? 0 : slash + 1);
      if (!IsCounted(name, kind, prefix, suffix)) continue;
      if (!opened.empty() && name == opened) {
        --keep;
      } else {
        files.push_back(path);
      }
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end(), Greater);
    for (size_t i = files.size(); i > keep; --i) CDir::__ForceRemoveListedFile(files[i - 1], true);
  } catch (...) {
  }
}

}  // namespace

void PurgePeriodFiles(CDir directory, uint32_t keep, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW {
  Purge(directory, keep, prefix, suffix, kAnyKind, stringEx());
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
                        const stringEx& suffix, int32_t kind, const stringEx& opened) KL_NOTHROW {
  // The open acts on a cancellation before it returns, as Purge's steps do;
  // the callers take the request up.
  const CNoCancelGuard noCancel;
  try {
    CDir dir;
    dir.Open(directory, true, false);
    Purge(dir, keep, prefix, suffix, kind, opened);
  } catch (...) {
  }
}

}  // namespace log_internal
}  // namespace Kelu
