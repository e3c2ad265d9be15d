// The file operations of CDir on paths in system form (pathtext.h), with a
// choice of how symbolic links count: follow (the public operations) takes a
// link for what it names; without it (the tree operations) a link is
// removed, moved or copied as a link. The public operations unify the paths
// their callers typed once, on the way in; the tree operations, the backups
// and the other users of listings hand in the paths they listed or built as
// they are.
#ifndef KELU_DIR_INTERNAL_FILEOPS_H_
#define KELU_DIR_INTERNAL_FILEOPS_H_

#include <stdint.h>
#include <sys/stat.h>

#include <functional>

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

  stringEx sys;
  stringEx shown;
};

// CDir::RemoveFile.
void RemoveFileAs(const FilePath& path, bool follow) KL_THROWS(dirExp);
// CDir::ForceRemoveFile of the full path in system form full.
void ForceRemoveFileAs(const stringEx& full, bool ignoreError, bool follow) KL_THROWS(dirExp);
// CDir::TransferFile.
void TransferFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                    bool allowCopyAndDelete, bool follow) KL_THROWS(dirExp);
// CDir::DuplicateFile; a link (not followed) is copied as a link, and only a
// regular file's bytes are copied.
void DuplicateFileAs(const FilePath& source, const FilePath& destination, bool overwrite,
                     bool flush, bool follow) KL_THROWS(dirExp);

// Copies the regular file src (a link followed) to a new file made
// exclusively under a temporary name in the directory of dst (never through a
// link), with src's permission bits under the umask; with flush it is forced
// to the device. src and dst are in system form. Returns the new file's path.
// Anything but a regular file is refused, also one put in src's place after
// it was looked at. A failure removes what was made and throws dirExp 15 as
// CDir::DuplicateFile does, with source and destination shown.
stringEx CopyBeside(const stringEx& src, const stringEx& dst, const stringEx& source,
                    const stringEx& destination, bool flush) KL_THROWS(dirExp);
// Renames the file copy onto dst: with replace over whatever holds the name
// (a link there is replaced, never followed), else only to a free name.
// 0, or the errno of the failure (EEXIST for a name taken); copy then stays.
int PlaceCopy(const stringEx& copy, const stringEx& dst, bool replace) KL_NOTHROW;
// Forces the directory that holds path to the device, so that a rename in it
// outlives a stop of the machine. 0, or the errno of the failure (0 where the
// file system cannot force a directory).
int SyncDirOf(const stringEx& path) KL_NOTHROW;

// Opens path (typed: as CSysFile::Open resolves it; else in system form) for
// reading under a shared lock, without waiting where an open waits (a FIFO
// without a writer, some devices), and takes the status of what it opened
// into st. A regular file is left open, its reads waiting as usual; anything
// else is closed again and false returned. sysfileExp 4.
bool OpenRegular(CSysFile& file, const stringEx& path, bool typed, struct stat* st)
    KL_THROWS(sysfileExp);

// The st_mode of the path in system form path (links followed); dirExp 4 as
// CDir::GetAttributes.
uint16_t GetAttributesAs(const stringEx& path) KL_THROWS(dirExp);
// chmod of the path in system form path; dirExp 5 as CDir::SetAttributes,
// showing shown.
void SetAttributesAs(const stringEx& path, const stringEx& shown, uint16_t mode)
    KL_THROWS(dirExp);

// CDir::MakeDir of the path in system form dir.
void MakeDirAs(const stringEx& dir, bool recursive) KL_THROWS(dirExp);
// CDir::RemoveDir of the path in system form dir (without a final "/").
void RemoveDirAs(const stringEx& dir, bool removeSubFiles, bool removeSubDirs) KL_THROWS(dirExp);

// Runs retry with owner read, write and search added to the mode of the
// directory in system form dir, and puts the saved mode back afterwards, also
// when retry throws (a failure of that second restoring is dropped). dirExp 4
// or 5 from reading or setting the mode; retry's exception passes on.
void WithOwnerAccess(const stringEx& dir, const std::function<void()>& retry) KL_THROWS(dirExp);

// For the tree walk, which copies and moves files relative to directory
// descriptors with the per-file pieces below.
// Copies the rest of in to out.
void CopyContent(CSysFile& in, CSysFile& out) KL_THROWS(sysfileExp);
// CDir::DuplicateFile's failure to copy source to destination: inner's
// message (when not null), else the system error err. dirExp 15.
[[noreturn]] void ThrowDuplicateFailure(const stringEx& source, const stringEx& destination,
                                        const klExp* inner, int err) KL_THROWS(dirExp);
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
