// The descriptor of a store file being loaded or saved, and the file that
// replaces it on a save.
#include "registry/internal/regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

namespace {

// How often an opener starts again when the name was given to another file
// between its open and its lock, and how many symbolic links a save follows.
constexpr int kMaxReopen = 100;
constexpr int kMaxLinks = 40;

const char* KindOf(mode_t mode) KL_NOTHROW {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "other";
}

sysfileExp Failure(const char* where, const char* what, const stringEx& path, int err, int code) {
  CErrMsg message(where, what);
  message.Field("file path", path);
  if (err != 0) message.SysError(err, nullptr, 0);
  return sysfileExp(message.Text(), code);
}

// True when path (links followed) names the file status describes.
bool NamesFile(const stringEx& path, const struct stat& status) KL_NOTHROW {
  struct stat named;
  while (GetDirPosixCalls().stat(path.c_str(), &named) != 0) {
    if (errno != EINTR) return false;
  }
  return named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

// The folder part of an absolute name, with its final "/".
stringEx FolderOf(const stringEx& path) {
  const size_t slash = path.rfind('/');
  return slash == stringEx::npos ? stringEx("./") : path.substr(0, slash + 1);
}

// The name path leads to when its last component is a symbolic link (and
// the link's target one too, and so on): the file a save replaces, so that
// the link stays a link. Relative targets are taken in the link's folder.
stringEx FollowLinks(const stringEx& path, const char* where) KL_THROWS(sysfileExp) {
  stringEx name(path);
  for (int hop = 0;; ++hop) {
    struct stat status;
    if (PosixLStat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return name;
    if (hop == kMaxLinks) throw Failure(where, "failed open specified file", path, ELOOP, 4);
    char target[4096];
    const ssize_t n = PosixReadLink(name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
      throw Failure(where, "failed open specified file", name,
                    n < 0 ? errno : (n == 0 ? ENOENT : ENAMETOOLONG), 4);
    }
    const stringEx text(target, static_cast<size_t>(n));
    name = text[0] == '/' ? text : FolderOf(name) + text;
  }
}

// Threads within a ForkFence, forks under way (between their prepare handler
// and the handler after), and the calling thread's depth of fences.
std::atomic<int> g_fenced(0);
std::atomic<int> g_forking(0);
thread_local int t_fenceDepth = 0;

// The listed descriptors (g_listLock). Only threads within a fence change the
// list, so no fork finds the lock held.
pthread_mutex_t g_listLock = PTHREAD_MUTEX_INITIALIZER;
ListedLock* g_listed = nullptr;

// A fence entered counts itself before it looks for a fork, and a fork marks
// itself before it counts the fences: of the two, at least one sees the other.
// A thread that forks from within a fence of its own waits for the others
// only.
void BeforeFork() {
  g_forking.fetch_add(1);
  const int own = t_fenceDepth > 0 ? 1 : 0;
  while (g_fenced.load() > own) sched_yield();
}
void AfterForkInParent() { g_forking.fetch_sub(1); }
void AfterForkInChild() {
  ListedLock::CloseAllInChild();
  g_forking.store(0);  // the other forking threads are not in the child
}
const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

}  // namespace

void RequireStoreName(const char* where, int32_t code, const stringEx& file) KL_THROWS(regExp) {
  stringEx reason;
  if (IsSysName(file, &reason)) return;
  ThrowError<regExp>(CErrMsg(where, "failed open file")
                         .Label("  file name = ", SysNameShown(file))
                         .Label("  reason    = ", reason),
                     EINVAL, code);
}

ForkFence::ForkFence() KL_NOTHROW {
  if (t_fenceDepth++ > 0) return;
  for (;;) {
    g_fenced.fetch_add(1);
    if (g_forking.load() == 0) return;
    g_fenced.fetch_sub(1);
    while (g_forking.load() != 0) sched_yield();
  }
}

ForkFence::~ForkFence() {
  if (--t_fenceDepth == 0) g_fenced.fetch_sub(1);
}

ListedLock::~ListedLock() {
  if (!listed_) return;
  ForkFence fence;
  Unlist();
}

void ListedLock::List(int fd) KL_NOTHROW {
  (void)g_forkHandlers;
  pthread_mutex_lock(&g_listLock);
  fd_ = fd;
  prev_ = nullptr;
  next_ = g_listed;
  if (next_ != nullptr) next_->prev_ = this;
  g_listed = this;
  listed_ = true;
  pthread_mutex_unlock(&g_listLock);
}

void ListedLock::Unlist() KL_NOTHROW {
  if (!listed_) return;
  pthread_mutex_lock(&g_listLock);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_listed = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
  pthread_mutex_unlock(&g_listLock);
}

void ListedLock::CloseAllInChild() KL_NOTHROW {
  // The records belong to threads the child does not have; they are only
  // marked here, in the child's copy of their memory.
  pthread_mutex_lock(&g_listLock);
  for (ListedLock* held = g_listed; held != nullptr;) {
    ListedLock* next = held->next_;
    PosixClose(held->fd_);
    held->listed_ = false;
    held->prev_ = held->next_ = nullptr;
    held = next;
  }
  g_listed = nullptr;
  pthread_mutex_unlock(&g_listLock);
}

StoreFile::StoreFile(const stringEx& path, int access, int share, const char* where)
    KL_THROWS(sysfileExp)
    : fd_(-1) {
  // Made absolute and normal, as a file opened by name and the working file
  // are: a ".." after a symbolic link steps back up the name.
  stringEx full(path);
  try {
    CDir::ConvToFullPath(full);
  } catch (const dirExp& failure) {
    throw sysfileExp(CErrMsg(where, "failed determine the file path to open")
                         .Label("  file name  = ", path)
                         .Inner(failure)
                         .Text(),
                     SYSFILE_ERR_OPEN);
  }
  path_ = full;
  // O_NONBLOCK: a FIFO opens at once (or fails, for writing without a
  // reader) instead of waiting for its peer; a regular file ignores it.
  const int flags = access | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    ForkFence fence;
    int fd;
    while ((fd = PosixOpen(full.c_str(), flags, 0666)) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw Failure(where, "failed open specified file", full, err, SYSFILE_ERR_OPEN);
    }
    struct stat status;
    int statErr = 0;
    while (PosixFstat(fd, &status) != 0) {
      if (errno == EINTR) continue;
      statErr = errno;
      break;
    }
    if (statErr != 0 || !S_ISREG(status.st_mode)) {
      PosixClose(fd);
      CErrMsg message(where, statErr != 0 ? "failed open specified file" : "not a regular file");
      message.Field("file path", full);
      if (statErr != 0) {
        message.SysError(statErr, nullptr, 0);
      } else {
        message.Field("file type", KindOf(status.st_mode));
      }
      throw sysfileExp(message.Text(), SYSFILE_ERR_OPEN);
    }
    SetShareMode(fd, share, full.c_str());  // closes fd when it fails
    // A save may have renamed its new file over the name between the open
    // and the lock: the lock is then on a file no one will open again.
    if (NamesFile(full, status)) {
      fd_ = fd;
      lock_.List(fd);
      break;
    }
    PosixClose(fd);
    if (attempt == kMaxReopen) {
      throw Failure(where, "the file keeps being replaced", full, 0, SYSFILE_ERR_OPEN);
    }
  }
  file_ = CSysFile(fd_, full);
}

StoreFile::~StoreFile() {
  if (fd_ < 0) return;
  ForkFence fence;
  lock_.Unlist();
  PosixFlock(fd_, LOCK_UN);
  PosixClose(fd_);
}

void StoreFile::Close() KL_THROWS(sysfileExp) {
  const int fd = fd_;
  fd_ = -1;
  file_ = CSysFile();
  ForkFence fence;
  lock_.Unlist();
  PosixFlock(fd, LOCK_UN);
  CSysFile::__Close(fd);
}

StoreReplacement::StoreReplacement(StoreFile& target, const char* where)
    KL_THROWS(sysfileExp, dirExp)
    : where_(where) {
  const int oldFd = static_cast<int>(target.File().GetDescriptor());
  struct stat old;
  while (PosixFstat(oldFd, &old) != 0) {
    if (errno != EINTR) throw Failure(where, "failed open specified file", target.Path(), errno, 4);
  }
  target_ = FollowLinks(target.Path(), where);
  if (!NamesFile(target_, old)) {
    throw Failure(where, "the file was replaced while it was locked", target_, 0, 4);
  }
  CDir folder;
  folder.Open(FolderOf(target_), false, true);
  // Made readable by its owner alone: another user who could open it now
  // would keep a descriptor that reads the new content. Made outside a fence,
  // which holds off forks only around calls of the system: a child forked
  // before the listing keeps an unlisted copy, which holds the lock no longer
  // than this save, as it unlocks before it closes.
  temp_ = folder.GenTempFile(file_, FILE_ACCESS_WRITE, 0, 0600);
  {
    ForkFence fence;
    lock_.List(static_cast<int>(file_.GetDescriptor()));
  }
  // The old file's owner and group, then its permission bits, set before any
  // content is written. Only a privileged process may give a file away; a
  // member of the old file's group may still give it that group. Bits of an
  // owner or group the new file could not be given would open it to others.
  const int fd = static_cast<int>(file_.GetDescriptor());
  struct stat made;
  int err = PosixFstat(fd, &made) == 0 ? 0 : errno;
  if (err == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
    if (PosixFchown(fd, old.st_uid, old.st_gid) != 0 && made.st_gid != old.st_gid) {
      PosixFchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (PosixFstat(fd, &made) != 0) err = errno;
  }
  if (err == 0) {
    mode_t mode = old.st_mode & 07777;
    if (made.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (made.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    if (PosixFchmod(fd, mode) != 0) err = errno;
  }
  if (err != 0) {
    const stringEx temp(temp_);
    CloseFile();
    PosixUnlink(temp.c_str());
    temp_.clear();
    throw Failure(where, "failed set the permissions of the new file", temp, err, 4);
  }
}

StoreReplacement::~StoreReplacement() {
  if (temp_.empty()) return;
  try {
    CloseFile();
  } catch (const sysfileExp&) {
  }
  PosixUnlink(temp_.c_str());
}

void StoreReplacement::CloseFile() KL_THROWS(sysfileExp) {
  ForkFence fence;
  lock_.Unlist();
  PosixFlock(static_cast<int>(file_.GetDescriptor()), LOCK_UN);
  file_.Close();
}

void StoreReplacement::Commit() KL_THROWS(sysfileExp) {
  file_.Flush();
  while (PosixRename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    throw Failure(where_, "failed replace the file", target_, err, SYSFILE_ERR_WRITE);
  }
  temp_.clear();
  // The folder holds the rename: forced too, or a stop of the machine could
  // bring back the old name's entry.
  const stringEx folder = FolderOf(target_);
  int fd;
  while ((fd = PosixOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) < 0) {
    if (errno != EINTR) break;
  }
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    while (PosixFsync(fd) != 0) {
      err = errno;
      if (err != EINTR) break;
      err = 0;
    }
    PosixClose(fd);
  }
  CloseFile();
  // A file system that cannot force a folder has nothing more to force.
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EROFS) {
    throw Failure(where_, "failed flush the folder", folder, err, SYSFILE_ERR_FLUSH);
  }
}

}  // namespace reg_internal
}  // namespace Kelu
