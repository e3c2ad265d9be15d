#include "dir/mountplace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "platform/procfs.h"
#include "string/stringex.h"

namespace Kelu {
namespace {

// The answer of a call that is not there, or not allowed here: container
// profiles refuse the calls they do not know with EPERM.
bool Refused(int err) { return err == ENOSYS || err == EPERM; }

int LookFlags(const char* name) {
  return AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
}

// Why no source could tell, where the last one had no answer of its own.
const int kNoSource = kMountSourceNone;

}  // namespace

const char kNoMountIdText[] = "none of statx, name_to_handle_at and /proc/self/fdinfo gave one";

int CMountIds::FromStatx(int dirFd, const char* name, uint64_t* id) KL_NOTHROW {
  struct statx sx;
  if (PosixStatx(dirFd, name, LookFlags(name), STATX_MNT_ID, &sx) != 0) {
    const int err = errno;
    // EINVAL: a kernel or file system that takes none of these flags; no
    // call's answer is ever taken for kNoSource.
    if (Refused(err) || err == EINVAL || err == EOPNOTSUPP) {
      statxSilent_ = true;
      return kNoSource;
    }
    return err;
  }
  if ((sx.stx_mask & STATX_MNT_ID) == 0) {
    statxSilent_ = true;
    return kNoSource;
  }
  *id = sx.stx_mnt_id;
  return 0;
}

int CMountIds::FromHandle(int dirFd, const char* name, uint64_t* id) KL_NOTHROW {
  union {
    struct file_handle handle;
    char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buffer;
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  int mountId = -1;
  const int flags = name[0] == '\0' ? AT_EMPTY_PATH : 0;  // a link is not followed
  int err = 0;
  if (PosixNameToHandleAt(dirFd, name, &buffer.handle, &mountId, flags) != 0) err = errno;
  // A handle too long for the buffer still comes with the mount id.
  if ((err == 0 || err == EOVERFLOW) && mountId >= 0) {
    *id = static_cast<uint64_t>(mountId);
    return 0;
  }
  if (Refused(err)) {
    handleRefused_ = true;
    return kNoSource;
  }
  // A file system that makes no handles (EOPNOTSUPP), or a kernel that
  // takes no AT_EMPTY_PATH here (EINVAL): the next source.
  if (err == EOPNOTSUPP || err == EINVAL || err == EOVERFLOW) return kNoSource;
  return err;
}

int CMountIds::FromFdInfo(int dirFd, const char* name, const struct stat* expected,
                          uint64_t* id) KL_NOTHROW {
  int fd = dirFd;
  if (name[0] != '\0') {
    fd = PosixDirOpenAt(dirFd, name, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (PosixFStat(fd, &st) != 0) {
      err = errno;
    } else if (expected != nullptr &&
               (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) {
      err = ESTALE;
    }
    if (err != 0) {
      PosixClose(fd);
      return err;
    }
  }
  int err = kNoSource;
  try {
    char number[16];
    snprintf(number, sizeof(number), "%d", fd);
    const stringEx path = ProcSelfPath((stringEx("fdinfo/") + number).c_str());
    int info;
    while ((info = PosixOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
    }
    // No process file system here: no answer from it, which is not the
    // entry's absence.
    if (info < 0) {
      err = errno == ENOENT ? kNoSource : errno;
    } else {
      char text[4096];
      size_t got = 0;
      for (;;) {
        const ssize_t n = PosixRead(info, text + got, sizeof(text) - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          got = 0;
          err = errno;
          break;
        }
        if (n == 0 || (got += static_cast<size_t>(n)) == sizeof(text) - 1) break;
      }
      PosixClose(info);
      if (got > 0) err = ParseFdInfoMountId(text, got, id) ? 0 : kNoSource;
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (fd != dirFd) PosixClose(fd);
  return err;
}

int CMountIds::IdOf(int dirFd, const char* name, const struct stat* expected,
                    uint64_t* id) KL_NOTHROW {
  int err;
  if (!statxSilent_ && (err = FromStatx(dirFd, name, id)) != kNoSource) return err;
  if (!handleRefused_ && (err = FromHandle(dirFd, name, id)) != kNoSource) return err;
  return FromFdInfo(dirFd, name, expected, id);
}

bool ParseFdInfoMountId(const char* text, size_t length, uint64_t* id) KL_NOTHROW {
  static const char kLabel[] = "mnt_id:";
  const size_t label = sizeof(kLabel) - 1;
  for (size_t line = 0; line < length;) {
    const void* end = memchr(text + line, '\n', length - line);
    const size_t next =
        end == nullptr ? length : static_cast<size_t>(static_cast<const char*>(end) - text);
    if (next - line > label && memcmp(text + line, kLabel, label) == 0) {
      size_t at = line + label;
      while (at < next && (text[at] == ' ' || text[at] == '\t')) ++at;
      uint64_t value = 0;
      const size_t first = at;
      for (; at < next && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
      }
      if (at == first || at != next) return false;
      *id = value;
      return true;
    }
    line = next + 1;
  }
  return false;
}

namespace {

MountAnswer Compare(CMountIds& ids, int dirFd, const char* name, const struct stat* expected,
                    int holderFd) {
  uint64_t entry = 0;
  uint64_t holder = 0;
  int err = ids.IdOf(dirFd, name, expected, &entry);
  if (err == 0) err = ids.IdOf(holderFd, "", nullptr, &holder);
  if (err != 0) return MountAnswer{MountPlace::kUnknown, err};
  return MountAnswer{entry == holder ? MountPlace::kSameMount : MountPlace::kOtherMount, 0};
}

}  // namespace

MountAnswer EntryMountPlace(int dirFd, const char* name, const struct stat* expected) KL_NOTHROW {
  CMountIds ids;
  return Compare(ids, dirFd, name, expected, dirFd);
}

MountAnswer FileMountPlace(int fd, int dirFd) KL_NOTHROW {
  CMountIds ids;
  return Compare(ids, fd, "", nullptr, dirFd);
}

}  // namespace Kelu
