/*
 * Builds and throws the eventExp failures of both events. Each thrower joins a place, a step and
 * the system error, with its phrase taken from a table of errno values, through CErrMsg, and
 * throws it with the code of the failing step: 1 for create, 3 for destroy, 4 for wait and 7 for
 * raise. ThrowEventFailure instead attaches an inner exception's message, which is how
 * EventLockGuard reports a failure of the event's own mutex. The four EventFailure constants hold
 * the heads and codes that the shared wait and guard choose from.
 */
#include "sync/internal/eventcore.h"

#include "platform/errhnd.h"
#include "string/errmsg.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// One table per failing call, pairing each errno with the phrase SysError shows beside it.
const ErrPhrase kCreatePhrases[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {ENOMEM, "insufficient memory"},
    {EINVAL, "invalid attr object"},
    {EAGAIN, "the system lacked the necessary resources"},
};
const ErrPhrase kDestroyPhrases[] = {
    {EBUSY, "attempt to destroy a waiting event"},
    {EINVAL, "the value specified by event is invalid"},
};
const ErrPhrase kWaitPhrases[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond or mutex is invalid"},
};
const ErrPhrase kTimedWaitPhrases[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond, mutex or timeout is invalid"},
};

// N is deduced from the array, so each table reaches SysError with its own length.
template <size_t N>
[[noreturn]] void ThrowEventExp(int code, const char* where, const char* what, int err,
                                const ErrPhrase (&phrases)[N]) {
  throw eventExp(CErrMsg(where, what).SysError(err, phrases).Text(), code);
}

}  // namespace

const EventFailure kRaiseFailure = {"RaiseEvent", "failed raise event", 7};
const EventFailure kResetFailure = {"ResetEvent", "failed reset event", 7};
const EventFailure kWaitFailure = {"WaitEvent", "failed wait event", 4};
const EventFailure kTimedWaitFailure = {"TimedWaitEvent", "failed wait event", 4};

// Head and code come from the constant; the inner mutexExp's text stands where a system error
// would.
void ThrowEventFailure(const EventFailure& failure, const klExp& inner) KL_THROWS(eventExp) {
  throw eventExp(CErrMsg(failure.where, failure.what).Inner(inner).Text(), failure.code);
}

void ThrowEventCreateFailure(const char* where, const char* what, int err) KL_THROWS(eventExp) {
  ThrowEventExp(1, where, what, err, kCreatePhrases);
}

void ThrowEventDestroyFailure(const char* where, const char* what, int err) KL_THROWS(eventExp) {
  ThrowEventExp(3, where, what, err, kDestroyPhrases);
}

// Raise has a single phrase, so it passes one string rather than a table.
void ThrowRaiseFailure(int err) KL_THROWS(eventExp) {
  throw eventExp(CErrMsg("RaiseEvent", "failed raise event")
                     .SysError(err, "the value specified by cond is invalid")
                     .Text(),
                 7);
}

// The timed branch never returns, so the untimed throw runs only when timed is false. For example,
// timed with EINVAL gives "TimedWaitEvent - failed wait event" with the phrase that names the
// timeout.
void ThrowWaitFailure(bool timed, int err) KL_THROWS(eventExp) {
  if (timed) ThrowEventExp(4, "TimedWaitEvent", "failed wait event", err, kTimedWaitPhrases);
  ThrowEventExp(4, "WaitEvent", "failed wait event", err, kWaitPhrases);
}

}  // namespace sync_internal
}  // namespace Kelu
