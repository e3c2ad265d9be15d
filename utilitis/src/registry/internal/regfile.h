// A store file held by its descriptor while it is loaded or saved: opened
// without waiting, so a FIFO or a device named as a store file never blocks
// the caller, and kept only when it is a regular file. A save never writes
// into it: the new content goes into a file beside it that is then renamed
// over the name (StoreReplacement), so the name holds the whole old content
// or the whole new one at every moment.
//
// The sharing lock follows the file across the rename: the saver holds the
// exclusive lock of the old file and of the new one until both are in place
// and closed, and every opener, after taking its lock, checks that the name
// still names the file it locked and otherwise opens it again. So a load never
// reads a file a save is replacing, a save meeting a load or another save
// fails at once, and a lock is only ever held on the file the name names.
// A save to a name that holds no file has nothing to lock: its new file,
// locked from its making, is renamed to the name only while the name is
// still free, so a load that opens it fails until the save is done, and a
// save meeting another save to that name finds the other's file there, which
// it then opens, locks and replaces (or fails to lock) as any file there.
//
// A lock is never inherited: a sharing lock belongs to the open file, which a
// child forked by another thread would share, keeping the lock for its whole
// life. So every descriptor that holds one is listed while it is open, and
// the fork handlers (installed at start) close the child's copies; closing a
// copy leaves the parent's lock alone, as the parent's descriptor still
// refers to the open file. A fork never waits for a call into a file system:
// it only takes the list's lock, which no one holds across such a call. A
// descriptor is listed as soon as the call that made it returns (before a
// store file is locked); when a fork began between the start of that call
// and the listing, the child may hold an unlisted copy, so the descriptor is
// closed unlocked and the file opened again (a save's new file made again).
// And the holder unlocks before it unlists and closes, so that a copy in a
// child forked meanwhile keeps no lock past the holder's own.
#ifndef KELU_REGISTRY_INTERNAL_REGFILE_H_
#define KELU_REGISTRY_INTERNAL_REGFILE_H_

#include <stdint.h>

#include "file/sysfile.h"
#include "registry/registry.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace reg_internal {

// Refuses a store file name holding a NUL, which the system would take cut
// there (another file, or another folder to make): regExp code from where
// ("CFakeRegistry::Open" or "CFakeRegistry::Save"), the name shown with its
// NUL written out, before anything is made, read or written.
void RequireStoreName(const char* where, int32_t code, const stringEx& file) KL_THROWS(regExp);

// Forces folder to the device, and with it the entries made in it (a file
// system that cannot force a folder has nothing to force). where names the
// operation in messages. Throws sysfileExp 4 (the folder cannot be opened)
// or 15 (the forcing failed).
void ForceFolder(const stringEx& folder, const char* where) KL_THROWS(sysfileExp);

// A descriptor holding a store file's lock, in the list whose descriptors a
// forked child closes.
class ListedLock {
 public:
  ListedLock() KL_NOTHROW {}
  // Unlists the descriptor (without closing it) when it is still listed.
  ~ListedLock();
  ListedLock(const ListedLock&) = delete;
  ListedLock& operator=(const ListedLock&) = delete;

  // The count of forks begun so far, read while no fork is under way: read
  // it before the call that makes the descriptor to list.
  static uint64_t ForksBegun() KL_NOTHROW;
  // Lists fd unless a fork began since forks was read (false then, and
  // nothing is listed). Requires: nothing listed here yet.
  bool List(int fd, uint64_t forks) KL_NOTHROW;
  // Takes the descriptor out of the list.
  void Unlist() KL_NOTHROW;

  // In a forked child, by the fork handler: closes every listed descriptor
  // and empties the list.
  static void CloseAllInChild() KL_NOTHROW;

 private:
  int fd_ = -1;
  bool listed_ = false;
  ListedLock* prev_ = nullptr;
  ListedLock* next_ = nullptr;
};

class StoreFile {
 public:
  // Opens path made absolute and normal (CDir::ConvToFullPath; never
  // truncated) with access (O_RDONLY, O_WRONLY or O_RDWR), then takes the
  // whole-file sharing lock share (FILE_SHARE_SHARED or FILE_SHARE_EXCLUSIVE)
  // without waiting, and opens it again when the name meanwhile names another
  // file, or a fork copied the descriptor before it was listed. A missing
  // file is made (0666 less the umask) with create; without, nothing is
  // opened (IsOpen false). where names the operation in messages. Throws
  // sysfileExp 4 when the path cannot be made absolute, the open or the lock
  // fails, the file is not a regular file or the name keeps changing, or the
  // process keeps forking (nothing stays open then); *refused (when given) is
  // set when it failed as another open file of it holds its lock.
  StoreFile(const stringEx& path, int access, int share, bool create, const char* where,
            bool* refused = nullptr) KL_THROWS(sysfileExp);
  // Closes the descriptor when Close has not; a failure is dropped.
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // Whether a file was opened (it was there, or made).
  bool IsOpen() const KL_NOTHROW { return fd_ >= 0; }
  // The open file; valid while open, until Close or destruction.
  CSysFile& File() KL_NOTHROW { return file_; }
  // The absolute name it was opened by.
  const stringEx& Path() const KL_NOTHROW { return path_; }
  // The file as it is now (no file, when none was opened); Known false when
  // it could not be looked at.
  REG_FILE_SEEN Seen() const KL_NOTHROW;
  // Closes the descriptor (and with it the lock), when open. Throws
  // sysfileExp 6.
  void Close() KL_THROWS(sysfileExp);

 private:
  int fd_;
  ListedLock lock_;
  CSysFile file_;
  stringEx path_;
};

// The new content of a store file, written into a file of its own beside the
// one it replaces, or beside the name it is to have when there was none: no
// file is at a new name until the whole content is there.
class StoreReplacement {
 public:
  // Makes a new empty file, exclusively locked, in the folder of the file that
  // target's name leads to (symbolic links followed). Replacing an open
  // target: created 0600 and only then given target's owner (when the process
  // may give it; else its group, when the process is a member) and permission
  // bits, less those of an owner or group it could not be given, so that no
  // one opens it whom target did not let read; on a file system without
  // modes (fchmod ENOSYS or EOPNOTSUPP) it keeps the mode it got. For a target
  // that was not there: created as a file made at the name would be (0666
  // less the umask, or the folder's default ACL). Requires: an open target
  // holds the exclusive lock. Throws sysfileExp or dirExp.
  StoreReplacement(StoreFile& target, const char* where) KL_THROWS(sysfileExp, dirExp);
  // Removes the new file unless Commit put it in place.
  ~StoreReplacement();
  StoreReplacement(const StoreReplacement&) = delete;
  StoreReplacement& operator=(const StoreReplacement&) = delete;

  // The new file, empty at first; write the content at its position.
  CSysFile& File() KL_NOTHROW { return file_; }
  // Forces the new file to the device, opens the folder, renames the file
  // over the name (to a name that was free: only while it still is,
  // dir/freerename.h) and forces the folder, so the rename survives a stop of
  // the machine; then closes it. True; false, with nothing changed, when a
  // name that was free is taken now. Throws sysfileExp: a failure before the
  // rename (the folder's open included) leaves the old file as it was and the
  // new one removed; after the rename only the forcing of the folder can
  // fail, and is told though the name holds the new content.
  bool Commit() KL_THROWS(sysfileExp);
  // The new file as Commit left it at the name (Known false before, or when
  // it could not be looked at).
  const REG_FILE_SEEN& Seen() const KL_NOTHROW { return seen_; }

 private:
  // Closes the new file (and with it its lock). Throws sysfileExp 6.
  void CloseFile() KL_THROWS(sysfileExp);

  bool replace_;     // the name held a file, opened as the target
  stringEx target_;  // the name renamed over, or to
  stringEx temp_;    // the new file's name; empty once renamed
  CSysFile file_;    // its sole owner
  ListedLock lock_;
  const char* where_;
  REG_FILE_SEEN seen_;
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGFILE_H_
