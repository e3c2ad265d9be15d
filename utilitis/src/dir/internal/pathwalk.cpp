/*
 * Walks paths one name at a time through O_PATH descriptors, keeping a stack of names still to
 * walk so that a trusted link's text is put in front of the rest of the path and read from the
 * link's directory. Walk, WalkFrom and WalkGiven each first close what an earlier walk held;
 * WalkAt then leaves the deepest directory reached on held_ and, where a name is missing, that
 * name and the rest in missing_. MakeMissing creates those names from there, noting in made_ which
 * it made, so that RemoveMade can take them away again, innermost first. ReadOnText settles "."
 * and ".." on the text alone, before any walk.
 */
#include "dir/internal/pathwalk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "dir/internal/treewalk.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"

namespace Kelu {
namespace internal {
namespace {

// Links followed in one walk, as the system allows.
constexpr int kMaxLinks = 40;

// A name still to walk, and whether it comes from a link's text.
struct Pending {
  std::string name;
  bool fromLink;
};

// Puts the names of the path text (of length n) on top of pending, so that
// its first name comes out first.
void PushNames(std::vector<Pending>& pending, const char* text, size_t n, bool fromLink) {
  // Only the names pushed now are reversed: "a/b" pushed onto [x] gives [x, b, a], so a comes out
  // first and x after the whole text.
  const size_t base = pending.size();
  size_t at = 0;
  while (at < n) {
    size_t end = at;
    while (end < n && text[end] != '/') ++end;
    // Empty names (from "//") and "." are dropped; ".." is kept, so the system climbs it from the
    // directory reached.
    if (end > at && !(end - at == 1 && text[at] == '.')) {
      pending.push_back(Pending{std::string(text + at, end - at), fromLink});
    }
    at = end + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(base), pending.end());
}

int OpenRoot() KL_NOTHROW { return PosixDirOpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0); }

}  // namespace

std::string ReadOnText(const char* text, size_t n) {
  const bool absolute = n > 0 && text[0] == '/';
  std::string out(absolute ? "/" : "");
  // Where the names that a ".." may take away begin: after the root, or
  // after the leading ".." of a relative path.
  size_t kept = out.size();
  size_t at = 0;
  while (at < n) {
    size_t end = at;
    while (end < n && text[end] != '/') ++end;
    const size_t len = end - at;
    if (len == 2 && text[at] == '.' && text[at + 1] == '.') {
      if (out.size() > kept) {
        // Takes away the last name, never below kept: "/a/b" becomes "/a", and "/a" becomes "/"
        // because its slash at 0 lies before kept (1).
        const size_t slash = out.rfind('/', out.size() - 1);
        out.erase(slash == std::string::npos || slash < kept ? kept : slash);
      } else if (!absolute) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        kept = out.size();
      }
    } else if (len != 0 && !(len == 1 && text[at] == '.')) {
      // No "/" is added after the root's own "/" or at the start of a relative path.
      if (out.size() > (absolute ? 1u : 0u)) out.push_back('/');
      out.append(text + at, len);
    }
    at = end + 1;
  }
  if (out.empty()) out = ".";
  // A final "/" of the text is kept, except where out is already "/".
  if (n > 0 && text[n - 1] == '/' && out.back() != '/') out.push_back('/');
  return out;
}

bool HasDotNames(const char* text, size_t n) KL_NOTHROW {
  for (size_t at = 0; at < n;) {
    size_t end = at;
    while (end < n && text[end] != '/') ++end;
    const size_t len = end - at;
    // Matches a name of one or two characters that starts and ends with ".", which is "." or "..";
    // ".x" does not match.
    if ((len == 1 || len == 2) && text[at] == '.' && text[end - 1] == '.') return true;
    at = end + 1;
  }
  return false;
}

GivenName::GivenName(const char* text, size_t n) {
  std::string full = ReadOnText(text, n);
  dirOnly = full.back() == '/';
  // The final "/" is only noted; the root keeps it as its whole text.
  if (dirOnly && full.size() > 1) full.pop_back();
  const size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    name = full;  // in the working directory
  } else if (full.size() == 1) {
    dir = full;  // the root
    name = ".";
  } else {
    name = full.substr(slash + 1);
    // A name directly below the root keeps "/" as its directory.
    dir = full.substr(0, slash == 0 ? 1 : slash);
  }
}

int ReadLinkAt(int dirFd, const char* name, const std::function<int(const struct stat&)>& check,
               std::string* text) KL_NOTHROW {
  // O_NOFOLLOW opens the link itself, so check sees, and the empty name reads, the same inode.
  const int fd = PosixDirOpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return errno;
  struct stat st;
  int err = PosixFStat(fd, &st) == 0 ? 0 : errno;
  if (err == 0) err = check(st);
  if (err == 0) {
    try {
      std::unique_ptr<char[]> buffer(new char[PATH_MAX]);
      const ssize_t n = PosixReadLinkAt(fd, "", buffer.get(), PATH_MAX);
      if (n < 0) {
        err = errno;
      } else if (n >= PATH_MAX) {
        err = ENAMETOOLONG;
      } else {
        text->assign(buffer.get(), static_cast<size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  PosixClose(fd);
  return err;
}

int ReadTrustedLink(int dirFd, const char* name, std::string* text) KL_NOTHROW {
  return ReadLinkAt(
      dirFd, name,
      [](const struct stat& st) {
        if (!S_ISLNK(st.st_mode)) return ENOTDIR;
        return st.st_uid != geteuid() && st.st_uid != 0 ? EACCES : 0;
      },
      text);
}

CPathWalk::~CPathWalk() { Close(); }

void CPathWalk::Close() KL_NOTHROW {
  for (const int fd : held_) PosixClose(fd);
  held_.clear();
  missing_.clear();
  made_.clear();
}

int CPathWalk::Walk(const stringEx& path) KL_NOTHROW {
  Close();
  return WalkAt(-1, path.c_str(), path.size());
}

int CPathWalk::WalkFrom(int dirFd, const std::string& text) KL_NOTHROW {
  Close();
  return WalkAt(dirFd, text.c_str(), text.size());
}

int CPathWalk::WalkGiven(const stringEx& path) KL_NOTHROW {
  try {
    return WalkFrom(AT_FDCWD, ReadOnText(path.c_str(), path.size()));
  } catch (const std::bad_alloc&) {
    Close();
    return ENOMEM;
  }
}

int CPathWalk::WalkAt(int dirFd, const char* text, size_t n) KL_NOTHROW {
  try {
    std::vector<Pending> pending;
    PushNames(pending, text, n, false);
    // -1 selects the root; AT_FDCWD is negative too but stands for the working directory.
    int at = (dirFd < 0 && dirFd != AT_FDCWD) || (n > 0 && text[0] == '/')
                 ? OpenRoot()
                 : PosixDirOpenAt(dirFd, ".", O_PATH | O_DIRECTORY, 0);
    if (at < 0) return errno;
    int links = 0;
    int err = 0;
    while (err == 0 && !pending.empty()) {
      const Pending next = std::move(pending.back());
      pending.pop_back();
      // With O_NOFOLLOW a link fails with ELOOP or ENOTDIR instead of being followed, so it
      // reaches the trusted reading below.
      const int fd = PosixDirOpenAt(at, next.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
      if (fd >= 0) {
        PosixClose(at);
        at = fd;
        continue;
      }
      err = errno;
      if (err == ENOENT) {
        // A missing name inside a link's text records nothing missing and holds nothing.
        if (next.fromLink) break;  // a link that leads nowhere
        // The missing name and every name after it are recorded in path order, since the next name
        // sits at the back of pending.
        missing_.push_back(next.name);
        while (!pending.empty()) {
          missing_.push_back(std::move(pending.back().name));
          pending.pop_back();
        }
        held_.push_back(at);
        return ENOENT;
      }
      if (err != ENOTDIR && err != ELOOP) break;
      // A link (followed only where it is trusted), or no directory.
      std::string text;
      err = ReadTrustedLink(at, next.name.c_str(), &text);
      // Counts only links actually read, up to kMaxLinks.
      if (err == 0 && ++links > kMaxLinks) err = ELOOP;
      if (err != 0) break;
      // An absolute text restarts at the root; a relative one goes on from the link's directory,
      // at.
      if (!text.empty() && text[0] == '/') {
        PosixClose(at);
        at = OpenRoot();
        if (at < 0) return errno;
      }
      PushNames(pending, text.c_str(), text.size(), true);
    }
    if (err != 0) {
      PosixClose(at);
      return err;
    }
    held_.push_back(at);
    return 0;
  } catch (const std::bad_alloc&) {
    Close();
    return ENOMEM;
  }
}

int CPathWalk::MakeMissing() KL_NOTHROW {
  if (held_.empty()) return EBADF;
  try {
    // held_ has one directory more than the missing names dealt with so far; the loop runs until
    // each of them has its own.
    while (held_.size() - 1 < missing_.size()) {
      const std::string& name = missing_[held_.size() - 1];
      const bool made = PosixMkdirAt(Fd(), name.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) return errno;
      // An empty name marks a directory found rather than made, which RemoveMade leaves in place.
      made_.push_back(made ? name : std::string());
      const int fd = PosixDirOpenAt(Fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
      if (fd < 0) {
        const int err = errno;
        made_.pop_back();
        // A directory made here that cannot be opened (replaced meanwhile) is removed again.
        if (made) PosixUnlinkAt(Fd(), name.c_str(), AT_REMOVEDIR);
        return err;
      }
      held_.push_back(fd);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void CPathWalk::RemoveMade() KL_NOTHROW {
  while (held_.size() > 1) {
    const std::string name = made_.back();
    struct stat was;
    // The status is taken before the descriptor closes, so that SameNode below refuses to remove
    // another directory that took the name.
    const bool known = PosixFStat(held_.back(), &was) == 0;
    PosixClose(held_.back());
    held_.pop_back();
    made_.pop_back();
    if (name.empty()) continue;  // there before
    struct stat now;
    if (!known || PosixFStatAt(Fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameNode(now, was) || PosixUnlinkAt(Fd(), name.c_str(), AT_REMOVEDIR) != 0) {
      break;  // changed meanwhile, or no longer empty
    }
  }
}

int IsWithin(int fd, const struct stat& dir, bool* within) KL_NOTHROW {
  *within = false;
  int at = PosixDirOpenAt(fd, ".", O_PATH | O_DIRECTORY, 0);
  if (at < 0) return errno;
  struct stat st;
  int err = PosixFStat(at, &st) == 0 ? 0 : errno;
  // Sets *within for each directory looked at, so it ends true only where dir was met.
  while (err == 0 && !(*within = SameNode(st, dir))) {
    const int up = PosixDirOpenAt(at, "..", O_PATH | O_DIRECTORY, 0);
    if (up < 0) {
      err = errno;
      break;
    }
    struct stat parent;
    err = PosixFStat(up, &parent) == 0 ? 0 : errno;
    PosixClose(at);
    at = up;
    if (err != 0 || SameNode(parent, st)) break;  // the root is its own parent
    st = parent;
  }
  PosixClose(at);
  return err;
}

}  // namespace internal
}  // namespace Kelu
