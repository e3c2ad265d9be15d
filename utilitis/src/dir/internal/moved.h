// What a move that copies notes of each source entry, and what its removal
// of the sources asks before one goes: that the entry is as it was copied
// (its change time, which every change of content, mode, owner, ACL or
// extended attribute moves, and a symbolic link's text, as a new link may
// take the old one's inode number), and that no one has a regular file open
// for writing, whose writes would go into the removed file and be lost
// (also an overlay's file of its lower layer while an open for writing
// copies it up, which keeps its inode, size and times until the copy is
// whole).
#ifndef KELU_DIR_INTERNAL_MOVED_H_
#define KELU_DIR_INTERNAL_MOVED_H_

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// A source entry as a move copied it, from a status taken before anything
// of it (bytes, attributes, a link's text) was read.
struct CopiedAs {
  dev_t dev;
  ino_t ino;
  mode_t mode;  // type and permission bits
  uid_t uid;
  gid_t gid;
  nlink_t links;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;

  static CopiedAs Of(const struct stat& st) KL_NOTHROW;
};

// True when now, a status of the file was notes, shows it as it was copied:
// its type, mode, owner, group, size and times the same, and no further
// name (a move's removal takes names away, never adds any). A directory's
// times move with its entries: its change time counts only where its
// modification time did not move.
bool UnchangedSince(const CopiedAs& was, const struct stat& now) KL_NOTHROW;
// True when the symbolic link name of the directory dirFd holds target as
// its text; false where it holds another, or could not be read.
bool LinkTextIs(int dirFd, const char* name, const std::string& target) KL_NOTHROW;
// True when fd (O_PATH will do) lies on an overlay file system.
bool OnOverlay(int fd) KL_NOTHROW;

// A regular file of a move's source held open for reading while the
// removal decides whether it may go, just before the caller removes its
// name: still the file copied, unchanged, and open for writing by no one
// (the system's answer to a read lease, which it refuses while anyone has
// the file open for writing; one that a writer begins to break meanwhile
// counts as refused). Where the lease cannot be had (the caller neither
// owns the file nor may take leases, a profile refuses the call, a file
// system without leases), nothing tells: on an overlay the file stays
// (kCouldNotTell), elsewhere the removal goes on, as mv's does. The lease
// is held until the object ends, its break signalled (if at all) by SIGURG,
// which is ignored unless the program handles it, never the SIGIO that would
// end the process.
class CCopiedFile {
 public:
  enum Verdict {
    kRemovable,       // the name may go
    kGone,            // no file at the name
    kChanged,         // another file at the name, or the file changed since its copy
    kOpenForWriting,  // another has it open for writing
    kCouldNotTell,    // whether another has it open for writing (Error())
  };

  // name: of the directory dirFd; was: the file as copied; overlay: the
  // file lies on an overlay (OnOverlay).
  CCopiedFile(int dirFd, const char* name, const CopiedAs& was, bool overlay) KL_NOTHROW;
  ~CCopiedFile();
  CCopiedFile(const CCopiedFile&) = delete;
  CCopiedFile& operator=(const CCopiedFile&) = delete;

  Verdict Get() const KL_NOTHROW { return verdict_; }
  // The errno of kCouldNotTell.
  int Error() const KL_NOTHROW { return err_; }
  // Once the caller removed the name: the status of the file as it is left
  // (its change time and link count moved by the removal) into st; false
  // where it has no other name left or cannot be looked at.
  bool Left(struct stat* st) const KL_NOTHROW;
  // Why a file of verdict v stays, for a report ("changed since its copy").
  static const char* Why(Verdict v) KL_NOTHROW;

 private:
  int fd_ = -1;
  Verdict verdict_ = kRemovable;
  int err_ = 0;
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_MOVED_H_
