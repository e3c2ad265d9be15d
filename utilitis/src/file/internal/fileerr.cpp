#include "file/internal/fileerr.h"

#include <errno.h>

namespace Kelu {
namespace file_internal {

const ErrPhrase kDuplicatePhrases[2] = {
    {EBADF, "invalid file descriptor"},
    {EMFILE, "the number of file descriptors in use by this process would exceed"},
};

void ThrowSysFile(const CErrMsg& message, int32_t code, int err) {
  ThrowSysFile(message.Text(), code, err);
}

void ThrowSysFile(const stringEx& text, int32_t code, int err) {
  sysfileExp failure(text, code);
  errno = err;
  throw failure;
}

void ThrowLeaf(const char* where, const char* what, const stringEx& path, int err,
               const ErrPhrase* phrases, size_t count, int32_t code) {
  ThrowSysFile(CErrMsg(where, what).Field("file path", path).SysError(err, phrases, count), code,
               err);
}

void ThrowWrapped(const char* where, const char* what, const stringEx& path, const klExp& inner,
                  int32_t code) {
  ThrowSysFile(CErrMsg(where, what).Label("  file path = ", path).Inner(inner), code, errno);
}

}  // namespace file_internal
}  // namespace Kelu
