#include "file/internal/waits.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "file/posix_file.h"

namespace Kelu {
namespace file_internal {

int32_t WaitKindOf(int fd) KL_NOTHROW {
  struct stat status;
  int result;
  while ((result = PosixFstat(fd, &status)) != 0 && errno == EINTR) {
  }
  if (result != 0) return kNeverWaits;
  if (S_ISFIFO(status.st_mode)) return kNoWaitFirst | kFifo;
  if (S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode)) return kNoWaitFirst;
  return kNeverWaits;
}

bool IsNonBlocking(int fd) KL_NOTHROW {
  const int flags = PosixGetFileFlags(fd);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

int EventsNow(int fd, short events) KL_CANCELS {
  struct pollfd entry = {fd, events, 0};
  int ready;
  while ((ready = PosixPoll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready < 0 ? -1 : entry.revents;
}

void AwaitEvents(int fd, short events) KL_CANCELS {
  struct pollfd entry = {fd, events, 0};
  while (PosixPoll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

bool NoWriterYet(int fd) KL_CANCELS { return EventsNow(fd, POLLIN) == 0; }

}  // namespace file_internal
}  // namespace Kelu
