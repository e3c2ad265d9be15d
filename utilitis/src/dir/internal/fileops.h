// The file operations of CDir on paths in system form (pathtext.h). The
// public operations unify the paths their callers typed once, on the way in;
// the backups and the other users of listings hand in the paths they listed
// or built as they are. A link counts for what it names where a status
// decides what to do; a name is always acted on as itself, relative to the
// directory that holds it (CHeldName), never through a link.
#ifndef KELU_DIR_INTERNAL_FILEOPS_H_
#define KELU_DIR_INTERNAL_FILEOPS_H_

#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <utility>
#include <vector>

#include "dir/internal/umask.h"
#include "file/extattr.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CSysFile;

namespace internal {

// A path of a file operation: sys as the system gets it, shown as its
// messages show it.
struct FilePath {
  // A path a caller typed: its separators unified (CDir::__UnifyPath), shown
  // as typed.
  static FilePath Typed(const stringEx& path);
  // A path in system form, taken and shown as it is.
  static FilePath AsIs(const stringEx& path);
  // A path a caller typed, taken as CDir::ConvToFullPath takes it (GivenPath:
  // a relative one left relative, for the walk) and shown as its full path
  // where one can be had (ShownFullPath). dirExp 2 for an empty path.
  static FilePath Given(const stringEx& path) KL_THROWS(dirExp);

  stringEx sys;
  stringEx shown;
};

// CDir::RemoveFile. A directory on the way that cannot be taken (another
// user's link there, no search permission) throws dirExp 14 with its errno.
// Acts on a cancellation held off on the way before it returns or throws.
void RemoveFileAs(const FilePath& path) KL_THROWS(dirExp);
// CDir::ForceRemoveFile of path (FilePath::Given, or a listed path as it is).
void ForceRemoveFileAs(const FilePath& path, bool ignoreError) KL_THROWS(dirExp);
// CDir::TransferFile: a rename relative to the two held directories (to a
// new name through RenameToFreeName), or
// across file systems a copy placed beside the destination (a symbolic link
// as a link with its owner and times), after which the source goes while its
// name still holds what was copied.
void TransferFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                    bool allowCopyAndDelete) KL_THROWS(dirExp);
// CDir::DuplicateFile: the source read from its held directory, a final link
// of the caller's or root's followed as the walk follows one; the copy made
// beside the destination in its held directory and renamed to its name, or a
// regular file there replaced as CCopyInDir::Replace replaces it (anything
// else but a free name is refused).
void DuplicateFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                     bool flush) KL_THROWS(dirExp);

// ---------------------------------------------------------------------------
// The copy of one file, shared by the file operations, the backups and the
// tree operations
// ---------------------------------------------------------------------------

// Copies the bytes of the regular file open at in, from its start to its end,
// to the new or emptied file open at out. The parts of in that hold no data
// (holes, as SEEK_DATA and SEEK_HOLE find them in a file with fewer blocks
// than bytes) are skipped and left unallocated in out, so that a sparse file
// costs what its data costs; a file whose size reads 0 (a /proc file) is read
// until a read gives nothing.
// sysfileExp as CSysFile::Read, CSysFile::Write, WriteWhole and the seeks.
void CopyContent(CSysFile& in, CSysFile& out) KL_THROWS(sysfileExp);

// Gives the file open at out what a move keeps of the file open at in, of
// status st (what mv and cp -p keep): its owner and group as far as the
// caller may set them (root both, another user a group it belongs to), its
// permission bits, its ACL and extended attributes (CarryAclAndXattrs), and
// its access and modification times (set last). Setuid and setgid stay only
// where owner and group are both kept; where the group is not kept, the group
// and other permission bits are cleared rather than granted to a group the
// source did not name. Requires: out is open to its owner alone (made 0600),
// so that it is open to no one the ACL keeps out at any moment. 0, or the
// errno of the failed call.
int CopyAttributes(int in, int out, const struct stat& st) KL_NOTHROW;
// The first part of CopyAttributes, for a copy that takes its permission
// bits and times later (a directory, once it is filled): gives out the owner
// and group of st as far as the caller may set them, and puts in mode the
// permission bits the copy may then take under that rule (and, where kept
// is given, the copy's status then). 0, or the errno of the failed call.
int KeepOwnerAndGroup(int out, const struct stat& st, mode_t* mode,
                      struct stat* kept = nullptr) KL_NOTHROW;
// The permission bits that rule gives a copy of st that has the owner and
// group now tells.
mode_t KeptMode(const struct stat& st, const struct stat& now) KL_NOTHROW;

// How a new copy of a file is made so that it opens to whom its source
// opens: with the source's ACL and extended attributes, and never the
// default ACL of the directory it is made in, which the system gives a new
// file (what the copy inherited is looked at on the copy itself, so that a
// default ACL set at any moment before it was made goes too). Its permission
// bits are the source's under the calling thread's umask (with an ACL, the
// group bits are its mask); where it inherits no ACL, the system takes the
// umask from the bits it is made with, and the umask is learned (CUmask) only
// where bits are left to add. Until they are set it opens to no one more than
// they let in: a copy that takes an ACL or attributes is made open to its
// owner alone, another one without the group bits that exceed the others'
// (so that the mask of an ACL it inherits lets no named user or group in
// beyond what the others' bits give anyone).
struct NewCopy {
  mode_t create = 0600;  // the permission it is made with
  bool carry = false;    // it takes in's ACL and attributes once made
  mode_t mode = 0;       // the source's permission bits, the umask not yet taken
};
// Plans the copy of the file open at in, of status st. 0 or the errno of the
// look at in's attributes.
int PlanNewCopy(int in, const struct stat& st, NewCopy* plan) KL_NOTHROW;
// Gives the copy open at out, made as plan says in the directory held at
// dirFd, what plan says of the file open at in: an ACL it inherited is taken
// away (it is first closed to all but its owner), or replaced by in's; its
// mode last. 0 or the errno of the failed call.
int FinishNewCopy(int in, int out, const NewCopy& plan, CUmask& umask, int dirFd) KL_NOTHROW;
// Whether no name of the directory held at dirFd can be renamed or removed
// (append-only or immutable, as its status tells).
bool NamesFixedAt(int dirFd) KL_NOTHROW;

class CForceBatch;

// A copy of a file made beside its destination in a directory held open by
// descriptor: made under a new temporary name there (exclusively, never
// through a link), filled and given its attributes through its own
// descriptor, and renamed to its name relative to the held directory, so that
// nothing another user puts at a name of that directory is written through
// or changed. Unless it was given its name, the temporary file is removed
// again at the end, while its name still holds it.
class CCopyInDir {
 public:
  // Opens the directory dir (in system form; empty: the working directory).
  // 0 from Error() when it is open, else the errno of the open.
  explicit CCopyInDir(const stringEx& dir) KL_NOTHROW;
  // Holds the directory open at dirFd (for search alone is enough, as the
  // walk holds it) once more, as the constructor above; the caller keeps
  // dirFd.
  explicit CCopyInDir(int dirFd) KL_NOTHROW;
  // Works in the directory open at dirFd itself, which the caller keeps open
  // for the object's life and closes (no descriptor of its own: a tree walk
  // replaces many files of one directory).
  struct Borrow {};
  CCopyInDir(int dirFd, Borrow) KL_NOTHROW;
  ~CCopyInDir();
  CCopyInDir(const CCopyInDir&) = delete;
  CCopyInDir& operator=(const CCopyInDir&) = delete;

  int Error() const KL_NOTHROW { return dirFd_ < 0 ? -dirFd_ : 0; }
  // Tells what the directory is known to be (NamesFixedAt), so that a walk
  // that copies many files into it looks once.
  void Knows(bool namesFixed) KL_NOTHROW { namesFixed_ = namesFixed ? 1 : 0; }
  int DirFd() const KL_NOTHROW { return dirFd_; }
  // The copy made here, open for reading and writing until the object
  // ends; -1 before one is made.
  int OutFd() const KL_NOTHROW { return out_; }
  // The temporary name, relative to the directory; empty before one is made.
  const stringEx& TempName() const KL_NOTHROW { return temp_; }

  // Copies the regular file open at in, of status st, into a new temporary
  // file: with keep, made 0600 and given the attributes a move keeps
  // (CopyAttributes), else as a new copy (NewCopy: st's permission bits
  // under the umask, in's ACL and attributes, none of the directory's); with
  // flush forced to the device. In a directory where no name can be renamed
  // or removed (NamesFixed), where a copy under a temporary name could never
  // take its name nor go again, nothing is made (dirExp 15, EPERM), unless
  // at names the file to make instead (exclusively, never through a link),
  // which then holds the copy at once, as cp makes it there, and is given
  // its name (a failure midway leaves it as far as it got, emptied where it
  // cannot be removed). sysfileExp from the copy; dirExp 6 (the temporary
  // name) or 15 (the attributes, the flush, the file at at) showing source
  // and destination.
  void Copy(CSysFile& in, const struct stat& st, bool keep, bool flush, const stringEx& source,
            const stringEx& destination, const char* at = nullptr) KL_THROWS(dirExp, sysfileExp);
  // Replaces the regular file that name holds here, of status there as it
  // was looked at (a link is not followed), with a copy of the regular file
  // open at in (read from where it stands). The file replaced is held, where
  // the caller may read it under an exclusive lock (a lock of another holder
  // refuses it), and keeps its owner, group, permission bits, ACL and
  // extended attributes (but those bound to its content: CarryToReplacement),
  // so that it opens to no one the old file was closed to:
  // - Where a new file can be given them all, the copy is made under a
  //   temporary name beside it, given its owner, group and attributes
  //   before a byte goes in (none of the directory's default ACL, as the
  //   copy itself shows it) and kept its owner's alone (0600, no ACL) while
  //   its bytes go in, so that no one the owner shuts out meanwhile reads
  //   them. Just before it takes the name, the old file is looked at again
  //   through its held descriptor and the copy opened as the old file opens
  //   then (OpenReplacement), so that no reader the old file lets in is
  //   refused at any moment. It takes the name only while the name holds
  //   the file looked at (the two names exchanged, and what came out looked
  //   at: a file the owner saved at the name meanwhile takes the name back
  //   and stays, kChanged; where the file system or the system refuses to
  //   exchange names, the name is looked at just before a plain rename), so
  //   that other hard links and open readers keep the old bytes. Then the
  //   old file is looked at once more, and what the owner changed on it
  //   since the look before is given to the copy (ChangeReplacement: a
  //   narrower mode, an ACL entry taken away hold), unless the copy was
  //   changed by name since it took the name (its owner's last word); where
  //   that fails, the old file takes its name back. The old file, under the
  //   temporary name by then, goes last. With flush the copy is forced to
  //   the device before it takes the name, and the directory after, so that
  //   the name holds the old file or the whole new one also after a stop of
  //   the machine. Without flush nothing is forced: where the file system
  //   does not write a file's data before a rename that replaces another
  //   with it (ext4 and btrfs do; XFS and most others need not), a stop soon
  //   after may leave the name holding an empty or partly written file.
  // - Where the caller may not make a file here (EACCES, EPERM), may not give
  //   one all of that (a file of another user's, a group the caller is not
  //   in, an attribute it may not read or set), or no name here can be
  //   renamed or removed (an append-only or immutable directory), the bytes
  //   are written into the file itself, as cp writes them: over the old ones
  //   from its start, every byte (holes as zeros), and the file then cut to
  //   the new length, never emptied first, so that a source that cannot be
  //   read leaves it as it was; with flush forced. No write into a file can
  //   be undone: one stopped midway leaves new bytes before old ones.
  // With batch (a tree copied with flush), nothing is forced or renamed
  // here: a copy made beside goes to the batch, which forces it with the
  // others and puts it in place as above (showing source and shown in its
  // messages), and a file written into is forced with them.
  // The file written into must be the one held: on an overlay, the open for
  // writing copies a file of the lower layer up, a hard-linked one under
  // another device and inode, and the held descriptor, which then shows
  // them too, tells that copy from another file put at the name. 0,
  // kChanged (the name held another file than there), or the errno of the
  // failed call (also of a copy beside that could be neither renamed nor
  // removed again: it is emptied then); sysfileExp from the lock, the reads
  // and the writes, showing shown as the file's path.
  int Replace(CSysFile& in, const char* name, const struct stat& there, bool flush,
              const stringEx& shown, CForceBatch* batch = nullptr,
              const stringEx& source = stringEx()) KL_THROWS(dirExp, sysfileExp);
  // Opens src (in system form, links followed) as OpenSource does and
  // copies it as Copy does. Any failure throws dirExp 15 as
  // CDir::DuplicateFile does (the inner failure wrapped), showing source and
  // destination.
  void CopyFrom(const stringEx& src, bool keep, bool flush, const stringEx& source,
                const stringEx& destination) KL_THROWS(dirExp);
  // Gives the file that from names (see LinkTempAt) a temporary name here
  // instead, st being its status; 0 or the errno of the link (EPERM where no
  // name here can be renamed or removed: NamesFixed).
  int Link(const char* from, const struct stat& st) KL_NOTHROW;
  // Makes a symbolic link to target under a temporary name here as a copy
  // of the link whose status is st, which fromName holds in fromDir
  // (MakeLinkLike: its owner and group where the caller may give them, its
  // extended attributes and its times); 0 or the errno.
  int Symlink(const char* target, const struct stat& st, int fromDir,
              const char* fromName) KL_NOTHROW;
  // Renames the temporary file to name in the directory: with replace over
  // whatever holds the name (a link there is replaced, never followed), else
  // only to a free name (RenameToFreeName, also where the file system takes
  // no rename flags). The temporary name must still hold the copy, and
  // after the rename name must hold it. 0, kChanged when a name held
  // something else than the copy (what it held is left there), or the errno
  // of the failure (EEXIST for a name taken).
  int Place(const stringEx& name, bool replace) KL_NOTHROW;
  // NamesFixedAt of the directory, once looked at.
  bool NamesFixed() KL_NOTHROW;
  // Forces the directory to the device, so that the rename outlives a stop of
  // the machine (where the caller may not read the directory, its whole file
  // system, through the copy where there is one: ForceHeldDir); 0 (also
  // where the file system cannot force a directory) or the errno.
  int Sync() KL_NOTHROW;

  // Not an errno: a name held something else than the copy.
  static constexpr int kChanged = -1;

 private:
  // True when name in the directory is the copy (a link is not followed).
  bool Holds(const char* name) const KL_NOTHROW;
  // Replace's copy beside the file held at oldFd, of status old; kInPlace
  // where it must be written into instead (nothing of the copy is left then).
  int ReplaceBeside(CSysFile& in, const char* name, const struct stat& old, int oldFd, bool flush,
                    const stringEx& shown, CForceBatch* batch, const stringEx& source)
      KL_THROWS(dirExp, sysfileExp);
  // Replace's write into the file, held at old (of status oldSt).
  int ReplaceInPlace(CSysFile& in, const char* name, int old, const struct stat& oldSt, bool flush,
                     const stringEx& shown, CForceBatch* batch) KL_THROWS(sysfileExp);

  // Removes the temporary file while its name holds the copy, and closes it:
  // 0, or the errno of a removal that failed (the copy is emptied then, so
  // that no copy of the data is left under the temporary name).
  int Discard() KL_NOTHROW;
  static constexpr int kInPlace = -2;

  int dirFd_;
  bool ownDir_ = true;  // dirFd_ is closed at the end
  int out_ = -1;        // the copy, open until the end
  stringEx temp_;
  struct stat made_ = {};
  bool placed_ = false;
  int namesFixed_ = -1;  // -1 not looked at yet
};

// Removes the name name of the directory held at dirFd while it holds the
// file of status made (a link is not followed), so that a cleanup takes away
// only what it made: another file put at the name meanwhile stays.
void RemoveIfMade(int dirFd, const char* name, const struct stat& made) KL_NOTHROW;

// Forces the file or directory open at fd to the device (fsync, retried on
// EINTR); 0 or the errno. Where dir (fd is a directory), a file system that
// cannot force one (EINVAL, ENOTSUP, EROFS) has nothing more to force: 0.
int ForceToDevice(int fd, bool dir) KL_NOTHROW;

// Whether syncfs can be called here: false where the system refuses it
// (a container profile that does not know it: EPERM; a kernel without it:
// ENOSYS), asked without forcing anything (a call on no descriptor).
bool SyncFsAnswers() KL_NOTHROW;
// Whether err, from syncfs, says the call or the file system cannot force a
// whole file system (ENOSYS, EPERM, EINVAL, EOPNOTSUPP): each file and
// directory is then forced on its own instead.
bool SyncFsRefused(int err) KL_NOTHROW;

// The files of one tree copy with flush, forced to the device together
// rather than one wait each: the copies made beside the files they replace
// wait here, unnamed and their owners' alone; at Flush every file system
// they (and the files noted: written into, or made new) lie on is forced
// once (syncfs), the copies take their names as CCopyInDir::Replace puts a
// copy in place (each opened as the file it replaces opens, and only while
// its name still holds that file), and the file systems forced once more
// for the renames. So a name never holds a copy
// before its data is forced, and a stop of the machine leaves each name its
// old file or the whole new one. Where syncfs is refused (SyncFsAnswers,
// SyncFsRefused), the same files and directories are forced each on their
// own (fsync): each file as it is noted or added, each directory of the
// copies once they are renamed, and that of a new file with it. A batch is
// flushed when full (kMaxCopies copies, kMaxBytes of them, or kMaxDirs
// directories held for them). Copies still waiting when the batch ends (a
// failure stopped the tree) are removed, while their temporary names hold
// them: the files they were to replace stay as they were.
class CForceBatch {
 public:
  CForceBatch() KL_NOTHROW;
  ~CForceBatch();
  CForceBatch(const CForceBatch&) = delete;
  CForceBatch& operator=(const CForceBatch&) = delete;

  // Whether files in the directory held at dirFd can be forced here: where
  // a syncfs reaches their data, not on FUSE, whose server it does not reach
  // (there each file is forced on its own).
  static bool Takes(int dirFd) KL_NOTHROW;
  // Notes the file open at fd (for writing), written into or made new: forced
  // at the next Flush (or at once where each file is forced on its own,
  // with the directory held at dirFd where a new file was made there; -1:
  // none). 0 or the errno.
  int Note(int fd, int dirFd) KL_NOTHROW;
  // Takes the copy named temp in the directory held at dirFd, of status
  // made, open at fd and of size bytes, to take the place of name at the
  // next Flush; was is what the file it replaces carried when the copy was
  // given it (CarryToReplacement); source and destination are the paths its
  // messages show. Flushes first where no descriptor is left to hold the
  // directory. dirExp 15.
  void Add(int dirFd, const stringEx& temp, const char* name, const struct stat& made, int fd,
           off_t size, const ReplacedAttrs& was, const stringEx& source,
           const stringEx& destination) KL_THROWS(dirExp);
  bool Full() const KL_NOTHROW;
  // Forces, renames and forces again as above; dirExp 15 naming the copy
  // whose rename, forcing or carrying failed, or dirExp 10 showing source
  // and destination (the trees') where a file system could not be forced.
  // Where a copy cannot take its name, those put in place before keep
  // theirs, and the files they replaced go all the same once forced.
  void Flush(const stringEx& source, const stringEx& destination) KL_THROWS(dirExp);

  static constexpr size_t kMaxCopies = 1024;
  static constexpr off_t kMaxBytes = off_t(64) << 20;
  static constexpr size_t kMaxDirs = 64;

 private:
  struct Waiting {
    size_t dir;  // index in dirs_
    stringEx temp;
    stringEx name;
    struct stat made;
    ReplacedAttrs was;
    stringEx source;
    stringEx destination;
    bool exchanged;  // in place, the old file under temp (of status out)
    struct stat out;
  };
  struct FileSystem {
    dev_t dev;
    int fd;  // an open file on it, for syncfs
  };
  // Notes the file system st_dev of the file open at fd.
  int NoteFs(dev_t dev, int fd) KL_NOTHROW;
  // Forces every file system noted (syncfs), or where each file is forced
  // on its own, every directory held; dirExp as Flush.
  void SyncAll(const stringEx& source, const stringEx& destination) KL_THROWS(dirExp);
  // Puts the copy w in place of the file it replaces (CCopyInDir::Replace),
  // which, where the names were exchanged, goes once the renames are
  // forced; dirExp 15 (EEXIST: another file has the name now, which stays).
  void Place(Waiting& w) KL_THROWS(dirExp);
  // Removes the files that the first placed copies were exchanged with,
  // once their names are forced; dirExp 15.
  void RemoveReplaced(size_t placed) KL_THROWS(dirExp);
  void Clear() KL_NOTHROW;

  bool eachFile_;  // syncfs is refused: each file and directory forced on its own
  std::vector<FileSystem> fs_;
  std::vector<int> dirs_;  // the directories of the copies, held (O_PATH)
  std::vector<std::pair<dev_t, ino_t>> dirIds_;
  std::vector<Waiting> waiting_;
  size_t renamed_ = 0;  // waiting_ before this are in place
  off_t bytes_ = 0;
};

// Opens the file src (in system form, links followed) for a copy as
// OpenRegular does; anything but a regular file is refused with dirExp 15 as
// CDir::DuplicateFile refuses it, showing source and destination, without
// waiting for it to open. sysfileExp from the open.
void OpenSource(CSysFile& file, const stringEx& src, const stringEx& source,
                const stringEx& destination, struct stat* st) KL_THROWS(dirExp, sysfileExp);

// Opens name for reading under a shared lock, or where write for writing
// under an exclusive one, created (0666 less the umask) when missing (with
// dirFd AT_FDCWD a path in system form; else a name in the directory open at
// dirFd, never through a link there: ELOOP), without waiting where an open
// waits (a FIFO without a writer, or without a reader: ENXIO, some devices),
// and takes the status of what it opened into st; path is what the file
// shows. A regular file is left open, its reads and writes waiting as usual,
// its lock ending with its last close (it is held for one call); anything
// else is closed again and false returned. sysfileExp 4.
bool OpenRegular(CSysFile& file, int dirFd, const stringEx& name, const stringEx& path,
                 struct stat* st, bool write = false) KL_THROWS(sysfileExp);

// The st_mode of the path in system form path (links followed); dirExp 4 as
// CDir::GetAttributes. It, SetAttributesAs and MakeDirAs act on a
// cancellation held off on their way before they return or throw.
uint16_t GetAttributesAs(const stringEx& path) KL_THROWS(dirExp);
// chmod of the path in system form path; dirExp 5 as CDir::SetAttributes,
// showing shown.
void SetAttributesAs(const stringEx& path, const stringEx& shown, uint16_t mode)
    KL_THROWS(dirExp);
// CDir::SetAttributes's failure to set the mode of shown: dirExp 5.
[[noreturn]] void ThrowSetAttributesFailure(const stringEx& shown, int err) KL_THROWS(dirExp);

// CDir::MakeDir of the path in system form dir.
void MakeDirAs(const stringEx& dir, bool recursive) KL_THROWS(dirExp);
// CDir::RemoveDir of the path in system form dir (without a final "/").
void RemoveDirAs(const stringEx& dir, bool removeSubFiles, bool removeSubDirs) KL_THROWS(dirExp);

// Runs retry with owner read, write and search added to the mode of the
// directory held open at dirFd (for search alone is enough: the mode is set
// through the descriptor, also where the caller may not read the
// directory), shown as dir, and puts the saved mode back afterwards,
// also when retry throws (a failure of that second restoring is dropped).
// dirExp 4 or 5 from reading or setting the mode; retry's exception passes
// on.
void WithOwnerAccess(int dirFd, const stringEx& dir, const std::function<void()>& retry)
    KL_THROWS(dirExp);

// For the tree walk, which copies and moves files relative to directory
// descriptors with the per-file pieces above and below.
// CDir::DuplicateFile's failure to copy source to destination: inner's
// message (when not null), else the system error err. dirExp 15.
[[noreturn]] void ThrowDuplicateFailure(const stringEx& source, const stringEx& destination,
                                        const klExp* inner, int err) KL_THROWS(dirExp);
// CDir::DuplicateFile's failure to replace destination, a file whose name
// took another file (saved anew by rename, or removed) while the copy was
// made: what the name holds now stays. dirExp 15, EEXIST.
[[noreturn]] void ThrowDestinationChanged(const stringEx& source, const stringEx& destination)
    KL_THROWS(dirExp);
// CDir::DuplicateFile's refusals: a destination that exists, a source that is
// no regular file. dirExp 15.
dirExp DuplicateDestExists(const stringEx& source, const stringEx& destination);
dirExp DuplicateNotRegular(const stringEx& source, const stringEx& destination);
// CDir::TransferFile's failure to link or rename source to destination.
// dirExp 16.
[[noreturn]] void ThrowTransferLinkFailure(const stringEx& source, const stringEx& destination,
                                           bool allowCopyAndDelete, int err) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_FILEOPS_H_
