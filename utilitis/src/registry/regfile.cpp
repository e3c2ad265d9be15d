// The descriptor of a store file being loaded or saved, and the file that
// replaces it on a save.
#include "registry/internal/regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "dir/freerename.h"
#include "dir/posix_dir.h"
#include "file/extattr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"
#include "registry/internal/regcore.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

namespace {

// How often an opener starts again when the name was given to another file
// between its open and its lock, or when a fork copied its descriptor before
// it was listed, and how many symbolic links a save follows.
constexpr int kMaxReopen = 100;
constexpr int kMaxForkedOpens = 16;
constexpr int kMaxLinks = 40;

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

// The listed descriptors and the count of forks begun, under g_listLock. A
// fork holds the lock from its prepare handler to the handler after it, and
// every other holder only reads the count or changes the list, never calling
// into a file system: so a fork never waits for one. A thread that reads the
// count under the lock knows that no fork is under way; when the count is
// still the same as it lists a descriptor opened since, no fork copied that
// descriptor before it was listed.
// fork rule: store files
pthread_mutex_t g_listLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_forks = 0;
ListedLock* g_listed = nullptr;

bool BeforeFork() {
  if (pthread_mutex_trylock(&g_listLock) != 0) return false;
  ++g_forks;
  return true;
}
void AwaitListHolder() { AwaitMutexHolder(&g_listLock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_listLock); }
void AfterForkInChild() KL_NOTHROW {
  ListedLock::CloseAllInChild();
  pthread_mutex_unlock(&g_listLock);
}
void HoldList() { pthread_mutex_lock(PassForkGate(&g_listLock)); }
const CForkRule listRule("store files", ForkRule::kWaitForHolder, fork_rank::kStoreFiles,
                         {BeforeFork, AwaitListHolder, AfterForkInParent, AfterForkInChild},
                         {HoldList, AfterForkInParent});

// Unlocks and unlists a listed descriptor, then closes it. Unlocked first, so
// that a copy in a child forked before the unlisting holds no lock; unlisted
// before the close, so that no child closes the number once it is another
// file's.
void UnlockAndUnlist(ListedLock& listed, int fd) KL_NOTHROW {
  EndShareLock(fd);
  listed.Unlist();
}

// Opens path with flags, made when missing with create; -1 with errno when
// it failed.
int OpenStoreFile(const stringEx& path, int flags, bool create) KL_NOTHROW {
  int fd;
  while ((fd = PosixOpen(path.c_str(), create ? flags | O_CREAT : flags, 0666)) < 0 &&
         errno == EINTR) {
  }
  return fd;
}

// Opens folder for forcing it to the device; -1 with errno when it fails.
int OpenFolder(const stringEx& folder) KL_NOTHROW {
  int fd;
  while ((fd = PosixOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) < 0 &&
         errno == EINTR) {
  }
  return fd;
}

// Forces the open folder fd to the device: 0, or the error of a failure. A
// file system that cannot force a folder has nothing more to force.
int SyncFolder(int fd) KL_NOTHROW {
  int err = 0;
  while (PosixFsync(fd) != 0) {
    err = errno;
    if (err != EINTR) break;
    err = 0;
  }
  return err == EINVAL || err == ENOTSUP || err == EROFS ? 0 : err;
}

}  // namespace

void ForceFolder(const stringEx& folder, const char* where) KL_THROWS(sysfileExp) {
  const int fd = OpenFolder(folder);
  if (fd < 0) throw Failure(where, "failed open the folder", folder, errno, SYSFILE_ERR_OPEN);
  const int err = SyncFolder(fd);
  PosixClose(fd);
  if (err != 0) throw Failure(where, "failed flush the folder", folder, err, SYSFILE_ERR_FLUSH);
}

void RequireStoreName(const char* where, int32_t code, const stringEx& file) KL_THROWS(regExp) {
  stringEx reason;
  if (IsSysName(file, &reason)) return;
  ThrowError<regExp>(CErrMsg(where, "failed open file")
                         .Label("  file name = ", SysNameShown(file))
                         .Label("  reason    = ", reason),
                     EINVAL, code);
}

ListedLock::~ListedLock() { Unlist(); }

uint64_t ListedLock::ForksBegun() KL_NOTHROW {
  pthread_mutex_lock(PassForkGate(&g_listLock));
  const uint64_t forks = g_forks;
  pthread_mutex_unlock(&g_listLock);
  return forks;
}

bool ListedLock::List(int fd, uint64_t forks) KL_NOTHROW {
  pthread_mutex_lock(PassForkGate(&g_listLock));
  const bool listed = g_forks == forks;
  if (listed) {
    fd_ = fd;
    prev_ = nullptr;
    next_ = g_listed;
    if (next_ != nullptr) next_->prev_ = this;
    g_listed = this;
    listed_ = true;
  }
  pthread_mutex_unlock(&g_listLock);
  return listed;
}

void ListedLock::Unlist() KL_NOTHROW {
  if (!listed_) return;
  pthread_mutex_lock(PassForkGate(&g_listLock));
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
  for (ListedLock* held = g_listed; held != nullptr;) {
    ListedLock* next = held->next_;
    PosixClose(held->fd_);
    held->listed_ = false;
    held->prev_ = held->next_ = nullptr;
    held = next;
  }
  g_listed = nullptr;
}

StoreFile::StoreFile(const stringEx& path, int access, int share, bool create, const char* where,
                     bool* refused) KL_THROWS(sysfileExp)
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
  const int flags = access | O_NONBLOCK | O_CLOEXEC;
  for (int replaced = 0, forked = 0;;) {
    // The open may take as long as its file system likes: forks go on
    // meanwhile, and one that copied the descriptor before it was listed
    // costs another open, as its child would share the lock taken on it.
    const uint64_t forks = ListedLock::ForksBegun();
    const int fd = OpenStoreFile(full, flags, create);
    if (fd < 0 && !create && errno == ENOENT) break;  // nothing there: no descriptor
    if (fd < 0) throw Failure(where, "failed open specified file", full, errno, SYSFILE_ERR_OPEN);
    if (!lock_.List(fd, forks)) {
      PosixClose(fd);
      if (++forked == kMaxForkedOpens) {
        throw Failure(where, "the process forked during every open of the file", full, 0,
                      SYSFILE_ERR_OPEN);
      }
      continue;
    }
    struct stat status;
    int statErr = 0;
    while (PosixFstat(fd, &status) != 0) {
      if (errno == EINTR) continue;
      statErr = errno;
      break;
    }
    if (statErr != 0 || !S_ISREG(status.st_mode)) {
      lock_.Unlist();
      PosixClose(fd);
      if (statErr != 0) throw Failure(where, "failed open specified file", full, statErr, SYSFILE_ERR_OPEN);
      throw sysfileExp(NotRegularFileText(where, full, status.st_mode), SYSFILE_ERR_OPEN);
    }
    try {
      SetShareMode(fd, share, full.c_str(), false);
    } catch (const sysfileExp&) {
      // The failure's errno, as SetShareMode threw it.
      if (refused != nullptr && errno == EWOULDBLOCK) *refused = true;
      lock_.Unlist();
      PosixClose(fd);
      throw;
    }
    // A save may have renamed its new file over the name between the open
    // and the lock: the lock is then on a file no one will open again.
    if (NamesFile(full, status)) {
      fd_ = fd;
      break;
    }
    UnlockAndUnlist(lock_, fd);
    PosixClose(fd);
    if (replaced++ == kMaxReopen) {
      throw Failure(where, "the file keeps being replaced", full, 0, SYSFILE_ERR_OPEN);
    }
  }
  if (fd_ >= 0) file_ = CSysFile(fd_, full);
}

REG_FILE_SEEN StoreFile::Seen() const KL_NOTHROW {
  if (fd_ < 0) return NoFileSeen();
  struct stat status;
  while (PosixFstat(fd_, &status) != 0) {
    if (errno != EINTR) return FileSeenOf(nullptr);
  }
  return FileSeenOf(&status);
}

StoreFile::~StoreFile() {
  if (fd_ < 0) return;
  UnlockAndUnlist(lock_, fd_);
  PosixClose(fd_);
}

void StoreFile::Close() KL_THROWS(sysfileExp) {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  file_ = CSysFile();
  UnlockAndUnlist(lock_, fd);
  CSysFile::__Close(fd);
}

StoreReplacement::StoreReplacement(StoreFile& target, const char* where)
    KL_THROWS(sysfileExp, dirExp)
    : replace_(target.IsOpen()), where_(where), seen_() {
  const int oldFd = replace_ ? static_cast<int>(target.File().GetDescriptor()) : -1;
  struct stat old;
  while (replace_ && PosixFstat(oldFd, &old) != 0) {
    if (errno != EINTR) throw Failure(where, "failed open specified file", target.Path(), errno, 4);
  }
  target_ = FollowLinks(target.Path(), where);
  if (replace_ && !NamesFile(target_, old)) {
    throw Failure(where, "the file was replaced while it was locked", target_, 0, 4);
  }
  CDir folder;
  folder.Open(FolderOf(target_), false, true);
  // Made readable by its owner alone: another user who could open it now
  // would keep a descriptor that reads the new content. A file of a new name
  // is made as one made there directly would be (0666 less the umask, or as
  // the folder's default ACL says): it is open to no one it will not be. Made
  // locked: a fork that copied it before it was listed would give its child
  // the lock, so another is made then.
  for (int forked = 0;;) {
    const uint64_t forks = ListedLock::ForksBegun();
    temp_ = folder.GenTempFile(file_, FILE_ACCESS_WRITE, 0, replace_ ? 0600 : 0666);
    if (lock_.List(static_cast<int>(file_.GetDescriptor()), forks)) break;
    const stringEx temp(temp_);
    EndShareLock(static_cast<int>(file_.GetDescriptor()));
    PosixUnlink(temp.c_str());
    temp_.clear();
    file_.Close();
    if (++forked == kMaxForkedOpens) {
      throw Failure(where, "the process forked during every making of the new file", temp, 0, 4);
    }
  }
  if (!replace_) return;
  // The old file's owner and group, then its ACL and permission bits, set
  // before any content is written. Only a privileged process may give a file away; a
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
    // The ACL while the new file is still its owner's alone, then the mode
    // that goes with it: the mode's group bits (the ACL's mask) never open
    // it to those the ACL keeps out.
    err = CarryAclAndXattrs(oldFd, fd, &mode);
    // Set only where it differs. A file system without modes (FAT through
    // FUSE) gives every file the same and has no call to change it.
    if (err == 0 && (made.st_mode & 07777) != mode && PosixFchmod(fd, mode) != 0 &&
        errno != ENOSYS && errno != EOPNOTSUPP) {
      err = errno;
    }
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
  CNoCancelGuard noCancel;  // a destructor: nothing unwinds here
  try {
    CloseFile();
  } catch (const sysfileExp&) {
  }
  PosixUnlink(temp_.c_str());
}

void StoreReplacement::CloseFile() KL_THROWS(sysfileExp) {
  UnlockAndUnlist(lock_, static_cast<int>(file_.GetDescriptor()));
  file_.Close();
}

bool StoreReplacement::Commit() KL_THROWS(sysfileExp) {
  file_.Flush();
  // Everything the save needs is taken before the rename, so that a failure
  // up to it (no descriptor left for the folder, say) leaves the old file as
  // it was: the rename is the last step that changes what the name holds.
  // The folder holds the rename: forced too, or a stop of the machine could
  // bring back the old name's entry.
  const stringEx folder = FolderOf(target_);
  const int fd = OpenFolder(folder);
  if (fd < 0) throw Failure(where_, "failed open the folder", folder, errno, SYSFILE_ERR_OPEN);
  if (replace_) {
    while (PosixRename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      PosixClose(fd);
      throw Failure(where_, "failed replace the file", target_, err, SYSFILE_ERR_WRITE);
    }
  } else if (RenameToFreeName(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str()) != 0) {
    const int err = errno;
    PosixClose(fd);
    if (err == EEXIST) return false;
    throw Failure(where_, "failed give the new file its name", target_, err, SYSFILE_ERR_WRITE);
  }
  temp_.clear();
  struct stat made;
  const bool looked = PosixFstat(static_cast<int>(file_.GetDescriptor()), &made) == 0;
  seen_ = FileSeenOf(looked ? &made : nullptr);
  const int err = SyncFolder(fd);
  PosixClose(fd);
  try {
    CloseFile();
  } catch (const sysfileExp&) {
    // Its content was forced before the rename: the close loses nothing.
  }
  // A failure is told though the name holds the new content: whether the
  // rename outlives a stop of the machine is not known.
  if (err != 0) throw Failure(where_, "failed flush the folder", folder, err, SYSFILE_ERR_FLUSH);
  return true;
}

}  // namespace reg_internal
}  // namespace Kelu
