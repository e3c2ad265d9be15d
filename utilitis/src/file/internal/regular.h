// Opening a name that must hold a regular file (a caller's row or log file)
// without waiting for what else may be found there: the name is looked at
// before the open, the open does not wait (a FIFO without a peer, a device),
// and what it opened is looked at again. Shared by CSysFile::__OpenRegular
// and CCFile::__OpenRegular.
#ifndef KELU_FILE_INTERNAL_REGULAR_H_
#define KELU_FILE_INTERNAL_REGULAR_H_

#include <stdint.h>
#include <sys/types.h>

#include "string/errmsg.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// Whether path names a FIFO, socket or device (with noFollow the name
// itself, else what links there lead to), its mode then in *mode. False for
// anything else and when it cannot be looked at: the open then tells why.
bool NamesSpecialFile(const char* path, bool noFollow, mode_t* mode) KL_NOTHROW;

// For fd, just opened non-blocking: 0 for a regular file, whose transfers
// wait again unless keepNonBlocking; -1 for anything else, its mode in
// *mode; the errno of a failed status or flag call.
int KeepRegular(int fd, bool keepNonBlocking, mode_t* mode) KL_NOTHROW;

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_REGULAR_H_
