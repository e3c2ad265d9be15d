// Reading directories for the listings and the tree operations: the kind of an
// entry (from the entry's own type where the file system gives one, else from
// its status), a stream that closes itself, and the failure of a directory
// that could not be opened.
#ifndef KELU_DIR_INTERNAL_ENTRIES_H_
#define KELU_DIR_INTERNAL_ENTRIES_H_

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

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
// (with its final "/"); its status is taken relative to the stream, so no
// path is too long for it. With follow a symbolic link counts as what it names
// and *wasLink (when not null) tells that it was one; without, it is kLink.
EntryKind ReadEntryKind(DIR* dir, const struct dirent* e, size_t dirLen, bool follow,
                        bool* wasLink) KL_NOTHROW;
// The same for the entry name of the directory open at dirFd whose entry
// type (a DT_ value) is type.
EntryKind EntryKindAt(int dirFd, const char* name, unsigned char type, bool follow,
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

// A directory of a listing that could not be opened for reading (EACCES,
// EMFILE, ENAMETOOLONG...): dirExp 3 "CDir::Open - failed open dir" with the
// directory and errno. Could not look is never nothing there.
dirExp DirOpenFailure(const stringEx& dir, int err);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_ENTRIES_H_
