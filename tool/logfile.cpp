// The log file of a run.
#include "logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir/dir.h"
#include "file/posix_file.h"
#include "posix_tool.h"
#include "reason.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Whether a file or link owned by owner in a directory of status dir may
// be used by the caller: it is the caller's own or the directory owner's.
bool OwnedByCallerOrDirectory(uid_t owner, const struct stat& dir) {
  return owner == geteuid() || owner == dir.st_uid;
}

// A directory where other users may make names the caller does not own
// and cannot remove (as /tmp).
bool IsSharedSticky(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// An entry of another user, of any kind, in a shared sticky directory of
// status dir: the caller could neither have made it nor remove it.
bool IsPlanted(const struct stat& entry, const struct stat& dir) {
  return IsSharedSticky(dir) && !OwnedByCallerOrDirectory(entry.st_uid, dir);
}

const char kOthersLink[] = "a symbolic link that another user made, not followed";

// Opening the log file and its directory.
const ErrPhrase kOpenPhrases[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENOTDIR, "a name on the way is not a directory"},
    {EISDIR, "the file is a directory"},
    {ENXIO, "the file is a fifo or socket without a reader"},
    {ELOOP, "too many symbolic links, or the name became one"},
    {EROFS, "the file system is read-only"},
    {ENOSPC, "no space left on the device"},
    {EDQUOT, "the disk quota is exceeded"},
    {ETXTBSY, "the file is a running program"},
    {ENAMETOOLONG, "the path is too long"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in the system"},
};

[[noreturn]] void RefuseLink(const stringEx& path, uid_t uid) {
  throw fileExp(CErrMsg("OpenLogFile", kOthersLink)
                    .Field("file path", path)
                    .Field("link owner", CErrMsg::Number(uid))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

// An entry of status entry that another user planted.
[[noreturn]] void RefusePlanted(const stringEx& path, const struct stat& entry) {
  const stringEx what = S_ISREG(entry.st_mode) ? "a file" : FileKindWithArticle(entry.st_mode);
  throw fileExp(CErrMsg("OpenLogFile", what + " that another user made in a shared directory, "
                                              "not written")
                    .Field("file path", path)
                    .Field("file owner", CErrMsg::Number(entry.st_uid))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

[[noreturn]] void RefuseNonRegular(const stringEx& path, mode_t mode) {
  throw fileExp(CErrMsg("OpenLogFile", stringEx("not a regular file: ") +
                                           FileKindWithArticle(mode) + ", not written")
                    .Field("file path", path)
                    .Field("file type", FileKind(mode))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

[[noreturn]] void RefuseChanged(const stringEx& path) {
  throw fileExp(CErrMsg("OpenLogFile", "the name changed while the file was opened, not written")
                    .Field("file path", path)
                    .Text(),
                SYSFILE_ERR_OPEN);
}

[[noreturn]] void ThrowFailed(const char* what, const stringEx& path, int err) {
  ThrowError<sysfileExp>(CErrMsg("OpenLogFile", what).Field("file path", path), err, kOpenPhrases,
                         SYSFILE_ERR_OPEN);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The log's system file, made of a descriptor opened here.
class CLogFile : public CSysFile {
 public:
  void Take(CFd& fd, const stringEx& path) {
    __Take(fd.Release(), true);
    __SetPath(path);
  }
};

}  // namespace

CSysFile OpenLogFile(const stringEx& path, FileId* id) {
  stringEx full = path;
  CDir::ConvToFullPath(full);
  const size_t slash = full.rfind('/');
  const stringEx dirPath = full.substr(0, slash + 1);
  // A path ending in "/" names its directory itself.
  const stringEx name = slash + 1 == full.size() ? stringEx(".") : full.substr(slash + 1);

  CFd dirFd(PosixOpenAt(AT_FDCWD, dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  struct stat dir;
  if (!dirFd.Valid() || PosixFStatFd(dirFd.Get(), &dir) != 0) {
    ThrowFailed("failed open the directory", full, errno);
  }

  // The last name as it stands: a link is followed only when the check lets
  // it, anything else is opened without following one; only a regular file
  // is opened.
  struct stat last;
  struct stat target;
  bool followed = false;
  bool targetSeen = false;
  // What the link led to, held from before the open (which may give it
  // another identity: an overlay copies a hard-linked lower-layer file up
  // under another inode).
  CFd targetFd;
  if (PosixFStatAtName(dirFd.Get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(last.st_mode)) {
      if (!OwnedByCallerOrDirectory(last.st_uid, dir)) RefuseLink(full, last.st_uid);
      followed = true;
      targetFd.Reset(PosixOpenAt(dirFd.Get(), name.c_str(), O_PATH | O_CLOEXEC, 0));
      targetSeen = targetFd.Valid() && PosixFStatFd(targetFd.Get(), &target) == 0;
      if (targetSeen && !S_ISREG(target.st_mode)) RefuseNonRegular(full, target.st_mode);
    } else if (IsPlanted(last, dir)) {
      RefusePlanted(full, last);
    } else if (!S_ISREG(last.st_mode)) {
      RefuseNonRegular(full, last.st_mode);
    }
  } else if (errno != ENOENT) {
    ThrowFailed("failed retrieve the file status", full, errno);
  }

  // Created or opened, not yet emptied: a refusal below writes nothing. The
  // open waits for nothing (a fifo swapped in meanwhile) and never makes a
  // terminal the process's own.
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  CFd fd(PosixOpenAt(dirFd.Get(), name.c_str(), followed ? flags : flags | O_NOFOLLOW, 0600));
  if (!fd.Valid()) ThrowFailed("failed open the file", full, errno);
  struct stat opened;
  if (PosixFStatFd(fd.Get(), &opened) != 0) {
    ThrowFailed("failed retrieve the file status", full, errno);
  }
  // Swapped in the moment between the look and the open.
  if (!S_ISREG(opened.st_mode)) RefuseNonRegular(full, opened.st_mode);
  if (followed) {
    // The link checked is still the name, and leads where it led: to the
    // file held, whatever identity the open gave it.
    struct stat now;
    struct stat held;
    if (PosixFStatAtName(dirFd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, last) || now.st_uid != last.st_uid ||
        (targetSeen && !SameFile(opened, target) &&
         (PosixFStatFd(targetFd.Get(), &held) != 0 || !SameFile(held, opened)))) {
      RefuseChanged(full);
    }
  } else if (IsPlanted(opened, dir)) {
    RefusePlanted(full, opened);
  }
  const int status = PosixGetStatusFlags(fd.Get());
  if (status < 0 || PosixSetStatusFlags(fd.Get(), status & ~O_NONBLOCK) != 0) {
    ThrowFailed("failed set the file's status flags", full, errno);
  }
  SetShareMode(fd.Get(), FILE_SHARE_SHARED, full.c_str(), false);
  // Emptied once it is known to be the file meant.
  CLogFile file;
  file.Take(fd, full);
  file.SeekBegin(0);
  file.ResizeToCurrentPos();
  id->dev = opened.st_dev;
  id->ino = opened.st_ino;
  return file;
}

}  // namespace Kelu
