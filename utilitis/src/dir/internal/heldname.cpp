#include "dir/internal/heldname.h"

#include <errno.h>
#include <fcntl.h>

#include <new>
#include <string>

#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace Kelu {
namespace internal {

CHeldName::CHeldName(const stringEx& path) KL_NOTHROW {
  try {
    std::string full(path.c_str(), path.size());
    if (full.empty()) {
      error_ = ENOENT;
      return;
    }
    dirOnly_ = full.back() == '/';
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
      // A name in the working directory, held by its descriptor.
      name_ = full;
      error_ = walk_.WalkFrom(AT_FDCWD, std::string());
      return;
    }
    name_ = full.size() == 1 ? std::string(".") : full.substr(slash + 1);
    full.erase(slash == 0 ? 1 : slash);
    // A relative path is walked from the working directory itself, not from
    // a text of it that may lead elsewhere by the time it is walked.
    error_ = walk_.WalkFrom(full[0] == '/' ? -1 : AT_FDCWD, full);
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

namespace {

// Links followed at a final name, as the system follows them.
constexpr int kMaxFinalLinks = 40;

}  // namespace

int HoldFollowed(const stringEx& path, std::unique_ptr<CHeldName>* held, int* fd) KL_NOTHROW {
  if (fd != nullptr) *fd = -1;
  try {
    stringEx at(path);
    for (int links = 0;; ++links) {
      held->reset(new CHeldName(at));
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
      const size_t slash = at.rfind('/');
      at = text[0] == '/' || slash == stringEx::npos
               ? stringEx(text.data(), text.size())
               : stringEx(at, 0, slash + 1) + stringEx(text.data(), text.size());
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace internal
}  // namespace Kelu
