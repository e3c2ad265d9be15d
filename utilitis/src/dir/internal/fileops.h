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

// Runs retry with owner read, write and search added to the mode of dir, and
// puts the saved mode back afterwards, also when retry throws (a failure of
// that second restoring is dropped). dirExp 4 or 5 from reading or setting
// the mode; retry's exception passes on.
void WithOwnerAccess(const stringEx& dir, const std::function<void()>& retry) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_FILEOPS_H_
