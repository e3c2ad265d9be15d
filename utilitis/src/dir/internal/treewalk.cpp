#include "dir/internal/treewalk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "dir/internal/entries.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace Kelu {
namespace internal {
namespace {

// Descriptors a chain keeps open at once: enough that a walk of an ordinary
// tree never reopens a directory, few enough that two chains and the files
// they copy fit well within the smallest common limits.
constexpr size_t kHeldOpen = 24;

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY;

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

DirChain::~DirChain() { Close(); }

void DirChain::Close() KL_NOTHROW {
  for (size_t i = lowestOpen_; i < frames_.size(); ++i) PosixClose(frames_[i].fd);
  frames_.clear();
  lowestOpen_ = 0;
}

int DirChain::OpenDir(int fd, const char* name, struct stat* st) KL_NOTHROW {
  int dir;
  while ((dir = PosixDirOpenAt(fd, name, kDirFlags, 0)) < 0) {
    const int err = errno;
    if (!OutOfDescriptors(err) || !Shed()) return -err;
  }
  if (PosixFStat(dir, st) != 0) {
    const int err = errno;
    PosixClose(dir);
    return -err;
  }
  return dir;
}

int DirChain::Push(int fd, const struct stat& st, const char* name) KL_NOTHROW {
  try {
    frames_.push_back(Frame{fd, st.st_dev, st.st_ino, std::string(name)});
  } catch (...) {
    PosixClose(fd);
    return ENOMEM;
  }
  if (frames_.size() - lowestOpen_ > kHeldOpen) Shed();
  return 0;
}

int DirChain::Start(int dirFd, const char* name, struct stat* st) KL_NOTHROW {
  Close();
  const int fd = OpenDir(dirFd, name, st);
  return fd < 0 ? -fd : Push(fd, *st, name);
}

int DirChain::Adopt(int fd, struct stat* st) KL_NOTHROW {
  Close();
  if (PosixFStat(fd, st) != 0) {
    const int err = errno;
    PosixClose(fd);
    return err;
  }
  return Push(fd, *st, ".");
}

int DirChain::Enter(const char* name, const struct stat* expected, struct stat* st) KL_NOTHROW {
  struct stat own;
  if (st == nullptr) st = &own;
  const int fd = OpenDir(Fd(), name, st);
  if (fd < 0) return -fd;
  if (expected != nullptr && !SameNode(*expected, *st)) {
    PosixClose(fd);
    return ESTALE;
  }
  return Push(fd, *st, name);
}

int DirChain::Leave() KL_NOTHROW {
  const size_t n = frames_.size();
  if (n < 2) {
    Close();
    return 0;
  }
  Frame& parent = frames_[n - 2];
  if (lowestOpen_ == n - 1) {
    // Only the current directory is open: there is nothing to shed.
    struct stat st;
    const int fd = PosixDirOpenAt(Fd(), "..", kDirFlags, 0);
    if (fd < 0) return errno;
    if (PosixFStat(fd, &st) != 0) {
      const int err = errno;
      PosixClose(fd);
      return err;
    }
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      // The directory left was moved elsewhere meanwhile.
      PosixClose(fd);
      return ESTALE;
    }
    parent.fd = fd;
    lowestOpen_ = n - 2;
  }
  PosixClose(frames_.back().fd);
  frames_.pop_back();
  return 0;
}

bool DirChain::Shed() KL_NOTHROW {
  if (frames_.size() - lowestOpen_ < 2) return false;
  PosixClose(frames_[lowestOpen_].fd);
  frames_[lowestOpen_].fd = -1;
  ++lowestOpen_;
  return true;
}

int DirChain::OpenAt(const char* name, int flags, mode_t mode) KL_NOTHROW {
  int fd;
  while ((fd = PosixDirOpenAt(Fd(), name, flags, mode)) < 0) {
    const int err = errno;
    if (!OutOfDescriptors(err) || !Shed()) {
      errno = err;
      return -1;
    }
  }
  return fd;
}

int DirChain::Read(std::vector<DirName>& out) KL_THROWS(dirExp) {
  // A description of its own, so that the held descriptor's offset is never
  // moved.
  const int fd = OpenAt(".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno;
  DIR* dir = PosixDirFdOpen(fd);
  if (dir == nullptr) {
    const int err = errno;
    PosixClose(fd);
    return err;
  }
  DirStream stream(dir);
  while (const struct dirent* e = PosixReadDir(dir)) {
    if (IsDotName(e->d_name)) continue;
    out.push_back(DirName{std::string(e->d_name), e->d_type});
  }
  return 0;
}

stringEx DirChain::Shown(const stringEx& top, const char* name) const {
  stringEx path(top);
  for (size_t i = 1; i < frames_.size(); ++i) {
    path.push_back('/');
    path.append(frames_[i].name.data(), frames_[i].name.size());
  }
  if (name != nullptr) {
    path.push_back('/');
    path.append(name);
  }
  return path;
}

std::string DirChain::Relative(const char* name) const {
  std::string path;
  for (size_t i = 1; i < frames_.size(); ++i) {
    path.append(frames_[i].name);
    path.push_back('/');
  }
  path.append(name);
  return path;
}

}  // namespace internal
}  // namespace Kelu
