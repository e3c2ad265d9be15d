// Helpers of the listing, file-operation and tree tests: building small trees
// with plain system calls and reading them back.
#ifndef KELU_TESTS_DIR_DIR_TREE_UTIL_H_
#define KELU_TESTS_DIR_DIR_TREE_UTIL_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/not_regular.h"
#include "common/seam.h"
#include "dir/posix_dir.h"
#include "string/stringex.h"

namespace kelu_test {

// Writes text to path (created or emptied), making no directories.
inline bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The content of path, or "<missing>".
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when something (also a dangling link) has that name.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The permission bits of path, -1 when it has no status.
inline int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The names in dir but "." and "..", sorted; empty when it cannot be read.
inline std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The strings of a listing, sorted.
inline std::vector<std::string> Sorted(const std::vector<Kelu::stringEx>& list) {
  std::vector<std::string> out;
  for (const Kelu::stringEx& s : list) out.emplace_back(s.c_str(), s.size());
  std::sort(out.begin(), out.end());
  return out;
}

// Names under dir (plain texts), sorted.
inline std::vector<std::string> Under(const std::string& dir, std::vector<std::string> names) {
  for (std::string& n : names) n = dir + "/" + n;
  std::sort(names.begin(), names.end());
  return names;
}

// The renames and the links (linkat) of the directory component read as
// crossing file systems (EXDEV) for the life of the object: all of them with
// everyRename, else all but those that put a copy the component made beside
// its destination ("kl....tmp") in place, which stay inside one directory.
inline bool& CrossDevicesEvery() {
  static bool every = false;
  return every;
}
class CrossDevices {
 public:
  explicit CrossDevices(bool everyRename = false)
      : rename_(Kelu::GetDirPosixCalls().rename, Rename),
        rename2_(Kelu::GetDirPosixCalls().renameat2, Rename2),
        linkat_(Kelu::GetDirPosixCalls().linkat, LinkAt) {
    CrossDevicesEvery() = everyRename;
  }

 private:
  static bool Crosses(const char* from) {
    const char* slash = strrchr(from, '/');
    const std::string name = slash == nullptr ? from : slash + 1;
    const bool copy = name.size() > 6 && name.compare(0, 2, "kl") == 0 &&
                      name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (!CrossDevicesEvery() && copy) return false;
    errno = EXDEV;
    return true;
  }
  static int Rename(const char* from, const char* to) {
    return Crosses(from) ? -1 : ::rename(from, to);
  }
  static int Rename2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    return Crosses(from) ? -1 : ::renameat2(fromDir, from, toDir, to, flags);
  }
  static int LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return Crosses(from) ? -1 : ::linkat(fromDir, from, toDir, to, flags);
  }
  ScopedSeam<int (*)(const char*, const char*)> rename_;
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename2_;
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> linkat_;
};
// An open of the file component that swaps the file at path for a FIFO (which
// has no writer) just before the system opens it.
struct FifoAtOpen {
  static std::string& Path() { return SwappedAtOpen(); }
  static int Open(const char* p, int flags, mode_t mode) {
    return SwapForFifoAtOpen(p, flags, mode);
  }
  // The same for an open of the directory component relative to the
  // directory that holds path (a file's open, not a directory's).
  static int OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    const std::string& p = Path();
    const size_t slash = p.rfind('/');
    struct stat dir;
    struct stat held;
    if ((flags & (O_PATH | O_DIRECTORY)) == 0 && slash != std::string::npos &&
        p.compare(slash + 1, std::string::npos, name) == 0 &&
        stat(p.substr(0, slash).c_str(), &dir) == 0 && fstat(dirFd, &held) == 0 &&
        dir.st_dev == held.st_dev && dir.st_ino == held.st_ino &&
        (unlinkat(dirFd, name, 0) != 0 || mkfifoat(dirFd, name, 0600) != 0)) {
      return -1;
    }
    return openat(dirFd, name, flags, mode);
  }
};

// The head of the nesting failure of where ("CDir::DuplicateDir"...) for a
// copy or move of dir into dir/in.
inline std::string NestingHead(const std::string& where, const std::string& dir) {
  return where + " - dir nesting found in recursive copy mode\n  dir to copy         = " + dir +
         "\n  dir to copy to      = " + dir + "/in\n  current working dir = ";
}

// A chain of directories named name, depth levels below root, each holding
// a file "f" with the text of its level; built by descriptors, so no path
// longer than root's is ever handed to the system.
inline bool BuildChain(const std::string& root, const std::string& name, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 1; fd >= 0 && level <= depth; ++level) {
    int next = -1;
    if (mkdirat(fd, name.c_str(), 0755) == 0) {
      next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    }
    close(fd);
    fd = next;
    if (fd < 0) break;
    const std::string text = std::to_string(level);
    const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool written = f >= 0 && write(f, text.data(), text.size()) == ssize_t(text.size());
    if (f >= 0) close(f);
    if (!written) {
      close(fd);
      return false;
    }
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

// How deep the chain BuildChain made below root reaches with every level's
// file in place and right: the depth, or the first level that is wrong,
// less one.
inline int ChainDepth(const std::string& root, const std::string& name) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  int level = 0;
  while (fd >= 0) {
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(fd);
    fd = next;
    if (fd < 0) break;
    char buf[16];
    const int f = openat(fd, "f", O_RDONLY);
    const ssize_t n = f >= 0 ? read(f, buf, sizeof(buf)) : -1;
    if (f >= 0) close(f);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != std::to_string(level + 1)) break;
    ++level;
  }
  if (fd >= 0) close(fd);
  return level;
}

// Removes what BuildChain made below root (also when a copy or removal
// stopped part way): down to the bottom, then up through "..".
inline void RemoveChain(const std::string& root, const std::string& name) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  int depth = 0;
  while (fd >= 0) {
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) break;
    close(fd);
    fd = next;
    ++depth;
  }
  for (; fd >= 0 && depth > 0; --depth) {
    unlinkat(fd, "f", 0);
    const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = up;
    if (fd >= 0) unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  if (fd >= 0) close(fd);
}

// Every name below root (links not followed into), each as its path below
// root and a letter of its kind (d, l, f), sorted: a tree's shape, to tell
// that nothing was made or removed in it.
inline std::vector<std::string> TreeListing(const std::string& root) {
  std::vector<std::string> names;
  const std::function<void(const std::string&)> walk = [&](const std::string& below) {
    for (const std::string& name : EntryNames(below.empty() ? root : root + "/" + below)) {
      const std::string path = below.empty() ? name : below + "/" + name;
      struct stat st;
      if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
      const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
      names.push_back(path + " " + kind);
      if (kind == 'd') walk(path);
    }
  };
  walk(std::string());
  std::sort(names.begin(), names.end());
  return names;
}

// Device and inode of path (links not followed); {0, 0} when it has none.
inline std::pair<dev_t, ino_t> NodeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// True when the open descriptor fd is the directory node.
inline bool FdIs(int fd, const std::pair<dev_t, ino_t>& node) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == node.first && st.st_ino == node.second;
}

// An openat of the directory component that refuses to open one directory
// (named by its full path, with or without a final "/") with an errno (no
// read permission, no descriptor left).
struct RefuseOpenDir {
  static std::string& Path() {
    static std::string path;
    return path;
  }
  static int& Error() {
    static int error;
    return error;
  }
  static int OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    std::string path = Path();
    if (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.compare(slash + 1, std::string::npos, name) == 0 &&
        FdIs(dirFd, NodeOf(path.substr(0, slash)))) {
      errno = Error();
      return -1;
    }
    return ::openat(dirFd, name, flags, mode);
  }
};

// Another user's move at one moment of a tree operation: the directory at
// path goes to path + ".away" and a symbolic link to target takes its name.
inline void SwapForLink(const std::string& path, const std::string& target) {
  if (rename(path.c_str(), (path + ".away").c_str()) != 0 ||
      symlink(target.c_str(), path.c_str()) != 0) {
    abort();
  }
}

// What a move carries besides files, links and directories, as mv carries
// it: a FIFO, a socket file and (where the test runs as root, which alone
// may make one) a character device, each with its owner (given away as
// root), mode and times.
struct SpecialEntry {
  const char* name;
  mode_t type;
  dev_t rdev;
  mode_t mode;
  bool Made() const { return type != S_IFCHR || geteuid() == 0; }
};
const SpecialEntry kSpecialEntries[] = {
    {"pipe", S_IFIFO, 0, 0640},
    {"sock", S_IFSOCK, 0, 0604},
    {"null", S_IFCHR, makedev(1, 3), 0620},
};
const time_t kSpecialMtime = 1200000000;

// Makes the entries of kSpecialEntries in dir.
inline bool MakeSpecialEntries(const std::string& dir) {
  const struct timespec times[2] = {{kSpecialMtime - 1, 0}, {kSpecialMtime, 0}};
  for (const SpecialEntry& e : kSpecialEntries) {
    if (!e.Made()) continue;
    const std::string path = dir + "/" + e.name;
    if (mknod(path.c_str(), e.type | 0600, e.rdev) != 0 || chmod(path.c_str(), e.mode) != 0 ||
        (geteuid() == 0 && lchown(path.c_str(), 65534, 65534) != 0) ||
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
  }
  return true;
}

// What the entries of kSpecialEntries in dir lack of what MakeSpecialEntries
// gave them; empty when they hold it all.
inline std::string SpecialEntriesDiffer(const std::string& dir) {
  std::string differs;
  for (const SpecialEntry& e : kSpecialEntries) {
    if (!e.Made()) continue;
    struct stat st;
    const std::string path = dir + "/" + e.name;
    if (lstat(path.c_str(), &st) != 0) {
      differs += path + " is missing; ";
    } else if ((st.st_mode & S_IFMT) != e.type || st.st_rdev != e.rdev ||
               (st.st_mode & 07777) != e.mode || st.st_mtim.tv_sec != kSpecialMtime ||
               (geteuid() == 0 && (st.st_uid != 65534 || st.st_gid != 65534))) {
      char line[160];
      snprintf(line, sizeof line, "%s: mode %o, device %lx, mtime %ld, owner %u:%u; ",
               path.c_str(), static_cast<unsigned>(st.st_mode),
               static_cast<unsigned long>(st.st_rdev), static_cast<long>(st.st_mtim.tv_sec),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
      differs += line;
    }
  }
  return differs;
}

// Another open file of path held under an exclusive flock for the life of
// the object, as another process holds it (the lock belongs to the open
// file, so it keeps out this process's other opens too).
class ExclusiveFlock {
 public:
  explicit ExclusiveFlock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~ExclusiveFlock() {
    if (fd_ >= 0) close(fd_);
  }
  ExclusiveFlock(const ExclusiveFlock&) = delete;
  ExclusiveFlock& operator=(const ExclusiveFlock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// How finely a file system keeps change times: to the tick of the kernel's
// clock (ext2 here, whose times are never fine-grained; every file system
// did so before kernels 6.13), to whole seconds (ext4 with 128-byte
// inodes; ext2 and ext3 made so, hfsplus), or to the nanosecond (ext4, whose
// times a status asked for makes fine-grained from kernels 6.13 on).
enum class TimeGrain { kTick, kSecond, kNanosecond };

inline const char* TimeGrainName(TimeGrain grain) {
  return grain == TimeGrain::kTick     ? "ext2, times of the clock's tick"
         : grain == TimeGrain::kSecond ? "ext4 with 128-byte inodes, times of whole seconds"
                                       : "ext4, times of nanoseconds";
}

// In a forked child: a mount namespace of the child's own, with an image of
// a file system that keeps times as grain says made beside each of dirs (as
// dir + ".img") and mounted on it (extended attributes allowed). False where
// that cannot be done here (no root, no loop device, no mkfs).
inline bool MountTimeGrainFileSystems(const std::vector<std::string>& dirs, TimeGrain grain) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const char* mkfs = grain == TimeGrain::kTick     ? "mkfs.ext2 -q -F -I 256"
                     : grain == TimeGrain::kSecond ? "mkfs.ext4 -q -F -I 128"
                                                   : "mkfs.ext4 -q -F -I 256";
  const char* type = grain == TimeGrain::kTick ? "ext2" : "ext4";
  for (const std::string& d : dirs) {
    const int fd = open((d + ".img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, 8 << 20) == 0;
    if (fd >= 0) close(fd);
    if (!made || (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) ||
        system((std::string(mkfs) + " '" + d + ".img' >/dev/null 2>&1").c_str()) != 0 ||
        system(("mount -t " + std::string(type) + " -o loop,user_xattr '" + d + ".img' '" + d +
                "' >/dev/null 2>&1")
                   .c_str()) != 0) {
      return false;
    }
  }
  return true;
}

// The same for file systems of the clock's tick (ext2).
inline bool MountTickTimeFileSystems(const std::vector<std::string>& dirs) {
  return MountTimeGrainFileSystems(dirs, TimeGrain::kTick);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_DIR_DIR_TREE_UTIL_H_
