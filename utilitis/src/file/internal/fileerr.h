// Failure reports shared by the system-file operations and the pipes: the
// leaf form (the path and the system error) and the wrapped form (the path
// and a caught message). errno is left as the failing call set it.
#ifndef KELU_FILE_INTERNAL_FILEERR_H_
#define KELU_FILE_INTERNAL_FILEERR_H_

#include <stddef.h>
#include <stdint.h>

#include "string/errmsg.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace Kelu {
namespace file_internal {

// The phrases of a failed dup.
extern const ErrPhrase kDuplicatePhrases[2];

// "<where> - <what>\n  file path  = <path>\n  error code = <err>\n  error desc = <phrase>"
[[noreturn]] void ThrowLeaf(const char* where, const char* what, const stringEx& path, int err,
                            const ErrPhrase* phrases, size_t count, int32_t code);
template <size_t N>
[[noreturn]] void ThrowLeaf(const char* where, const char* what, const stringEx& path, int err,
                            const ErrPhrase (&phrases)[N], int32_t code) {
  ThrowLeaf(where, what, path, err, phrases, N, code);
}

// "<where> - <what>\n  file path = <path>\n@ <inner message>"
[[noreturn]] void ThrowWrapped(const char* where, const char* what, const stringEx& path,
                               const klExp& inner, int32_t code);

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_FILEERR_H_
