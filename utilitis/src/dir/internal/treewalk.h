// The descriptor walk behind the tree operations and the listings: the chain
// of directories from the top of a tree down to the one worked in, each
// opened relative to its parent's descriptor and, unless the walk is asked to
// follow links, never through a symbolic link, so that a name another user
// swaps for a link while a walk runs is never entered. Depth is bounded by
// nothing but memory: only the deepest directories stay open, and one left
// for its parent is reopened through ".." and checked to be the directory
// that was left; where ".." leads elsewhere (a level entered through a link),
// the parent is reopened by its names from the top, which a walk that
// follows links keeps open, each level checked again.
#ifndef KELU_DIR_INTERNAL_TREEWALK_H_
#define KELU_DIR_INTERNAL_TREEWALK_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// One entry of a directory read by descriptor: its name and, where the file
// system tells, its type (a DT_ value; DT_UNKNOWN where it does not).
struct DirName {
  std::string name;
  unsigned char type;
};

class DirChain {
 public:
  DirChain() = default;
  ~DirChain();
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;

  // Opens the directory name of dirFd (not a link) as the top of the chain
  // and takes its status into st. 0, or the errno of the failure (ELOOP or
  // ENOTDIR for a link or a file).
  int Start(int dirFd, const char* name, struct stat* st) KL_NOTHROW;
  // Takes the open directory fd (closed by the chain from now on, also on
  // failure) as the top of the chain; its status goes to st. 0 or an errno.
  int Adopt(int fd, struct stat* st) KL_NOTHROW;
  // Keeps the top of the chain open from now on, so that levels entered
  // through links can be reopened by their names.
  void KeepTop() KL_NOTHROW { keepTop_ = true; }
  // From now on, a directory the caller may not read is opened for search
  // alone (O_PATH), for a chain that only makes, opens and removes names in
  // its directories: Read, and calls that need a descriptor open for
  // reading, then fail on it.
  void AllowSearchOnly() KL_NOTHROW { searchOnly_ = true; }
  // Enters the subdirectory name of the current directory, refusing a link
  // (with follow, what a link names is entered), and one that is not the
  // directory expected describes (when given; ESTALE then). Its status goes
  // to st. 0 or an errno.
  int Enter(const char* name, const struct stat* expected, struct stat* st,
            bool follow = false) KL_NOTHROW;
  // Goes back to the parent of the current directory, reopening it where it
  // was closed: through "..", or for a level entered with follow whose ".."
  // is elsewhere, by the names from the top. One that is not the directory
  // left gives ESTALE. 0 or an errno; the chain is unchanged on failure.
  int Leave() KL_NOTHROW;
  // Closes every descriptor.
  void Close() KL_NOTHROW;

  // The descriptor of the current directory (always open).
  int Fd() const KL_NOTHROW { return frames_.back().fd; }
  // Device and inode of the current directory.
  dev_t Dev() const KL_NOTHROW { return frames_.back().dev; }
  size_t Depth() const KL_NOTHROW { return frames_.size(); }
  // The name of the directory at level i (0: the top) in its parent.
  const std::string& NameAt(size_t i) const KL_NOTHROW { return frames_[i].name; }

  // openat of name in the current directory; when descriptors run out, held
  // ancestors are closed to make room and the open tried again.
  int OpenAt(const char* name, int flags, mode_t mode) KL_NOTHROW;
  // Closes the held descriptor of the highest ancestor still open to make
  // room for another; false when only the current directory is open.
  bool Shed() KL_NOTHROW;

  // Appends the entries of the current directory to out, "." and ".." only
  // with dots; dirExp 18 when reading fails (out then holds what was read
  // before), else 0 or the errno of opening it for reading.
  int Read(std::vector<DirName>& out, bool dots = false) KL_THROWS(dirExp);

  // The path of the current directory below top ("top/a/b"), for messages;
  // with name, the path of that entry in it.
  stringEx Shown(const stringEx& top, const char* name = nullptr) const;
  // The path of the entry name of the current directory relative to the top.
  std::string Relative(const char* name) const;

 private:
  struct Frame {
    int fd;  // -1 once shed
    dev_t dev;
    ino_t ino;
    std::string name;
    bool followed;  // entered with follow
  };
  // openat of name in fd as a directory, through a link only with follow:
  // for reading, else (see AllowSearchOnly) for search alone.
  int OpenLevel(int fd, const char* name, bool follow) const KL_NOTHROW;
  // Opens name in fd as a directory, through a link only with follow; fills
  // st.
  int OpenDir(int fd, const char* name, struct stat* st, bool follow) KL_NOTHROW;
  // Takes fd as the new current directory; ENOMEM (fd closed) or 0.
  int Push(int fd, const struct stat& st, const char* name, bool followed) KL_NOTHROW;
  // Reopens the shed level level by the names from the top, leaving the
  // levels up to it that fit among those held open; 0 or an errno (the
  // chain unchanged).
  int Reopen(size_t level) KL_NOTHROW;

  // Levels [lowestOpen_, size) hold open descriptors, and the top too with
  // keepTop_; the others were shed.
  std::vector<Frame> frames_;
  size_t lowestOpen_ = 0;
  bool keepTop_ = false;
  bool searchOnly_ = false;
};

// True when two statuses name one file.
inline bool SameNode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_TREEWALK_H_
