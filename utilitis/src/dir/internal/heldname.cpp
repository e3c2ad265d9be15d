#include "dir/internal/heldname.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>

#include <new>

#include "dir/posix_dir.h"

namespace Kelu {
namespace internal {

CHeldName::CHeldName(const stringEx& path) KL_NOTHROW {
  try {
    std::string full(path.c_str(), path.size());
    if (full.empty()) {
      error_ = ENOENT;
      return;
    }
    if (full[0] != '/') {
      char cwd[PATH_MAX];
      if (PosixGetcwd(cwd, sizeof cwd) == nullptr) {
        error_ = errno;
        return;
      }
      full = std::string(cwd) + "/" + full;
    }
    dirOnly_ = full.back() == '/';
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const size_t slash = full.rfind('/');
    name_ = full.size() == 1 ? std::string(".") : full.substr(slash + 1);
    full.erase(slash == 0 ? 1 : slash);
    error_ = walk_.Walk(stringEx(full.data(), full.size()));
  } catch (const std::bad_alloc&) {
    error_ = ENOMEM;
  }
}

int CHeldName::Look(struct stat* st, bool follow) const KL_NOTHROW {
  if (error_ != 0) return error_;
  if (PosixFStatAt(walk_.Fd(), Name(), st, follow || dirOnly_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  return dirOnly_ && !S_ISDIR(st->st_mode) ? ENOTDIR : 0;
}

}  // namespace internal
}  // namespace Kelu
