/*
 * Works out the kind of a directory entry, taking the entry's own type where the file system gives
 * one and else a status taken relative to the open directory, with a second status that follows a
 * link where asked. It also builds the failure of a directory that could not be opened and closes
 * a stream at the end of its scope.
 */
#include "dir/internal/entries.h"

#include <fcntl.h>

#include "dir/posix_dir.h"
#include "string/errmsg.h"

namespace Kelu {
namespace internal {
namespace {

EntryKind KindOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryKind::kDir;
    case S_IFLNK:
      return EntryKind::kLink;
    case S_IFREG:
      return EntryKind::kRegular;
    default:
      return EntryKind::kOther;
  }
}

}  // namespace

EntryKind ReadEntryKind(DIR* dir, const struct dirent* e, size_t dirLen, bool follow,
                        bool* wasLink) KL_NOTHROW {
  (void)dirLen;
  // The status is taken relative to the stream's descriptor, so dirLen plays no part.
  return EntryKindAt(dirfd(dir), e->d_name, e->d_type, follow, wasLink);
}

EntryKind EntryKindAt(int dirFd, const char* name, unsigned char type, bool follow,
                      bool* wasLink) KL_NOTHROW {
  // Cleared first, so that every early return leaves it false.
  if (wasLink != nullptr) *wasLink = false;
  EntryKind kind;
  switch (type) {
    case DT_DIR:
      return EntryKind::kDir;
    case DT_REG:
      return EntryKind::kRegular;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return EntryKind::kOther;
    case DT_LNK:
      kind = EntryKind::kLink;
      break;
    default: {  // the file system does not tell: ask for the status
      struct stat st;
      // Without following, a link shows as itself, so an unknown type that is a link goes on to
      // the follow step below.
      if (PosixFStatAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kNone;
      kind = KindOfMode(st.st_mode);
    }
  }
  if (kind != EntryKind::kLink || !follow) return kind;
  if (wasLink != nullptr) *wasLink = true;
  struct stat st;
  // This status follows the link: a dangling link gives kNone.
  if (PosixFStatAt(dirFd, name, &st, 0) != 0) return EntryKind::kNone;
  return KindOfMode(st.st_mode);
}

dirExp DirOpenFailure(const stringEx& dir, int err) {
  return dirExp(
      CErrMsg("CDir::Open", "failed open dir").Field("dir to open", dir).SysError(err, nullptr, 0).Text(),
      3);
}

DirStream::~DirStream() {
  // A close failure is dropped.
  if (dir_ != nullptr) PosixCloseDir(dir_);
}

}  // namespace internal
}  // namespace Kelu
