/*
 * Wraps the POSIX semaphore calls so that a wait cut short by a signal is retried and any other
 * failure becomes semExp code 4, worded by the errno phrase tables below. The millisecond wait
 * maps its two edge values onto the try and the untimed wait, and turns any other value into an
 * absolute deadline for the deadline wait.
 */
#include "sync/internal/semcore.h"

#include <errno.h>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/posix_sync.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// errno-to-text pairs for failed P calls; a number absent from the table gets no phrase of its own
// here.
const ErrPhrase kWaitPhrases[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "current object is not a valid semaphore"},
};
// The timed wait's EINVAL also covers a malformed deadline, so its text names the timeout
// argument.
const ErrPhrase kTimedWaitPhrases[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "invalid semaphore obj or invalid timeout argument"},
};

[[noreturn]] void ThrowWaitFailure(const char* where, int err) KL_THROWS(semExp) {
  ThrowError<semExp>(CErrMsg(where, "failed P a semaphore"), err, kWaitPhrases, 4);
}

}  // namespace

bool SemWait(sem_t* sem, const char* where) KL_THROWS(semExp) {
  while (PosixSemWait(sem) != 0) {
    // EINTR only restarts the wait, because no unit has been taken yet.
    if (errno != EINTR) ThrowWaitFailure(where, errno);
  }
  return true;
}

bool SemTryWait(sem_t* sem, const char* where) KL_THROWS(semExp) {
  while (PosixSemTryWait(sem) != 0) {
    // EAGAIN is the normal answer of a try when no unit is free, so it is a false result and not a
    // failure.
    if (errno == EAGAIN) return false;
    if (errno != EINTR) ThrowWaitFailure(where, errno);
  }
  return true;
}

bool SemTimedWait(sem_t* sem, uint32_t ms, const char* where) KL_THROWS(semExp) {
  if (ms == 0) return SemTryWait(sem, where);
  if (ms == 0xFFFFFFFF) return SemWait(sem, where);
  return SemTimedWait(sem, DeadlineAfter(ms));
}

bool SemTimedWait(sem_t* sem, const struct timespec& deadline) KL_THROWS(semExp) {
  // The same absolute deadline is passed again after EINTR, so an interruption never lengthens the
  // wait.
  while (PosixSemTimedWait(sem, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) {
      ThrowError<semExp>(CErrMsg("TimedWait", "failed P a semaphore"), errno, kTimedWaitPhrases, 4);
    }
  }
  return true;
}

void SemPost(sem_t* sem, uint32_t count, const char* where) KL_THROWS(semExp) {
  // A count of 0 posts nothing; the units posted before a failed post stay posted.
  for (; count > 0; --count) {
    if (PosixSemPost(sem) != 0) {
      // Whatever the errno, a failed post means the object is no semaphore.
      const int err = errno;
      ThrowError<semExp>(CErrMsg(where, "failed V a semaphore")
                             .SysError(err, "current object is not a valid semaphore"),
                         err, 4);
    }
  }
}

}  // namespace sync_internal
}  // namespace Kelu
