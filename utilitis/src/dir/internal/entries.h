// Reading directories for the listings and the tree operations: the kind of an
// entry (from the entry's own type where the file system gives one, else from
// its status), a stream that closes itself, and a snapshot of a directory's
// entries.
#ifndef KELU_DIR_INTERNAL_ENTRIES_H_
#define KELU_DIR_INTERNAL_ENTRIES_H_

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// "." or "..".
inline bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

enum class EntryKind {
  kNone,     // status unreadable (a dangling link, a vanished entry, too long a path)
  kDir,      // a directory
  kLink,     // a symbolic link (only when links are not followed)
  kRegular,  // a regular file
  kOther,    // a FIFO, socket or device
};

// The kind of entry e of the open stream dir whose path is dirLen bytes long
// (with its final "/"). With follow a symbolic link counts as what it names
// and *wasLink (when not null) tells that it was one; without, it is kLink.
EntryKind ReadEntryKind(DIR* dir, const struct dirent* e, size_t dirLen, bool follow,
                        bool* wasLink) KL_NOTHROW;

// An open directory stream closed at the end of the scope (a close failure is
// dropped).
class DirStream {
 public:
  explicit DirStream(DIR* dir) KL_NOTHROW : dir_(dir) {}
  ~DirStream();
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const KL_NOTHROW { return dir_; }

 private:
  DIR* dir_;
};

// One entry of a directory as it is (links not followed).
struct TreeEntry {
  stringEx path;  // directory path + name
  EntryKind kind;
};

// Appends every entry of the directory dirPath (ending in "/") but "." and
// "..", links not followed. A directory that cannot be opened gives nothing.
// dirExp 18 when reading it fails.
void ListTreeEntries(const stringEx& dirPath, std::vector<TreeEntry>& out) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_ENTRIES_H_
