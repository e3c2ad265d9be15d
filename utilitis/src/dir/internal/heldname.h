// The name a single-file operation acts on, reached as the tree operations
// reach theirs: the directory that holds it is walked to from the root one
// name at a time (CPathWalk: a link on the way is followed only where it is
// the caller's or root's) and held for search alone, and the name itself is
// then looked at and acted on relative to that directory, so that what was
// looked at is what is moved, copied or removed.
//
//   const CHeldName file(path);
//   if (file.Error() == 0) PosixUnlinkAt(file.Fd(), file.Name(), 0);
#ifndef KELU_DIR_INTERNAL_HELDNAME_H_
#define KELU_DIR_INTERNAL_HELDNAME_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "dir/internal/pathwalk.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

class CHeldName {
 public:
  // path: in system form, read as a caller's path is (ReadOnText: ".." on
  // the text); a relative one is taken in the working directory itself, by
  // its descriptor, at any depth. A final "/" makes the name one of a
  // directory (DirOnly).
  explicit CHeldName(const stringEx& path) KL_NOTHROW;
  // The name that text, a symbolic link's, leads to from the link's
  // directory dirFd: walked as the system reads a link (".." from where the
  // walk has come).
  CHeldName(int dirFd, const std::string& text) KL_NOTHROW;
  CHeldName(const CHeldName&) = delete;
  CHeldName& operator=(const CHeldName&) = delete;

  // 0 when the directory that holds the name is held, else the errno of the
  // walk: ENOENT or ENOTDIR where part of it is missing or no directory,
  // EACCES for a link on the way that another user could have put there.
  int Error() const KL_NOTHROW { return error_; }
  // The held directory (O_PATH); -1 with Error() set.
  int Fd() const KL_NOTHROW { return error_ == 0 ? walk_.Fd() : -1; }
  const char* Name() const KL_NOTHROW { return name_.c_str(); }
  bool DirOnly() const KL_NOTHROW { return dirOnly_; }

  // The status of what the name holds (follow: of what a link there leads
  // to, as the system follows it). 0 or an errno (Error() where the
  // directory is not held; ENOTDIR for a name of a directory that holds
  // something else).
  int Look(struct stat* st, bool follow) const KL_NOTHROW;

 private:
  // Walks to the directory dir from the directory from (-1: the root; dir
  // absolute: the root too) and holds it, with name in it.
  void Hold(int from, const std::string& dir, std::string name, bool dirOnly) KL_NOTHROW;

  CPathWalk walk_;
  std::string name_;
  bool dirOnly_ = false;
  int error_ = 0;
};

// Holds the name that path (in system form, read as CHeldName reads it)
// leads to: a symbolic link there is followed only where it is the caller's
// or root's, as the walk follows one, its text walked from the directory
// that holds the link, as the system takes it; another user's is refused
// with EACCES, more than 40 ELOOP. With fd, what the name then holds (no
// link) is held by a descriptor of its own (O_PATH), so that what was looked
// at is what is acted on; a missing name gives the errno of that open. 0, or
// the errno of a way not taken (without fd a missing name is held as
// missing).
int HoldFollowed(const stringEx& path, std::unique_ptr<CHeldName>* held,
                 int* fd = nullptr) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_HELDNAME_H_
