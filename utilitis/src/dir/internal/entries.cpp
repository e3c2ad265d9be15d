#include "dir/internal/entries.h"

#include <fcntl.h>
#include <limits.h>

#include "dir/posix_dir.h"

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
  if (wasLink != nullptr) *wasLink = false;
  // The system could not take the status of a path this long either.
  if (dirLen + strlen(e->d_name) >= PATH_MAX) return EntryKind::kNone;
  EntryKind kind;
  switch (e->d_type) {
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
      if (PosixFStatAt(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::kNone;
      }
      kind = KindOfMode(st.st_mode);
    }
  }
  if (kind != EntryKind::kLink || !follow) return kind;
  if (wasLink != nullptr) *wasLink = true;
  struct stat st;
  if (PosixFStatAt(dirfd(dir), e->d_name, &st, 0) != 0) return EntryKind::kNone;
  return KindOfMode(st.st_mode);
}

DirStream::~DirStream() {
  if (dir_ != nullptr) PosixCloseDir(dir_);
}

void ListTreeEntries(const stringEx& dirPath, std::vector<TreeEntry>& out) KL_THROWS(dirExp) {
  DirStream stream(PosixOpenDir(dirPath.c_str()));
  if (stream.get() == nullptr) return;
  while (const struct dirent* e = PosixReadDir(stream.get())) {
    if (IsDotName(e->d_name)) continue;
    TreeEntry entry;
    entry.kind = ReadEntryKind(stream.get(), e, dirPath.size(), false, nullptr);
    if (entry.kind == EntryKind::kNone) continue;
    entry.path.reserve_length(dirPath.size() + strlen(e->d_name));
    entry.path.append(dirPath).append(e->d_name);
    out.push_back(std::move(entry));
  }
}

}  // namespace internal
}  // namespace Kelu
