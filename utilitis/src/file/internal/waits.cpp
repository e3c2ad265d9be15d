/*
 * Classifies a descriptor as never waiting or waiting for a peer by its file type, retrying fstat
 * while signals interrupt it.
 */
#include "file/internal/waits.h"

#include <errno.h>
#include <sys/stat.h>

#include "file/posix_file.h"

namespace Kelu {
namespace file_internal {

int32_t WaitKindOf(int fd) KL_NOTHROW {
  struct stat status;
  int result;
  // Only EINTR retries; any other failure falls to kWaitsForPeer.
  while ((result = PosixFstat(fd, &status)) != 0 && errno == EINTR) {
  }
  if (result != 0) return kWaitsForPeer;
  const mode_t mode = status.st_mode;
  return S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode) ? kNeverWaits : kWaitsForPeer;
}

}  // namespace file_internal
}  // namespace Kelu
