// File status and attributes.
#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>

#include "dir/dir.h"
#include "dir/internal/fileops.h"
#include "dir/internal/heldname.h"
#include "dir/internal/heldops.h"
#include "dir/internal/pathtext.h"
#include "dir/internal/pathwalk.h"
#include "dir/internal/sysname.h"
#include "dir/internal/takeup.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// The descriptions ThrowSetAttributesFailure gives a chmod errno, so EACCES and EPERM read alike.
const ErrPhrase kChmodPhrases[] = {
    {ENOENT, "path does not exists"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {ELOOP, "a loop exists in symbolic links "},
    {ENAMETOOLONG, "path is too long"},
    {ENOTDIR, "a component of the pathname is not a directory"},
    {EINVAL, "the value of the attribute argument is invalid"},
    {EROFS, "the named file resides on a read-only file system"},
};

// The st_mode of the unified path, or false when it cannot be examined.
bool StatMode(const stringEx& path, mode_t& mode) KL_NOTHROW {
  try {
    // An empty or refused path answers false instead of throwing, so the IsXxx tests below never
    // throw.
    if (path.empty() || !internal::IsSysPath(path)) return false;
    stringEx unified(path);
    internal::UnifyAsNamed(unified);
    // "." and ".." are resolved on the text only where the unified path holds such a name.
    if (internal::HasDotNames(unified.c_str(), unified.size())) {
      // "." and ".." on the text, as every name is read.
      const std::string text = internal::ReadOnText(unified.c_str(), unified.size());
      unified = stringEx(text.data(), text.size());
    }
    struct stat st;
    // Any failure to stat makes IsFileExist, IsDirExist and IsExecutable all false.
    if (!internal::StatAsIs(unified, true, &st)) return false;
    mode = st.st_mode;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace internal {
namespace {

// GetAttributesAs and SetAttributesAs, holding cancellation off on the way.
uint16_t GetAttributesHeld(const stringEx& path) KL_THROWS(dirExp) {
  // The name is reached as stat reaches it, but only through links the walk
  // follows.
  struct stat st;
  std::unique_ptr<CHeldName> held;
  int fd;
  // On success fd is open on what the walk reached; the status is read from that descriptor, not
  // by name again, and the descriptor is closed whether fstat succeeds or not.
  int err = HoldFollowed(path, &held, &fd);
  if (err == 0) {
    if (PosixFStat(fd, &st) != 0) err = errno;
    PosixClose(fd);
  }
  if (err != 0) {
    // The errno is first turned into the stat failure's dirExp, which is then kept as the inner
    // message of a code 4 failure.
    try {
      ThrowPosixStatFailure(path.c_str(), err);
    } catch (const dirExp& e) {
      throw dirExp(CErrMsg("CDir::GetAttributes", "failed getting path attributes").Inner(e).Text(),
                   4);
    }
  }
  // The low 16 bits of st_mode: file type and permission bits together.
  return static_cast<uint16_t>(st.st_mode);
}

void SetAttributesHeld(const stringEx& path, const stringEx& shown, uint16_t mode)
    KL_THROWS(dirExp) {
  // The name is reached as chmod reaches it, a link at it followed, but only
  // through links the walk follows; the mode goes to what was reached.
  std::unique_ptr<CHeldName> held;
  int fd;
  int err = HoldFollowed(path, &held, &fd);
  if (err == 0) {
    // The mode goes through the held descriptor to the file reached, never to whatever holds the
    // name by then.
    err = ChmodHeld(fd, static_cast<mode_t>(mode));
    PosixClose(fd);
  }
  if (err != 0) ThrowSetAttributesFailure(shown, err);
}

}  // namespace

uint16_t GetAttributesAs(const stringEx& path) KL_THROWS(dirExp) {
  uint16_t mode = 0;
  // mode is filled in by reference from inside TakingUp; a throw there passes on and the 0 is
  // never returned.
  TakingUp([&] { mode = GetAttributesHeld(path); });
  return mode;
}

void SetAttributesAs(const stringEx& path, const stringEx& shown, uint16_t mode) KL_THROWS(dirExp) {
  TakingUp([&] { SetAttributesHeld(path, shown, mode); });
}

void ThrowSetAttributesFailure(const stringEx& shown, int err) KL_THROWS(dirExp) {
  ThrowError<dirExp>(
      CErrMsg("CDir::SetAttributes", "failed set path attributes").Field("path", shown), err,
      kChmodPhrases, 5);
}

}  // namespace internal

bool CDir::IsFileExist(const stringEx& path) KL_NOTHROW {
  mode_t mode;
  // Anything not a directory counts: a FIFO, socket or device answers true as a regular file does.
  return StatMode(path, mode) && (mode & S_IFMT) != S_IFDIR;
}

bool CDir::IsDirExist(const stringEx& path) KL_NOTHROW {
  mode_t mode;
  return StatMode(path, mode) && (mode & S_IFMT) == S_IFDIR;
}

bool CDir::IsExecutable(const stringEx& path) KL_NOTHROW {
  mode_t mode;
  // Any one execute bit, owner, group or other, is enough, so a searchable directory answers true
  // too.
  return StatMode(path, mode) && (mode & 0111) != 0;
}

uint16_t CDir::GetAttributes(const stringEx& path) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::GetAttributes", 4, path);
  return internal::GetAttributesAs(__UnifyPath(path));
}

void CDir::SetAttributes(const stringEx& path, uint16_t mode) KL_THROWS(dirExp) {
  internal::RequireSysPath("CDir::SetAttributes", 5, path);
  // The unified path is acted on; the path as given is the one failure messages show.
  internal::SetAttributesAs(__UnifyPath(path), path, mode);
}

void CDir::GetStorageTopology(uint32_t& sectorSize, uint32_t& clusterSize, bool* readOnly) const
    KL_THROWS(dirExp) {
  struct statvfs st;
  try {
    // PosixStatVfs throws dirExp on failure; that message becomes the inner one of a code 21
    // failure.
    PosixStatVfs(path_.c_str(), &st);
  } catch (const dirExp& e) {
    throw dirExp(CErrMsg("CDir::GetStorageTopology", "failed retrieve storage's topology info")
                     .Inner(e)
                     .Text(),
                 21);
  }
  sectorSize = static_cast<uint32_t>(st.f_frsize);
  clusterSize = static_cast<uint32_t>(st.f_bsize);
  if (readOnly != nullptr) *readOnly = (st.f_flag & ST_RDONLY) != 0;
}

void CDir::GetSpaceInfo(int64_t& available, int64_t& total) const KL_THROWS(dirExp) {
  struct statvfs st;
  try {
    PosixStatVfs(path_.c_str(), &st);
  } catch (const dirExp& e) {
    throw dirExp(CErrMsg("CDir::GetSpaceInfo", "failed retrieve space info").Inner(e).Text(), 21);
  }
  // Block counts times the fragment size: 1000 available blocks of 4096 bytes give 4096000;
  // f_bavail counts only blocks open to unprivileged users.
  available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace Kelu
