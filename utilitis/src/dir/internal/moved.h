// What a move that copies notes of each source entry, and what its removal
// of the sources asks before one goes: that the entry is as it was copied
// (its change time, which every change of content, mode, owner, ACL or
// extended attribute moves, and a symbolic link's text, as a new link may
// take the old one's inode number; where a change may keep the change time,
// its attributes and a file's bytes, compared), and that no other process
// has a regular file open for writing, whose writes would go into the
// removed file and be lost (also an overlay's file of its lower layer while
// an open for writing copies it up, which keeps its inode, size and times
// until the copy is whole).
#ifndef KELU_DIR_INTERNAL_MOVED_H_
#define KELU_DIR_INTERNAL_MOVED_H_

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "dir/internal/leasebreak.h"
#include "dir/internal/tempname.h"
#include "string/stringex.h"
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
// What the removal of a source entry compares where its change time may
// not show a change made after the copy read it (CChangeWatch): its
// extended attributes (ACLs among them) as they were before the copy read
// them, and for a regular file its bytes with its copy's.
struct CopyCheck {
  bool needed = false;
  std::string attrs;  // ReadAllAttrs
  // A small file's bytes as copied (CChangeWatch::Keep), which the removal
  // compares instead of its copy's.
  bool kept = false;
  std::string bytes;
};

// How a move makes a change of a source entry made after its copy show at
// the removal. A change gives an entry the system clock's time (the time
// of its last tick, unless a status was asked for since, on file systems
// that take fine-grained times from kernels 6.13 on), cut to its file
// system's granularity (whole seconds where inodes are small, ext2 and ext3
// among them; two seconds on vfat): a change within the granularity of
// the entry's change time as copied, or within the clock's tick, keeps
// that time. Where that may happen, the removal compares what the time
// cannot tell (CopyCheck); where comparing would cost more than the time
// left until a change shows (a large file, or many compared already), that
// time is waited out instead, before anything of the entry is read (at most
// a tick, or two seconds), as where the attributes cannot be read. One
// object per move, on one thread.
class CChangeWatch {
 public:
  // For the entry of status st, just taken, open at fd (O_PATH will do),
  // before anything of it is read: fills check (needed false where its
  // change time will tell), or waits as above. Never acts on a
  // cancellation.
  void Note(const struct stat& st, int fd, CopyCheck* check) KL_NOTHROW;
  // The same for the entry name of the directory dirFd, of status st (a
  // link, a FIFO, a device: looked at, never opened).
  void NoteAt(const struct stat& st, int dirFd, const char* name, CopyCheck* check) KL_NOTHROW;
  // Where check is needed, keeps the bytes of a small file's copy, just
  // made and open for reading at copy, size bytes long (up to 64 KiB, and
  // 32 MiB for the whole move), in check: true where they were kept (the
  // copy's access time moves where copy was not opened with O_NOATIME).
  bool Keep(int copy, off_t size, CopyCheck* check) KL_NOTHROW;

 private:
  // The granularity of the change times of st's file system (fd: the entry,
  // -1: unknown), as far as its change time leaves it open.
  int64_t GranularityOf(const struct stat& st, int fd) KL_NOTHROW;

  // What the comparisons noted since the last wait cost, in nanoseconds.
  int64_t planned_ = 0;
  // The bytes kept so far.
  int64_t kept_ = 0;
  // Whether the file system of device fatDev_ keeps vfat's times, once known.
  bool fatKnown_ = false;
  dev_t fatDev_ = 0;
  bool fat_ = false;
};

// Whether the entry open at fd (O_PATH will do) carries the attributes of
// check (true where check is not needed; false where they cannot be read).
bool AttrsAsCopied(int fd, const CopyCheck& check) KL_NOTHROW;
// The same for the entry name of the directory dirFd while it is the one
// of status st.
bool AttrsAsCopiedAt(int dirFd, const char* name, const struct stat& st,
                     const CopyCheck& check) KL_NOTHROW;
// Whether the regular files open for reading at a and b hold the same
// size bytes, b no more (a's size the caller knows; false where either
// cannot be read). b's access time stays as it is.
bool SameBytes(int a, int b, off_t size) KL_NOTHROW;
// Whether the regular file open for reading at fd holds bytes, no more
// (false where it cannot be read).
bool SameBytesAs(int fd, const std::string& bytes) KL_NOTHROW;
// True when the symbolic link name of the directory dirFd holds target as
// its text; false where it holds another, or could not be read.
bool LinkTextIs(int dirFd, const char* name, const std::string& target) KL_NOTHROW;
// True when fd (O_PATH will do) lies on an overlay file system.
bool OnOverlay(int fd) KL_NOTHROW;

// The owner of the leases of one removal (of a file, or of a tree's files,
// one after another on the calling thread): each lease's break is directed
// at no one (CLeaseBreaks), and the removal learns of it by asking
// (F_GETLEASE). No signal mask, pending signal or disposition of the
// program is touched. Also the source of the private names of the removal.
// One object, one thread.
class CLeaseOwner {
 public:
  CLeaseOwner() KL_NOTHROW = default;
  CLeaseOwner(const CLeaseOwner&) = delete;
  CLeaseOwner& operator=(const CLeaseOwner&) = delete;

  // Directs the signal of a break of a lease on fd (taken afterwards) at no
  // one: 0, or the errno (no lease may be taken then).
  int Direct(int fd) KL_NOTHROW { return breaks_.Direct(fd); }
  CTempNames& Names() KL_NOTHROW { return names_; }

 private:
  CLeaseBreaks breaks_;
  CTempNames names_;
};

// A regular file of a move's source, held open for reading from just after
// the caller's look at it to its removal (Remove), which takes it only
// while it is still the file copied, unchanged, and open for writing by no
// other process, whose writes would go into the removed file and be lost:
// - It takes a read lease on the file, which the system refuses while
//   anyone has the file open for writing, and breaks once anyone opens it
//   so (that writer's open waits until the lease goes). Where the lease is
//   refused for a writer, this process's own descriptors are looked at
//   (the process file system): where one of them writes the file, the
//   file goes as mv's would, and what is written to it later is lost with
//   it (whether another process writes it too the lease cannot tell then);
//   where a child holds a copy of one closed since, until it replaces its
//   image, the lease is asked for again once it has (childcopies.h); else
//   it stays (kOpenForWriting), and where the process's own descriptors
//   cannot be looked at, it stays too (kCouldNotTell).
// - Leased, it is renamed to a private name in its directory ("kl" +
//   hexadecimal + ".tmp", the form of the library's temporary names), out
//   of reach of any writer's open by its name; then, only where the lease
//   still holds and the private name holds the file, that name is removed;
//   else the file takes its name back, or where another file took the name
//   meanwhile stays under the private one (Aside). A stop of the process
//   between the two leaves the file under its private name, the copy whole
//   at the destination. On an overlay, where a rename copies a file of the
//   lower layer up whole, and where the rename is refused, the name is
//   removed at once while the lease still holds: a writer whose open comes
//   between that look and the removal waits for the lease and opens the
//   removed file.
// - The lease's break signals no one (CLeaseOwner): no signal of the
//   program is taken, held back or sent. The lease is held for the
//   removal's few calls alone; a writer that opens the file without
//   waiting (O_NONBLOCK) meets EAGAIN meanwhile.
// Where no lease can be had (the caller neither owns the file nor may take
// leases, a profile refuses the call, a file system without leases, no
// owner of its break that signals no one: CLeaseBreaks), nothing tells: on
// an overlay, whose open for writing copies a file of its lower layer up
// while keeping its inode, size and times, the file stays (kCouldNotTell),
// elsewhere it goes by the record alone, as mv's would.
class CCopiedFile {
 public:
  enum Verdict {
    kRemovable,       // before Remove: nothing tells against the removal
    kRemoved,         // the name went
    kGone,            // no file at the name
    kChanged,         // another file at the name, or the file changed since its copy
    kOpenForWriting,  // another process has it open for writing
    kCouldNotTell,    // whether another has it open for writing (Error())
    kFailed,          // a call of the removal failed (Error()); the file stays
  };

  // name: of the directory dirFd (both kept by the caller for the object's
  // life); was: the file as copied, which the caller has just seen at the
  // name unchanged; overlay: the file lies on an overlay (OnOverlay). Opens
  // the file.
  CCopiedFile(int dirFd, const char* name, const CopiedAs& was, bool overlay) KL_NOTHROW;
  ~CCopiedFile();
  CCopiedFile(const CCopiedFile&) = delete;
  CCopiedFile& operator=(const CCopiedFile&) = delete;

  // Has the removal compare what check notes (where it is needed) with the
  // file as it finds it, and the file's bytes with those check kept or else
  // with those of copy (open for reading; -1 where there is none: a file
  // that must be compared then stays). The caller keeps both for the
  // object's life.
  void Compare(const CopyCheck& check, int copy) KL_NOTHROW {
    check_ = &check;
    copy_ = copy;
  }
  // Removes the file as said above, once, its lease owned by owner; its
  // verdict.
  Verdict Remove(CLeaseOwner& owner) KL_NOTHROW;
  // The errno of kCouldNotTell and kFailed.
  int Error() const KL_NOTHROW { return err_; }
  // The private name the file was left under (another file took its own
  // name), or empty.
  const std::string& Aside() const KL_NOTHROW { return aside_; }
  // Once removed: the status of the file as it is left (its change time
  // and link count moved by the removal) into st; false where it has no
  // other name left or cannot be looked at.
  bool Left(struct stat* st) const KL_NOTHROW;
  // Why a file of verdict v stays, for a report ("changed since its copy").
  static const char* Why(Verdict v) KL_NOTHROW;

 private:
  // With the lease held: out of reach, looked at, removed or put back.
  Verdict RemoveLeased(CTempNames& names) KL_NOTHROW;
  // Without a lease, or where no rename takes the file out of reach: removed
  // by name while the name still holds the file unchanged.
  Verdict RemoveUnchanged() KL_NOTHROW;
  // Ends the lease: closes the file, or where it has further names (Left)
  // gives the lease back alone.
  void EndLease() KL_NOTHROW;
  Verdict Fail(Verdict v, int err) KL_NOTHROW;
  // Whether the file open here still carries what Compare was given.
  bool AsCompared() const KL_NOTHROW;

  int dirFd_;
  const char* name_;
  CopiedAs was_;
  bool overlay_;
  int fd_ = -1;
  Verdict verdict_ = kRemovable;
  int err_ = 0;
  std::string aside_;
  const CopyCheck* check_ = nullptr;
  int copy_ = -1;
};

// Whether this process has the file open at fd (its device and inode) open
// for writing by another descriptor, as its descriptors in the process file
// system tell: 0 and the answer in *own, or the errno of the look (ENOENT
// where there is no process file system).
int HeldForWritingHere(int fd, bool* own) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_MOVED_H_
