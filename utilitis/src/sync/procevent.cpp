#include "sync/procevent.h"

#include <errno.h>
#include <stddef.h>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "sync/internal/eventcore.h"
#include "sync/internal/links.h"
#include "sync/internal/namedblock.h"
#include "sync/internal/names.h"
#include "sync/internal/shmemerr.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

using sync_internal::NoOuter;
using LockGuard = sync_internal::EventLockGuard<CProcMutex>;
using ProcMutexOuter = sync_internal::OuterLock<CProcMutex>;

const char kCompanionSuffix[] = ".lock";
const wchar_t kWideCompanionSuffix[] = L".lock";

// The words of the block are read and written whole, also by the waiters
// that sleep on one of them without the mutex.
uint32_t Load(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void Store(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

// The companion mutex's name, as the caller's name is given.
stringEx Companion(const char* name) {
  return sync_internal::NarrowName(name) + stringEx(kCompanionSuffix);
}
wstringEx Companion(const wchar_t* name) {
  return wstringEx(name != nullptr ? name : L"") + wstringEx(kWideCompanionSuffix);
}

// The event's use fails as its CShMem would, or with the event's own
// failure when it cannot be locked, was never set up or is of another
// layout (the wrapper names it).
class UseFailure : public sync_internal::CShMemUseFailure {
 public:
  [[noreturn]] void CannotUse(int err, const char* call) const override {
    if (err == 0) ThrowNotSetUp();
    ThrowError<eventExp>(CErrMsg("CProcEvent::CProcEvent", "failed lock named event")
                             .Field("failed call", call)
                             .SysError(err, nullptr, 0),
                         err, 1);
  }
  [[noreturn]] void OfAnotherLayout(off_t size, size_t expected) const override {
    ThrowError<eventExp>(CErrMsg("CProcEvent::CProcEvent", "named event of another layout")
                             .Field("its size", static_cast<long long>(size))
                             .Field("this build's size", expected),
                         EPROTO, 1);
  }
  [[noreturn]] static void ThrowNotSetUp() {
    throw eventExp(
        CErrMsg("CProcEvent::CProcEvent", "named event not initialised by its creator").OneLine(),
        1);
  }
};

}  // namespace

// The shared memory of a named event: the raised state, the count of Raise
// calls (the futex word waiters sleep on; a waiter returns true once it has
// moved), whether a waiter may sleep on it, and the ready mark. The first
// three change under the companion mutex only; the ready mark is the set-up's.
struct CProcEvent::Block {
  uint32_t state;
  uint32_t raised;
  uint32_t sleepers;
  uint32_t ready;
};

struct CProcEvent::Limit : sync_internal::WaitLimit {
  using WaitLimit::WaitLimit;
};

// Every constructor begins its use of the name before it maps anything: the
// use keeps the name from being removed while the others map the object. The
// companion mutex keeps its own name the same way.
CProcEvent::CProcEvent(bool initialState, const char* name) KL_THROWS(eventExp) try
    : _use(sync_internal::ObjectSystemName(name), stringEx(), nullptr, true,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure()),
      _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _lock(false, Companion(name).c_str()),
      _creator(false) {
  __Setup(initialState);
} catch (const syncExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
}

CProcEvent::CProcEvent(bool initialState, const wchar_t* name) KL_THROWS(eventExp) try
    : _use(sync_internal::ObjectSystemName(name, SHMEM_ERR_CREATE), stringEx(), nullptr, true,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure()),
      _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _lock(false, Companion(name).c_str()),
      _creator(false) {
  __Setup(initialState);
} catch (const syncExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
}

// An opener makes the companion mutex too when it is missing (its last user
// left while the event's first was still on its way to it), and sets the
// block up only when its creator died before it had.
CProcEvent::CProcEvent(const char* name) KL_THROWS(eventExp) try
    : _use(sync_internal::ObjectSystemName(name), stringEx(), nullptr, false,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure()),
      _shm(name, SHMEM_READ_WRITE, nullptr),
      _lock(false, Companion(name).c_str()),
      _creator(false) {
  __Setup(false);
} catch (const syncExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
}

CProcEvent::CProcEvent(const wchar_t* name) KL_THROWS(eventExp) try
    : _use(sync_internal::ObjectSystemName(name, SHMEM_ERR_OPEN), stringEx(), nullptr, false,
           {sizeof(Block), offsetof(Block, ready)}, UseFailure()),
      _shm(name, SHMEM_READ_WRITE, nullptr),
      _lock(false, Companion(name).c_str()),
      _creator(false) {
  __Setup(false);
} catch (const syncExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
}

// Nothing in the block needs destroying, and a waiter asleep in another
// process keeps nothing here, so the destructor never waits for anyone; the
// mutex and the use, destroyed last, remove their names when they were the
// last.
CProcEvent::~CProcEvent() KL_THROWS(eventExp) try {
} catch (const mutexExp& e) {
  throw eventExp(CErrMsg("CProcEvent::~CProcEvent", "failed close named event").Inner(e).Text(),
                 3);
} catch (const shmemExp& e) {
  throw eventExp(CErrMsg("CProcEvent::~CProcEvent", "failed close named event").Inner(e).Text(),
                 3);
}

CProcEvent::Block* CProcEvent::__Block() const KL_NOTHROW {
  return static_cast<Block*>(_shm.GetAddress());
}

void CProcEvent::__Setup(bool initialState) KL_THROWS(eventExp) {
  // An object this use did not make stays as it was found when it is
  // refused: it may be another program's, and its name theirs.
  auto abandon = [this] {
    if (!_use.Made()) _use.Leave();
  };
  if (!_use.Covers(_shm)) {
    // Only a name changed by hand under a use can map another object.
    abandon();
    ThrowError<eventExp>(
        CErrMsg("CProcEvent::CProcEvent", "named event replaced while it was opened"), EAGAIN, 1);
  }
  Block* block = __Block();
  bool ready;
  try {
    // Waits for a set-up under way in another process.
    ready = sync_internal::SetUpBlock(
        _shm, sizeof(Block), offsetof(Block, ready),
        [&] {
          Store(block->state, initialState ? 1 : 0);
          Store(block->raised, 0);
          Store(block->sleepers, 0);
          _creator = true;
        },
        _use.Descriptor());
  } catch (...) {
    // Cancelled while it waited: as after a refusal.
    _use.EndSetUp();
    abandon();
    throw;
  }
  _use.EndSetUp();
  if (!ready) {
    abandon();
    UseFailure::ThrowNotSetUp();
  }
  // A cancellation of the thread held off while the event was made acts
  // here; the members let go of it as after a failure.
  TakeUpCancellation();
}

void CProcEvent::__ThrowWrapped(const char* what, const stringEx& shownName, const klExp& inner)
    KL_THROWS(eventExp) {
  throw eventExp(CErrMsg("CProcEvent::CProcEvent", what).Field("name", shownName).Inner(inner).Text(),
                 1);
}

void CProcEvent::Raise() KL_THROWS(eventExp) {
  LockGuard guard(_lock, sync_internal::kRaiseFailure);
  Block* block = __Block();
  Store(block->state, 1);
  Store(block->raised, Load(block->raised) + 1);
  // Waiters set the flag under the mutex before they sleep, so a raise that
  // finds it clear has nobody to wake; a waiter that died asleep costs one
  // needless wake. The flag is cleared only once the wake is done: a raiser
  // that dies before leaves it set, and the next Raise wakes whoever sleeps.
  if (Load(block->sleepers) == 0) return;
  const int err = PosixFutexWake(&block->raised);
  if (err != 0) sync_internal::ThrowRaiseFailure(err);
  Store(block->sleepers, 0);
}

void CProcEvent::Reset() KL_THROWS(eventExp) {
  LockGuard guard(_lock, sync_internal::kResetFailure);
  Store(__Block()->state, 0);
}

bool CProcEvent::TryWait() KL_THROWS(eventExp) {
  LockGuard guard(_lock, sync_internal::kWaitFailure);
  return Load(__Block()->state) != 0;
}

bool CProcEvent::TryWait(CProcMutex&) KL_THROWS(mutexExp, eventExp) { return TryWait(); }

template <class Outer>
bool CProcEvent::__Wait(Outer& outer, const Limit& limit) {
  Block* block = __Block();
  // A test alone (0 ms) takes the lock as TryWait does, and reads no clock;
  // a wait with time to spend spends no more of it on the lock, whose holder
  // may be stopped.
  const bool test = limit.kind == Limit::kMilliseconds && limit.ms == 0;
  struct timespec deadline;
  const bool timed = !test && limit.Deadline(&deadline);
  uint32_t seen;
  {
    LockGuard guard(_lock,
                    limit.Timed() ? sync_internal::kTimedWaitFailure : sync_internal::kWaitFailure,
                    timed ? &deadline : nullptr);
    if (!guard.Held()) return false;
    if (Load(block->state) != 0) return true;
    if (test) return false;
    seen = Load(block->raised);
    Store(block->sleepers, 1);
  }
  bool result;
  {
    sync_internal::OuterRetake<Outer> retake{outer, false};
    outer.Release();
    retake.pending = true;
    // Only a Raise moves the count; any other wake-up sleeps again, until the
    // same deadline.
    while (Load(block->raised) == seen) {
      const int err = PosixFutexWait(&block->raised, seen, timed ? &deadline : nullptr);
      if (err == ETIMEDOUT) break;
      if (err != 0 && err != EAGAIN && err != EINTR) {
        retake.pending = false;
        sync_internal::ThrowWaitFailure(timed, err);
      }
    }
    // A Raise that came with the time-out still counts.
    result = Load(block->raised) != seen;
  }
  // A request held off while the outer level was taken back.
  TakeUpCancellation();
  return result;
}

bool CProcEvent::Wait() KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit(Limit::kNone, 0, nullptr));
}

bool CProcEvent::Wait(CProcMutex& outer) KL_THROWS(mutexExp, eventExp) {
  ProcMutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kNone, 0, nullptr));
}

bool CProcEvent::TimedWait(uint32_t ms) KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit(Limit::kMilliseconds, ms, nullptr));
}

bool CProcEvent::TimedWait(CProcMutex& outer, uint32_t ms) KL_THROWS(mutexExp, eventExp) {
  ProcMutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kMilliseconds, ms, nullptr));
}

bool CProcEvent::TimedWait(const struct timespec& deadline) KL_THROWS(eventExp) {
  NoOuter none;
  return __Wait(none, Limit(Limit::kDeadline, 0, &deadline));
}

bool CProcEvent::TimedWait(CProcMutex& outer, const struct timespec& deadline)
    KL_THROWS(mutexExp, eventExp) {
  ProcMutexOuter lock{outer};
  return __Wait(lock, Limit(Limit::kDeadline, 0, &deadline));
}

}  // namespace Kelu
