// The file operations of CDir with a choice of how symbolic links count:
// follow (the public operations) takes a link for what it names; without it
// (the tree operations) a link is removed, moved or copied as a link. The
// public operations unify the separators of their paths (CDir::__UnifyPath);
// the tree operations, whose paths are built from listed names, take them
// as they are.
#ifndef KELU_DIR_INTERNAL_FILEOPS_H_
#define KELU_DIR_INTERNAL_FILEOPS_H_

#include <functional>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

namespace internal {

// CDir::RemoveFile.
void RemoveFileAs(const stringEx& path, bool follow) KL_THROWS(dirExp);
// CDir::ForceRemoveFile.
void ForceRemoveFileAs(const stringEx& path, bool ignoreError, bool follow) KL_THROWS(dirExp);
// CDir::TransferFile.
void TransferFileAs(const stringEx& source, const stringEx& destination, bool overwrite,
                    bool allowCopyAndDelete, bool follow) KL_THROWS(dirExp);
// CDir::ForceTransferFile.
void ForceTransferFileAs(const stringEx& source, const stringEx& destination, bool ignoreError,
                         bool overwrite, bool allowCopyAndDelete, bool follow) KL_THROWS(dirExp);
// CDir::DuplicateFile; a link (not followed) is copied as a link.
void DuplicateFileAs(const stringEx& source, const stringEx& destination, bool overwrite,
                     bool flush, bool follow) KL_THROWS(dirExp);

// Copies the regular file src (a link followed) to a new file made
// exclusively under a temporary name in the directory of dst (never through a
// link), with src's permission bits under the umask; with flush it is forced
// to the device. Returns the new file's path. Anything but a regular file is
// refused before it is opened. A failure removes what was made and throws
// dirExp 15 as CDir::DuplicateFile does, with source and destination shown.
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

// Runs retry with owner read, write and search added to the mode of dir, and
// puts the saved mode back afterwards, also when retry throws (a failure of
// that second restoring is dropped). dirExp 4 or 5 from reading or setting
// the mode; retry's exception passes on.
void WithOwnerAccess(const stringEx& dir, const std::function<void()>& retry) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_FILEOPS_H_
