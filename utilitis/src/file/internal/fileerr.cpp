/*
 * Builds and throws the two sysfileExp reports the file operations share. The leaf form pairs the
 * path with a system error described through a phrase table, and the wrapped form pairs the path
 * with a caught exception's message.
 */
#include "file/internal/fileerr.h"

#include <errno.h>

namespace Kelu {
namespace file_internal {

// Text for the errno values a failed dup can set, looked up through SysError by the code that
// duplicates descriptors.
const ErrPhrase kDuplicatePhrases[2] = {
    {EBADF, "invalid file descriptor"},
    {EMFILE, "the number of file descriptors in use by this process would exceed"},
};

void ThrowLeaf(const char* where, const char* what, const stringEx& path, int err,
               const ErrPhrase* phrases, size_t count, int32_t code) {
  ThrowError<sysfileExp>(
      CErrMsg(where, what).Field("file path", path).SysError(err, phrases, count), err, code);
}

void ThrowWrapped(const char* where, const char* what, const stringEx& path, const klExp& inner,
                  int32_t code) {
  // The reported code is errno as it stands at this throw, not a value taken from inner, so
  // nothing may change errno between the failure and this call.
  ThrowError<sysfileExp>(CErrMsg(where, what).Label("  file path = ", path).Inner(inner), errno,
                         code);
}

}  // namespace file_internal
}  // namespace Kelu
