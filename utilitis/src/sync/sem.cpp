/*
 * Implements CSem over one unnamed POSIX semaphore. Creation and destruction call the system
 * directly and turn a failure into a semExp using the errno phrases below; waiting and posting go
 * to the helpers of sync/internal/semcore.h, which report their own failures.
 */
#include "sync/sem.h"

#include <errno.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/semcore.h"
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

// Builds the message from where and what, matches err against the operation's phrase table and
// throws semExp with the given code; never returns.
template <size_t N>
[[noreturn]] void ThrowSemExp(int code, const char* where, const char* what, int err,
                              const ErrPhrase (&phrases)[N]) {
  ThrowError<semExp>(CErrMsg(where, what), err, phrases, code);
}

}  // namespace

// The maximum is unnamed, so it is never checked.
CSem::CSem(uint32_t initialCount, uint32_t) KL_THROWS(semExp) { __Init(initialCount); }

void CSem::__Init(uint32_t initialCount) KL_THROWS(semExp) {
  // The 0 makes the semaphore shared only among this process's threads.
  if (PosixSemInit(&sem_, 0, initialCount) != 0) {
    ThrowSemExp(1, "CSem::__Init", "failed create semaphore", errno, kInitPhrases);
  }
}

CSem::~CSem() KL_THROWS(semExp) {
  // A failure while another exception unwinds is dropped, because throwing then would end the
  // program.
  if (PosixSemDestroy(&sem_) != 0 && !std::uncaught_exception()) {
    ThrowSemExp(3, "CSem::~CSem", "failed destroy semaphore", errno, kDestroyPhrases);
  }
}

bool CSem::P() KL_THROWS(semExp) { return sync_internal::SemWait(&sem_, "CSem::P"); }

bool CSem::TryP() KL_THROWS(semExp) { return sync_internal::SemTryWait(&sem_, "CSem::P"); }

bool CSem::TimedWait(uint32_t ms) KL_THROWS(semExp) {
  return sync_internal::SemTimedWait(&sem_, ms, "CSem::P");
}

bool CSem::TimedWait(const struct timespec& deadline) KL_THROWS(semExp) {
  return sync_internal::SemTimedWait(&sem_, deadline);
}

void CSem::V(uint32_t count) KL_THROWS(semExp) { sync_internal::SemPost(&sem_, count, "CSem::V"); }

}  // namespace Kelu
