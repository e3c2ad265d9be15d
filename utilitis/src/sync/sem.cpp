#include "sync/sem.h"

#include <errno.h>
#include <string.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/deadline.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// The phrases each operation gives for the errno values it knows.
const ErrPhrase kInitPhrases[] = {
    {EINVAL, "the init value exceeds max limited"},
    {ENOSPC, "the max semaphores limit has been reached"},
    {EPERM, "permission denied"},
};
const ErrPhrase kDestroyPhrases[] = {
    {EBUSY, "there are currently processes blocked on the semaphore"},
    {EINVAL, "current object is not a valid semaphore"},
};
const ErrPhrase kWaitPhrases[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "current object is not a valid semaphore"},
};
const ErrPhrase kTimedWaitPhrases[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "invalid semaphore obj or invalid timeout argument"},
};

template <size_t N>
[[noreturn]] void ThrowSemExp(int code, const char* where, const char* what, int err,
                              const ErrPhrase (&phrases)[N]) {
  ThrowError<semExp>(CErrMsg(where, what), err, phrases, code);
}

}  // namespace

CSem::CSem(uint32_t initialCount, uint32_t) KL_THROWS(semExp) { __Init(initialCount); }

void CSem::__Init(uint32_t initialCount) KL_THROWS(semExp) {
  if (PosixSemInit(&sem_, 0, initialCount) != 0) {
    ThrowSemExp(1, "CSem::__Init", "failed create semaphore", errno, kInitPhrases);
  }
}

CSem::~CSem() KL_THROWS(semExp) {
  if (PosixSemDestroy(&sem_) != 0 && !std::uncaught_exception()) {
    ThrowSemExp(3, "CSem::~CSem", "failed destroy semaphore", errno, kDestroyPhrases);
  }
}

bool CSem::P() KL_THROWS(semExp) {
  while (PosixSemWait(&sem_) != 0) {
    if (errno != EINTR) ThrowSemExp(4, "CSem::P", "failed P a semaphore", errno, kWaitPhrases);
  }
  return true;
}

bool CSem::TryP() KL_THROWS(semExp) {
  while (PosixSemTryWait(&sem_) != 0) {
    if (errno == EAGAIN) return false;
    if (errno != EINTR) ThrowSemExp(4, "CSem::P", "failed P a semaphore", errno, kWaitPhrases);
  }
  return true;
}

bool CSem::TimedWait(uint32_t ms) KL_THROWS(semExp) {
  if (ms == 0) return TryP();
  if (ms == 0xFFFFFFFF) return P();
  return TimedWait(sync_internal::DeadlineAfter(ms));
}

bool CSem::TimedWait(const struct timespec& deadline) KL_THROWS(semExp) {
  while (PosixSemTimedWait(&sem_, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) {
      ThrowSemExp(4, "TimedWait", "failed P a semaphore", errno, kTimedWaitPhrases);
    }
  }
  return true;
}

void CSem::V(uint32_t count) KL_THROWS(semExp) {
  for (; count > 0; --count) {
    if (PosixSemPost(&sem_) != 0) {
      // Whatever the errno, a failed post means the object is no semaphore.
      throw semExp(CErrMsg("CSem::V", "failed V a semaphore")
                       .SysError(errno, "current object is not a valid semaphore")
                       .Text(),
                   4);
    }
  }
}

}  // namespace Kelu
