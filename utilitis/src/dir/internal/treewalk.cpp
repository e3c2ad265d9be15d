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
  for (Frame& frame : frames_) {
    if (frame.fd >= 0) PosixClose(frame.fd);
  }
  frames_.clear();
  lowestOpen_ = 0;
  keepTop_ = false;
}

int DirChain::OpenLevel(int fd, const char* name, bool follow) const KL_NOTHROW {
  const int dir = PosixDirOpenAt(fd, name, follow ? kDirFlags & ~O_NOFOLLOW : kDirFlags, 0);
  if (dir >= 0 || errno != EACCES || !searchOnly_) return dir;
  return PosixDirOpenAt(fd, name, O_PATH | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW), 0);
}

int DirChain::OpenDir(int fd, const char* name, struct stat* st, bool follow) KL_NOTHROW {
  int dir;
  while ((dir = OpenLevel(fd, name, follow)) < 0) {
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

int DirChain::Push(int fd, const struct stat& st, const char* name, bool followed) KL_NOTHROW {
  try {
    frames_.push_back(Frame{fd, st.st_dev, st.st_ino, std::string(name), followed});
  } catch (...) {
    PosixClose(fd);
    return ENOMEM;
  }
  if (frames_.size() - lowestOpen_ > kHeldOpen) Shed();
  return 0;
}

int DirChain::Start(int dirFd, const char* name, struct stat* st) KL_NOTHROW {
  Close();
  const int fd = OpenDir(dirFd, name, st, false);
  return fd < 0 ? -fd : Push(fd, *st, name, false);
}

int DirChain::Adopt(int fd, struct stat* st) KL_NOTHROW {
  Close();
  if (PosixFStat(fd, st) != 0) {
    const int err = errno;
    PosixClose(fd);
    return err;
  }
  return Push(fd, *st, ".", false);
}

int DirChain::Enter(const char* name, const struct stat* expected, struct stat* st,
                    bool follow) KL_NOTHROW {
  struct stat own;
  if (st == nullptr) st = &own;
  const int fd = OpenDir(Fd(), name, st, follow);
  if (fd < 0) return -fd;
  if (expected != nullptr && !SameNode(*expected, *st)) {
    PosixClose(fd);
    return ESTALE;
  }
  return Push(fd, *st, name, follow);
}

int DirChain::Leave() KL_NOTHROW {
  const size_t n = frames_.size();
  if (n < 2) {
    Close();
    return 0;
  }
  Frame& parent = frames_[n - 2];
  if (parent.fd < 0) {
    // Only the current directory (and the top) is open: there is nothing to
    // shed.
    struct stat st;
    const int fd = OpenLevel(Fd(), "..", false);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && PosixFStat(fd, &st) != 0) err = errno;
    if (err == 0 && (st.st_dev != parent.dev || st.st_ino != parent.ino)) err = ESTALE;
    if (err != 0) {
      if (fd >= 0) PosixClose(fd);
      // A level entered through a link has its ".." elsewhere; else the
      // directory left was moved meanwhile.
      if (!frames_.back().followed || !keepTop_) return err;
      err = Reopen(n - 2);
      if (err != 0) return err;
    } else {
      parent.fd = fd;
      lowestOpen_ = n - 2;
    }
  }
  PosixClose(frames_.back().fd);
  frames_.pop_back();
  if (lowestOpen_ >= frames_.size()) lowestOpen_ = frames_.size() - 1;
  return 0;
}

int DirChain::Reopen(size_t level) KL_NOTHROW {
  // From the top, which is kept open, down to level; the last levels that
  // fit among those held open, and in the descriptors left, stay open.
  size_t keepFrom = level + 1 > kHeldOpen ? level + 1 - kHeldOpen : 1;
  int from = frames_[0].fd;  // the level above the one opened next
  size_t i = 1;
  int err = 0;
  for (; i <= level; ++i) {
    const Frame& frame = frames_[i];
    int fd;
    while ((fd = OpenLevel(from, frame.name.c_str(), frame.followed)) < 0) {
      err = errno;
      // Room for it: the highest level kept so far is let go.
      if (!OutOfDescriptors(err) || keepFrom + 1 >= i) break;
      PosixClose(frames_[keepFrom].fd);
      frames_[keepFrom].fd = -1;
      ++keepFrom;
      err = 0;
    }
    struct stat st;
    if (fd >= 0 && PosixFStat(fd, &st) != 0) err = errno;
    if (fd >= 0 && err == 0 && (st.st_dev != frame.dev || st.st_ino != frame.ino)) err = ESTALE;
    if (err != 0 && fd >= 0) PosixClose(fd);
    if (from != frames_[0].fd && i - 1 < keepFrom) PosixClose(from);
    if (err != 0) break;
    if (i >= keepFrom) frames_[i].fd = fd;
    from = fd;
  }
  if (err != 0) {
    for (size_t j = keepFrom; j < i; ++j) {
      PosixClose(frames_[j].fd);
      frames_[j].fd = -1;
    }
    return err;
  }
  lowestOpen_ = keepFrom;
  return 0;
}

bool DirChain::Shed() KL_NOTHROW {
  // The top stays where it is kept; below it the highest open level goes.
  size_t low = lowestOpen_;
  if (keepTop_ && low == 0) low = 1;
  if (frames_.size() < low + 2) return false;
  PosixClose(frames_[low].fd);
  frames_[low].fd = -1;
  lowestOpen_ = low + 1;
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

int DirChain::Read(std::vector<DirName>& out, bool dots) KL_THROWS(dirExp) {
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
    if (!dots && IsDotName(e->d_name)) continue;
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
