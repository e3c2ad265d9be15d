// CSysFile: the library's file over a system descriptor. Copies share one
// descriptor (and so one file position and one sharing lock) through an
// atomic owner count; the last owner closes it. Opening takes the library's
// own access, creation, sharing and option values below, which are mapped to
// the host's flags here and nowhere else.
//
// Sharing lock: the whole-file lock an open takes (FILE_SHARE_SHARED or
// FILE_SHARE_EXCLUSIVE) belongs to the open file description: it lasts while
// any descriptor of it is open, in any process. Copies and Duplicate of the
// object share it, a descriptor handed out by Disclaim keeps it, and a child
// keeps it with the descriptor it inherited until it closes that or ends (a
// daemon keeps its lock file's lock after its parent has gone); a child
// letting go of its copy ends nothing of its parent's. A child started
// through CProcess holds no copy of these objects' close-on-exec
// descriptors once its start has returned, and an open refused by a sharing
// conflict while such a start is under way waits for it (up to two seconds)
// and tries once more: a file closed on one thread is not refused to
// another while a third starts children.
//
// Thread-safety: copies may be used and destroyed on different threads; one
// object must not be opened, closed or destroyed by two threads at once. The
// file position is shared by all copies, so a seek and a transfer made from
// two threads interleave.
//
// Cancellation: a read or write of a pipe, FIFO, socket or character device
// (a terminal among them), or of a descriptor the library cannot tell from
// one that never waits (an event, timer, signal or watch descriptor, whose
// status shows no file type; one whose status cannot be read), an open of a
// file that exists, and Lock of a range another process holds are the
// system's own blocking calls, made as the C library's cancellation points:
// each keeps every meaning the system gives it (a terminal's VMIN and VTIME,
// a socket's time limits, one message per datagram write, a FIFO's open
// waiting for its other side on the FIFO it began with, an open waiting for
// a lease's break, EDEADLK and the system's queue of lock waiters), and a
// cancelled thread unwinds out of its wait with nothing done. A request that
// comes just as such a call completes may act with its effect done, as the
// C library's call would: bytes read or written are gone with the thread,
// and a range granted stays held (the process's, to unlock as any other);
// an open closes what it opened as the thread unwinds (a file it made
// stays), so that it leaves no descriptor behind. An open that makes a new
// file, the reads and writes of regular files, directories and block
// devices, and the other steps with an effect hold cancellation off; a
// request made before one acts at the start of the next operation that
// opens, reads, writes, forces or locks (there, before anything is done).
// Letting go (Close, Unlock, the destructor, assignment) takes no request
// up, so that cleanup code may call it where nothing may unwind.
//
//   CSysFile file;
//   file.Open(path, FILE_ACCESS_WRITE, FILE_OPEN_EXISTING, FILE_SHARE_EXCLUSIVE, 0666,
//             FILE_OPTION_DIRECT | FILE_OPTION_SYNC);
//   file.Write(block, size);
//   file.Flush();
#ifndef KELU_FILE_SYSFILE_H_
#define KELU_FILE_SYSFILE_H_

#include <stdint.h>

#include <atomic>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// Access (exactly one).
constexpr int FILE_ACCESS_READ = 0;
constexpr int FILE_ACCESS_WRITE = 1;
constexpr int FILE_ACCESS_READWRITE = 2;
// Creation (or-ed; 0 means the file must exist).
constexpr int FILE_OPEN_EXISTING = 0;
constexpr int FILE_CREATE = 0x200;     // create a missing file
constexpr int FILE_TRUNCATE = 0x400;   // empty an existing file (after its sharing lock is held)
constexpr int FILE_EXCLUSIVE = 0x800;  // with FILE_CREATE: fail when the file exists
constexpr int FILE_CREATE_ALWAYS = FILE_CREATE | FILE_TRUNCATE;
constexpr int FILE_CREATE_NEW = FILE_CREATE | FILE_EXCLUSIVE;
// Sharing: a whole-file lock taken without waiting; any other value is none.
constexpr int FILE_SHARE_NONE = 0;
constexpr int FILE_SHARE_SHARED = 1;
constexpr int FILE_SHARE_EXCLUSIVE = 2;
// Options (or-ed; other bits are ignored).
constexpr int FILE_OPTION_DIRECT = 1;  // bypass the cache; falls back to cached I/O when refused
constexpr int FILE_OPTION_SYNC = 2;    // every write reaches the device before it returns
constexpr int FILE_OPTION_NOFOLLOW = 4;  // a final symbolic link is not followed: the open fails (ELOOP)
// Opening does not wait (for a FIFO's writer, a device): the descriptor is
// left non-blocking until PosixSetFileFlags clears O_NONBLOCK.
constexpr int FILE_OPTION_NONBLOCK = 8;
// Kinds of byte-range lock.
constexpr int16_t FILE_LOCK_SHARED = 1;     // a read lock
constexpr int16_t FILE_LOCK_EXCLUSIVE = 3;  // a write lock

// Codes of sysfileExp, one per operation (pipeExp, cfileExp and fileExp use
// the same numbering).
enum SysFileError : int32_t {
  SYSFILE_ERR_OPEN = 4,
  SYSFILE_ERR_CLOSE = 6,
  SYSFILE_ERR_READ = 7,
  SYSFILE_ERR_WRITE = 9,
  SYSFILE_ERR_SEEK = 13,
  SYSFILE_ERR_GETPOS = 14,
  SYSFILE_ERR_FLUSH = 15,
  SYSFILE_ERR_SIZE = 17,
  SYSFILE_ERR_GETTIME = 18,
  SYSFILE_ERR_SETTIME = 19,
  SYSFILE_ERR_LOCK = 20,
  SYSFILE_ERR_UNLOCK = 22,
  SYSFILE_ERR_RESIZE = 23,
  SYSFILE_ERR_BROKEN_PIPE = 34,
  SYSFILE_ERR_DUPLICATE = 36,
  SYSFILE_ERR_OWNERSHIP = 37,
};

class CSysFile {
 public:
  // An object that holds no file.
  CSysFile() KL_NOTHROW;
  // Shares other's descriptor (one more owner when other owns it).
  CSysFile(const CSysFile& other) KL_NOTHROW;
  // Holds a descriptor that belongs to somebody else and never closes it;
  // name is what messages show as its path.
  CSysFile(int64_t descriptor, const stringEx& name) KL_NOTHROW;
  // Gives up this object's share (the last owner closes) and shares other's.
  // Throws sysfileExp 6 when that close fails.
  CSysFile& operator=(const CSysFile& other) KL_THROWS(sysfileExp);
  // Gives up this object's share; the last owner closes the descriptor. A
  // close failure throws sysfileExp 6 unless another exception propagates.
  ~CSysFile() KL_THROWS(sysfileExp);

  // ---------------------------------------------------------------------------
  // Opening and closing
  // ---------------------------------------------------------------------------

  // Opens path made absolute and normal (CDir::ConvToFullPath) with the
  // values above and permission for a created file; on success the object
  // owns the new file and lets go of the one it held. Throws sysfileExp 4 (a
  // path that cannot be resolved, the open, the sharing lock; the previous file
  // is kept) or 6 (closing the previous file failed). A path holding a NUL is
  // refused with code 4 (errno EINVAL) before anything is opened or let go.
  void Open(const stringEx& path, int access, int creation, int share, int permission, int options)
      KL_THROWS(sysfileExp);
  // The wide forms convert path to the system encoding first and refuse a
  // path without an exact system form (ConvWStrToSysStrExact) with sysfileExp
  // 4 and the reason, keeping the previous file: no other file is opened.
  void Open(const wstringEx& path, int access, int creation, int share, int permission, int options)
      KL_THROWS(sysfileExp);
  // Holds standard input (0), output (1) or error (2) without owning it.
  // Throws sysfileExp 4 for any other number (the object is left empty).
  void Open(int console) KL_THROWS(sysfileExp);
  // As Open, with the path exactly as given (a relative path is resolved by
  // the system and stored unchanged).
  void OpenAsGiven(const stringEx& path, int access, int creation, int share, int permission,
                   int options) KL_THROWS(sysfileExp);
  void OpenAsGiven(const wstringEx& path, int access, int creation, int share, int permission,
                   int options) KL_THROWS(sysfileExp);
  // As OpenAsGiven, with name taken relative to the directory open at dirFd
  // (open for search alone is enough; AT_FDCWD: the working directory), so
  // that no one can change the way to it meanwhile. shown is the path the
  // object keeps (GetFilePath) and its messages show.
  void OpenAt(int dirFd, const stringEx& name, const stringEx& shown, int access, int creation,
              int share, int permission, int options) KL_THROWS(sysfileExp);
  // As Open, for a name that must hold a regular file (a caller's row or log
  // file): a FIFO, socket or device at the name (or where a link there leads,
  // unless options hold FILE_OPTION_NOFOLLOW) is refused as a failed open,
  // sysfileExp 4 "<where> - not a regular file" with the path and the file
  // type, and the previous file is kept; so is a directory opened for
  // reading (for writing its open fails, EISDIR). Nothing is waited for: the
  // name is looked at first, so such a file is not opened at all, and the
  // open does not wait (a FIFO put there meanwhile fails it or is refused as
  // opened). The file opened waits in its transfers as usual (unless options
  // hold FILE_OPTION_NONBLOCK).
  void __OpenRegular(const char* where, const stringEx& path, int access, int creation, int share,
                     int permission, int options) KL_THROWS(sysfileExp);
  // A new object on this object's path; the file must exist. Throws
  // sysfileExp 4 (empty path, or the open fails).
  CSysFile ReOpen(int access, int share, int options) const KL_THROWS(sysfileExp);
  // A new owner of a duplicate descriptor of the same open file (not
  // close-on-exec), sharing its sharing lock. Throws sysfileExp 36.
  CSysFile Duplicate() const KL_THROWS(sysfileExp);
  // Stops owning the descriptor and returns it; the caller closes it. The
  // sharing lock stays with the open file. Requires the object to be the sole
  // owner, else throws sysfileExp 37.
  int64_t Disclaim() KL_THROWS(sysfileExp);
  // Empties the path and gives up this object's share; the object is left
  // empty. Throws sysfileExp 6 when the last owner's close fails.
  void Close() KL_THROWS(sysfileExp);
  // Takes the sharing lock of share on the owned descriptor as SetShareMode
  // does. Throws sysfileExp 4 (the object keeps its descriptor).
  void __TakeShareLock(int share) KL_THROWS(sysfileExp);
  // For a file the library opens for one call of its own: the last close of
  // the owned descriptor in the calling process ends its sharing lock first
  // (EndShareLock), whatever copies a child forked meanwhile by another
  // thread holds until it replaces its image; a child letting go of a copy
  // of the object ends nothing. Requires: no Duplicate of it outlives it.
  void __EndLockWithClose() KL_NOTHROW;
  // The path the file was opened under (empty when none).
  stringEx GetFilePath() const KL_NOTHROW;
  // The descriptor held, -1 when none.
  int64_t GetDescriptor() const KL_NOTHROW { return _fd; }
  // Closes a descriptor; a negative one is ignored. Throws sysfileExp 6 unless
  // another exception propagates.
  static void __Close(int fd) KL_THROWS(sysfileExp);

  // ---------------------------------------------------------------------------
  // Transfer and position: one system call each, no buffering.
  // ---------------------------------------------------------------------------

  // Reads at most length bytes; 0 at the end of the file. A short count is
  // returned as it is. Throws sysfileExp 7 (errno left as read set it).
  uint64_t Read(void* buffer, uint64_t length) KL_THROWS(sysfileExp);
  // As Read, for a read within an operation that has taken up a request
  // already: only its wait acts on one.
  uint64_t __ReadOnce(void* buffer, uint64_t length) KL_THROWS(sysfileExp);
  // Writes at most length bytes with one write(2) and returns the count it
  // wrote; a short count is returned as it is. Throws sysfileExp 9, or 34 on
  // a pipe without readers.
  uint64_t Write(const void* buffer, uint64_t length) KL_THROWS(sysfileExp);
  // Forces the file's data and metadata to the device. A pipe, a socket or a
  // character device, which fsync refuses (EINVAL, EROFS), has nothing to
  // force: no failure. Throws sysfileExp 15.
  void Flush() KL_THROWS(sysfileExp);
  // The file's size; the position is left where it was. Throws sysfileExp 17.
  int64_t GetSize() const KL_THROWS(sysfileExp);
  // The current position. Throws sysfileExp 14.
  int64_t GetCurrentPos() const KL_THROWS(sysfileExp);
  // Move the position to offset from the start, the current position or the
  // end; beyond the end is allowed. Throw sysfileExp 13.
  void SeekBegin(const int64_t& offset) KL_THROWS(sysfileExp);
  void SeekCurrent(const int64_t& offset) KL_THROWS(sysfileExp);
  void SeekEnd(const int64_t& offset) KL_THROWS(sysfileExp);
  // Cuts the file at the current position, or extends it there with zero
  // bytes; the position does not move. Throws sysfileExp 14 or 23.
  void ResizeToCurrentPos() KL_THROWS(sysfileExp);

  // ---------------------------------------------------------------------------
  // Times and byte-range locks
  // ---------------------------------------------------------------------------

  // Reads the file's times in whole seconds into each non-null pointer; the
  // creation time is always CTime::INVALID (not kept here). Throws sysfileExp 18.
  void GetTime(CTime* creation, CTime* access, CTime* modification) const
      KL_THROWS(timeExp, sysfileExp);
  // Sets the access and modification times given (whole seconds; a null one
  // is kept, a creation time ignored). Throws sysfileExp 18 or 19.
  void SetTime(const CTime* creation, const CTime* access, const CTime* modification)
      KL_THROWS(timeExp, sysfileExp);
  // Locks length bytes from start (0: to the end of the file and beyond) with
  // kind FILE_LOCK_SHARED or FILE_LOCK_EXCLUSIVE, waiting in the system's
  // queue until the range is free (a wait that would deadlock fails at once
  // with EDEADLK). The locks belong to the process, whatever open of the file
  // set them. The wait is a cancellation point as the C library's
  // fcntl(F_SETLKW) is: a cancelled wait changes none of the process's locks,
  // but a range granted just as the request lands stays held. Throws
  // sysfileExp 20.
  void Lock(const int64_t& start, const int64_t& length, int16_t kind) KL_THROWS(sysfileExp);
  // As Lock without waiting: false when another process holds the range.
  bool TryLock(const int64_t& start, const int64_t& length, int16_t kind) KL_THROWS(sysfileExp);
  // Unlocks the range. Throws sysfileExp 22.
  void Unlock(const int64_t& start, const int64_t& length) KL_THROWS(sysfileExp);

 protected:
  // Makes the object hold fd (with a new owner count of 1 when owning and fd
  // is not -1), giving up its previous share first. Throws sysfileExp 6 when
  // closing the previous descriptor fails (the object is then empty, fd
  // closed).
  void __Take(int fd, bool owning) KL_THROWS(sysfileExp);
  // Replaces the stored path by an owned copy of path.
  void __SetPath(const stringEx& path) KL_NOTHROW;
  // Records how the owned descriptor's transfers wait (file/internal/waits.h),
  // where the caller knows it (a pipe end).
  void __SetWaitKind(int32_t kind) KL_NOTHROW;

 private:
  // The owners of one descriptor, shared by the objects that own it, with
  // what its transfers learnt of it.
  struct Owners {
    explicit Owners(int64_t n) KL_NOTHROW : count(n),
                                            waits(0),
                                            heldLock(false),
                                            endLockForks(0),
                                            endLockPid(0) {}
    std::atomic<int64_t> count;
    // How its transfers wait (file_internal::WaitKind); 0 until learnt.
    std::atomic<int32_t> waits;
    // The open took a sharing lock, counted and listed until the close
    // (NoteShareLockHeld, NoteShareLockFd: platform/childstarts.h).
    bool heldLock;
    // The process whose last close ends the sharing lock
    // (__EndLockWithClose): its ForksDownTheLine() and id; id 0: none.
    uint64_t endLockForks;
    int64_t endLockPid;
  };
  // Whether the last close of the descriptor in the calling process ends its
  // sharing lock.
  static bool __EndsLockHere(const Owners& owners) KL_NOTHROW;

  // How the descriptor's transfers wait: learnt once for an owned one, asked
  // each time for another.
  int32_t __WaitKind() const KL_NOTHROW;
  // Gives up this object's share; the last owner frees the counter and closes
  // the descriptor. Leaves the object without a descriptor.
  void __Release() KL_THROWS(sysfileExp);
  void __OpenResolved(const stringEx& sysPath, const stringEx& storedPath, int access, int creation,
                      int share, int permission, int options) KL_THROWS(sysfileExp);
  // Takes fd as owner (__Take), its sharing lock counted as held where
  // counted (given up by the count).
  void __TakeOpened(int fd, bool counted) KL_THROWS(sysfileExp);
  // The owned descriptor fd's sharing lock counted no more (its descriptor
  // goes to another, or its close ends it).
  void __Uncount(int fd) KL_NOTHROW;

  int64_t _fd;       // -1: no descriptor
  Owners* _owners;   // null: the descriptor is not owned
  stringEx _path;
};

// Opens path (system encoding) with the library's values: the host flags are
// built from access, creation and options (direct I/O retried without it when
// refused), the sharing lock is taken before a requested truncation, and the
// descriptor is close-on-exec. Throws sysfileExp 4; no descriptor stays open.
int PosixOpenFile(const char* path, int access, int creation, int share, int permission,
                  int options) KL_THROWS(sysfileExp);

// PosixOpenFile's failure to open path with errno err (sysfileExp 4), also
// for a file opened another way (relative to a directory held open).
[[noreturn]] void ThrowOpenFileFailure(const char* path, int err) KL_THROWS(sysfileExp);

// Takes the whole-file sharing lock of share (1 shared, 2 exclusive, else
// nothing) on fd without waiting (TakeFlockNoWait); a file system without
// such locks is accepted unlocked. On failure closes fd (unless
// closeOnFailure is false) and throws sysfileExp 4; path is for the message
// only. The lock belongs to fd's open file description, in every process
// that holds a descriptor of it: an operation that locks a descriptor of its
// own for its length ends the lock with CloseEndingShareLock, so that no
// copy a child forked meanwhile holds keeps it.
void SetShareMode(int fd, int share, const char* path, bool closeOnFailure = true);

// flock(fd, operation), operation holding LOCK_NB: EINTR is tried again, and
// a refusal (EWOULDBLOCK) met while a start of a child is under way
// (platform/childstarts.h), which may hold a copy of the file's lock until
// it ends, is asked once more after it. 0, or -1 with errno.
int TakeFlockNoWait(int fd, int operation) KL_NOTHROW;

// Ends the sharing lock of fd's open file description (flock LOCK_UN, which
// never waits), for every descriptor of it in any process; nothing when it
// holds none. A failure (a sandbox refusing the call) is dropped; errno is
// kept.
void EndShareLock(int fd) KL_NOTHROW;
// EndShareLock, then closes fd; what close returns (errno as close left it).
// For a descriptor locked by the calling operation for its length alone.
int CloseEndingShareLock(int fd) KL_NOTHROW;

// Writes all length bytes of data at file's position, continuing after short
// writes. A write that takes no byte is a failure: sysfileExp 9 "CSysFile::Write
// - failed writing file" with the path, the bytes left and ENOSPC "the file
// takes no more bytes"; the write's own failures pass on.
void WriteWhole(CSysFile& file, const void* data, uint64_t length) KL_THROWS(sysfileExp);

// One lseek; returns the new position. Throws sysfileExp 13.
int64_t PosixSeekFile(int fd, int64_t offset, int whence) KL_THROWS(sysfileExp);

// Sets a byte-range lock (kind FILE_LOCK_SHARED or FILE_LOCK_EXCLUSIVE) from
// start for length bytes; with wait, blocks until it is free (as
// CSysFile::Lock says). Returns false when another process holds the range.
// Throws sysfileExp 20.
bool PosixLockFile(int fd, const int64_t& start, const int64_t& length, int16_t kind, bool wait)
    KL_THROWS(sysfileExp);
// Removes the byte-range locks from start for length bytes. Throws sysfileExp 22.
void PosixUnlockFile(int fd, const int64_t& start, const int64_t& length) KL_THROWS(sysfileExp);

// The message of a refusal of what is no regular file (a directory, FIFO,
// socket or device) at path: "<where> - not a regular file", then the path and
// the kind of file found ("fifo", "character device"...).
stringEx NotRegularFileText(const char* where, const stringEx& path, mode_t mode);

}  // namespace Kelu

#endif  // KELU_FILE_SYSFILE_H_
