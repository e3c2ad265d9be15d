/*
 * Builds CPipe's pipe operations on CSysFile's descriptor handling: each end takes its descriptor
 * through __TakeEnd, which marks it as waiting for its peer, and bytes move through CSysFile's
 * __ReadOnce. Read takes up a cancellation request and then runs __Read, the full-buffer loop;
 * SystemPoll takes up the request itself, waits with poll(2) and reuses __ReadOnce and __Read. A
 * sysfileExp from that shared code is thrown again as pipeExp with the same message and code.
 */
#include "file/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <limits>

#include "file/internal/fileerr.h"
#include "file/internal/waits.h"
#include "file/posix_file.h"
#include "platform/nocancel.h"
#include "platform/tickcount.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

const ErrPhrase kPipePhrases[] = {
    {ENFILE, "the maximum allowable number of files is currently open in the system"},
    {EMFILE, "the maximum file descriptors are currently open in the calling process"},
};
const ErrPhrase kPollPhrases[] = {
    {EINVAL, "nfds is greater than OPEN_MAX, or at least one fd is not qualified"},
    {EAGAIN, "the allocation of internal data structures failed"},
};

}  // namespace

// A sysfileExp from __Take becomes pipeExp with its message and code; the path and wait kind are
// set only once the descriptor is owned.
void CPipe::__TakeEnd(int fd, const stringEx& path) KL_THROWS(pipeExp) {
  try {
    __Take(fd, true);
  } catch (const sysfileExp& failure) {
    ThrowError<pipeExp>(failure.message, errno, failure.code);
  }
  __SetPath(path);
  // Its transfers wait for the other end.
  __SetWaitKind(file_internal::kWaitsForPeer);
}

void CPipe::CreatePair(CPipe& readEnd, CPipe& writeEnd, int, bool inheritable) KL_THROWS(pipeExp) {
  TakeUpCancellation();
  int fds[2];
  // pipe2 sets O_CLOEXEC itself, so another thread's exec never sees the descriptors without it.
  if (PosixPipe2(fds, inheritable ? 0 : O_CLOEXEC) != 0) {
    const int err = errno;
    ThrowError<pipeExp>(
        CErrMsg("CPipe::CreatePair", "failed create pipe pair").SysError(err, kPipePhrases), err,
        PIPE_ERR_CREATE);
  }
  try {
    readEnd.__TakeEnd(fds[0], stringEx("unnamed pipe for receiving"));
  } catch (...) {
    PosixClose(fds[1]);
    throw;
  }
  writeEnd.__TakeEnd(fds[1], stringEx("unnamed pipe for sending"));
}

uint64_t CPipe::Read(void* buffer, uint64_t length, bool readAll) KL_THROWS(pipeExp) {
  TakeUpCancellation();
  return __Read(buffer, length, readAll);
}

// With readAll, each pass reads into what is left: for length 10, reads of 4 and 6 return 10,
// while 4 then 0 (writers gone) return 4.
uint64_t CPipe::__Read(void* buffer, uint64_t length, bool readAll) KL_THROWS(pipeExp) {
  // Once bytes were taken, only a wait for more acts on a request.
  try {
    if (!readAll) return __ReadOnce(buffer, length);
    char* const bytes = static_cast<char*>(buffer);
    uint64_t total = 0;
    uint64_t count;
    do {
      count = __ReadOnce(bytes + total, length - total);
      total += count;
    } while (count != 0 && total < length);
    return total;
  } catch (const sysfileExp& failure) {
    ThrowError<pipeExp>(failure.message, errno, failure.code);
  }
}

CPipe CPipe::Duplicate() const KL_THROWS(pipeExp) {
  TakeUpCancellation();
  int fd;
  // A dup interrupted by a signal is retried; any other failure throws pipeExp 36.
  while ((fd = PosixDup(static_cast<int>(GetDescriptor()))) < 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ThrowError<pipeExp>(CErrMsg("CPipe::Duplicate", "failed duplicate file descriptor")
                            .SysError(err, file_internal::kDuplicatePhrases),
                        err, PIPE_ERR_DUPLICATE);
  }
  CPipe copy;
  copy.__TakeEnd(fd, GetFilePath());  // an empty end has nothing to close: cannot fail
  return copy;
}

int CPipe::GetTotalBytesCouldBeReadNow() const KL_THROWS(pipeExp) {
  int count = 0;
  while (PosixBytesReadable(static_cast<int>(GetDescriptor()), &count) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ThrowError<pipeExp>(
        CErrMsg("CPipe::GetTotalBytesCouldBeReadNow", "failed execute ioctl command")
            .Field("error number", err)
            .Field("system desc", CErrMsg::SystemText(err)),
        err, PIPE_ERR_POLL);
  }
  return count;
}

uint64_t CPipe::Peek(void*, uint64_t) KL_THROWS(pipeExp) {
  ThrowError<pipeExp>(CErrMsg("CPipe::Peek", "pipe peek is not support on this platform").OneLine(),
                      ENOTSUP, PIPE_ERR_PEEK);
}

int64_t SystemPoll(CPipe& end, void* buffer, uint64_t length, const CTimeSpan& timeout,
                   bool readAll) KL_THROWS(pipeExp) {
  // An empty request returns at once, before taking up a cancellation request or waiting.
  if (length == 0) return 0;
  // Its waits are cancellation points; once bytes were taken, a request made
  // meanwhile acts in the next wait (or the caller's next call).
  TakeUpCancellation();
  // The start time is needed only without readAll, since with it the function returns after its
  // first read.
  const uint64_t start = readAll ? 0 : GetTickCount();
  char* const bytes = static_cast<char*>(buffer);
  // Timeout values are thousandths of a millisecond: 2500 waits 2 ms, 999 and -999 both give 0 and
  // do not wait, and -1000 gives -1, which waits without limit.
  int64_t remaining = timeout.GetValue();
  uint64_t total = 0;
  try {
    for (;;) {
      int64_t waitMs = remaining / 1000;
      // poll takes an int, so the millisecond count is clamped to its range.
      if (waitMs > std::numeric_limits<int32_t>::max())
        waitMs = std::numeric_limits<int32_t>::max();
      if (waitMs < std::numeric_limits<int32_t>::min())
        waitMs = std::numeric_limits<int32_t>::min();
      // A negative poll time waits without limit: such a timeout never runs out.
      const bool unlimited = waitMs < 0;
      struct pollfd entry = {static_cast<int>(end.GetDescriptor()), POLLIN | POLLHUP, 0};
      // poll(2) passes over a negative descriptor and would wait out the time
      // (or forever): an end without one goes straight to the read, which fails.
      int ready = 1;
      // An interrupted wait starts again with the same time.
      while (entry.fd >= 0 && (ready = PosixPoll(&entry, 1, static_cast<int>(waitMs))) < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        ThrowError<pipeExp>(
            CErrMsg("SystemPoll", "failed polling on specified comm port")
                .SysError(err, kPollPhrases, sizeof(kPollPhrases) / sizeof(kPollPhrases[0]),
                          "error number", "system desc"),
            err, PIPE_ERR_POLL);
      }
      // Time ran out: -1 only when nothing was read in this call.
      if (ready == 0) return total > 0 ? static_cast<int64_t>(total) : -1;
      const uint64_t count = end.__ReadOnce(bytes + total, length - total);
      // A read of 0 means the writers are gone; what came so far is returned.
      if (count == 0) return static_cast<int64_t>(total);
      total += count;
      if (readAll) {
        // The rest is read without a time limit through __Read, which takes up no new request.
        if (total < length) total += end.__Read(bytes + total, length - total, true);
        return static_cast<int64_t>(total);
      }
      if (total == length) return static_cast<int64_t>(total);
      if (unlimited) continue;
      // Ticks are scaled by 1000 to the timeout's units: with timeout 5000, 2 ticks in leave
      // remaining 3000, a next wait of 3 ms.
      const int64_t elapsed = static_cast<int64_t>(GetTickCount() - start) * 1000;
      if (elapsed >= timeout.GetValue()) return static_cast<int64_t>(total);
      remaining = timeout.GetValue() - elapsed;
    }
  } catch (const pipeExp&) {
    throw;
  } catch (const sysfileExp& failure) {
    ThrowError<pipeExp>(failure.message, errno, failure.code);
  }
}

}  // namespace Kelu
