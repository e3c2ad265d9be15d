#include "dir/internal/heldname.h"

#include <errno.h>
#include <fcntl.h>

#include <new>
#include <string>
#include <utility>

#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace Kelu {
namespace internal {

CHeldName::CHeldName(const stringEx& path) KL_NOTHROW {
  if (path.empty()) {
    error_ = ENOENT;
    return;
  }
  try {
    // A relative path is walked from the working directory itself, not from
    // a text of it that may lead elsewhere by the time it is walked.
    const GivenName given(path.c_str(), path.size());
    Hold(given.From(), given.dir, given.name, given.dirOnly);
  } catch (const std::bad_alloc&) {
    error_ = ENOMEM;
  }
}

CHeldName::CHeldName(int dirFd, const std::string& text) KL_NOTHROW {
  if (text.empty()) {
    error_ = ENOENT;
    return;
  }
  try {
    std::string full(text);
    const bool dirOnly = full.back() == '/';
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
      Hold(dirFd, std::string(), full, dirOnly);
    } else {
      Hold(dirFd, full.substr(0, slash == 0 ? 1 : slash),
           full.size() == 1 ? std::string(".") : full.substr(slash + 1), dirOnly);
    }
  } catch (const std::bad_alloc&) {
    error_ = ENOMEM;
  }
}

void CHeldName::Hold(int from, const std::string& dir, std::string name, bool dirOnly) KL_NOTHROW {
  name_ = std::move(name);
  dirOnly_ = dirOnly;
  error_ = walk_.WalkFrom(from, dir);
}

int CHeldName::Look(struct stat* st, bool follow) const KL_NOTHROW {
  if (error_ != 0) return error_;
  if (PosixFStatAt(walk_.Fd(), Name(), st, follow || dirOnly_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  return dirOnly_ && !S_ISDIR(st->st_mode) ? ENOTDIR : 0;
}

namespace {

// Links followed at a final name, as the system follows them.
constexpr int kMaxFinalLinks = 40;

}  // namespace

int HoldFollowed(const stringEx& path, std::unique_ptr<CHeldName>* held, int* fd) KL_NOTHROW {
  if (fd != nullptr) *fd = -1;
  try {
    held->reset(new CHeldName(path));
    for (int links = 0;; ++links) {
      const CHeldName& name = **held;
      if (name.Error() != 0) return name.Error();
      // What the name holds, looked at through a descriptor of its own.
      const int flags = O_PATH | O_NOFOLLOW | (name.DirOnly() ? O_DIRECTORY : 0);
      const int named = PosixDirOpenAt(name.Fd(), name.Name(), flags, 0);
      if (named < 0) return fd == nullptr ? 0 : errno;
      struct stat st;
      if (PosixFStat(named, &st) != 0) {
        const int err = errno;
        PosixClose(named);
        return err;
      }
      if (!S_ISLNK(st.st_mode)) {
        if (fd != nullptr) {
          *fd = named;
        } else {
          PosixClose(named);
        }
        return 0;
      }
      PosixClose(named);
      if (links == kMaxFinalLinks) return ELOOP;
      std::string text;
      const int err = ReadTrustedLink(name.Fd(), name.Name(), &text);
      if (err == ENOTDIR) {
        // No link any more: looked at again.
        continue;
      }
      if (err != 0) return err;
      if (text.empty()) return ENOENT;
      // The link's text, from the directory that holds the link.
      held->reset(new CHeldName(name.Fd(), text));
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace internal
}  // namespace Kelu
