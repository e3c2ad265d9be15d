// The log file of a run.
#include "logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir/dir.h"
#include "posix_tool.h"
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

// A regular file of another user in a shared sticky directory of status
// dir: the caller could neither have made it nor remove it.
bool IsPlanted(const struct stat& file, const struct stat& dir) {
  return S_ISREG(file.st_mode) && IsSharedSticky(dir) &&
         !OwnedByCallerOrDirectory(file.st_uid, dir);
}

const char kOthersLink[] = "a symbolic link that another user made, not followed";
const char kOthersFile[] = "a file that another user made in a shared directory, not written";

[[noreturn]] void Refuse(const char* what, const stringEx& path, const char* owner, uid_t uid) {
  throw fileExp(CErrMsg("OpenLogFile", what)
                    .Field("file path", path)
                    .Field(owner, CErrMsg::Number(uid))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

[[noreturn]] void RefuseChanged(const stringEx& path) {
  throw fileExp(CErrMsg("OpenLogFile", "the name changed while the file was opened, not written")
                    .Field("file path", path)
                    .Text(),
                SYSFILE_ERR_OPEN);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

CSysFile OpenLogFile(const stringEx& path, FileId* id) {
  stringEx full = path;
  CDir::ConvToFullPath(full);
  const size_t slash = full.rfind('/');
  const stringEx dirPath = full.substr(0, slash + 1);
  const stringEx name = full.substr(slash + 1);

  // The last name as it stands: a link is followed only when the check
  // lets it, anything else is opened without following one.
  // A directory that cannot be looked at leaves the refusals to the open.
  struct stat dir;
  struct stat last;
  struct stat target;
  bool followed = false;
  bool targetSeen = false;
  CFd dirFd(PosixOpenAt(AT_FDCWD, dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  const bool dirSeen = !name.empty() && dirFd.Valid() && PosixFStatFd(dirFd.Get(), &dir) == 0;
  if (dirSeen && PosixFStatAtName(dirFd.Get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(last.st_mode)) {
      if (!OwnedByCallerOrDirectory(last.st_uid, dir)) {
        Refuse(kOthersLink, full, "link owner", last.st_uid);
      }
      followed = true;
      targetSeen = PosixFStatAtName(dirFd.Get(), name.c_str(), &target, 0) == 0;
    } else if (IsPlanted(last, dir)) {
      Refuse(kOthersFile, full, "file owner", last.st_uid);
    }
  }

  // Created or opened, not yet emptied: a refusal below writes nothing.
  CSysFile file;
  file.Open(full, FILE_ACCESS_WRITE, FILE_CREATE, FILE_SHARE_SHARED, 0600,
            followed ? 0 : FILE_OPTION_NOFOLLOW);
  struct stat opened;
  if (PosixFStatFd(static_cast<int>(file.GetDescriptor()), &opened) != 0) {
    const int err = errno;
    ThrowError<sysfileExp>(CErrMsg("OpenLogFile", "failed retrieve the file status")
                               .Field("file path", full)
                               .SysError(err, "the status of the opened file cannot be read"),
                           err, SYSFILE_ERR_OPEN);
  }
  if (followed) {
    // The link checked is still the name, and leads where it led.
    struct stat now;
    if (PosixFStatAtName(dirFd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, last) || now.st_uid != last.st_uid ||
        (targetSeen && !SameFile(opened, target))) {
      RefuseChanged(full);
    }
  } else if (dirSeen && IsPlanted(opened, dir)) {
    // Made in the moment between the look and the open.
    Refuse(kOthersFile, full, "file owner", opened.st_uid);
  }
  // Emptied once it is known to be the file meant (a device or fifo named
  // as the log is written as it is).
  if (S_ISREG(opened.st_mode)) {
    file.SeekBegin(0);
    file.ResizeToCurrentPos();
  }
  id->dev = opened.st_dev;
  id->ino = opened.st_ino;
  return file;
}

}  // namespace Kelu
