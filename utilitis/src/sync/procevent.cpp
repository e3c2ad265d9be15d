#include "sync/procevent.h"

#include <errno.h>
#include <pthread.h>
#include <stddef.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/eventcore.h"
#include "sync/internal/links.h"
#include "sync/internal/namedblock.h"
#include "sync/internal/names.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

using Guard = sync_internal::LevelGuard<CProcMutex>;
using sync_internal::NoOuter;
using ProcMutexOuter = sync_internal::OuterLock<CProcMutex>;

const char kCompanionSuffix[] = ".lock";
const wchar_t kWideCompanionSuffix[] = L".lock";

[[noreturn]] void ThrowSetupFailure(const char* where, const char* what, int err,
                                    const char* phrase) KL_THROWS(eventExp) {
  throw eventExp(CErrMsg(where, what).SysError(err, phrase).Text(), 1);
}

}  // namespace

// The shared memory of a named event: the condition variable, the raised
// state, the ready mark and the count of Raise calls (a waiter returns true
// once it has moved).
struct CProcEvent::Block {
  pthread_cond_t cond;
  uint8_t state;
  uint32_t ready;
  uint64_t raised;
};

struct CProcEvent::Limit : sync_internal::WaitLimit {
  using WaitLimit::WaitLimit;
};

CProcEvent::CProcEvent(bool initialState, const char* name) KL_THROWS(eventExp) try
    : _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _lock(false, __CompanionName(name).c_str()) {
  __Setup(initialState);
} catch (const syncExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
}

CProcEvent::CProcEvent(bool initialState, const wchar_t* name) KL_THROWS(eventExp) try
    : _shm(name, sizeof(Block), SHMEM_READ_WRITE, nullptr),
      _lock(false, __CompanionName(name).c_str()) {
  __Setup(initialState);
} catch (const syncExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed create named event", sync_internal::ShownName(name), e);
}

CProcEvent::CProcEvent(const char* name) KL_THROWS(eventExp) try
    : _shm(sync_internal::AwaitObjectSize(name, sizeof(Block)), SHMEM_READ_WRITE, nullptr),
      _lock(__CompanionName(name).c_str()) {
} catch (const syncExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
}

CProcEvent::CProcEvent(const wchar_t* name) KL_THROWS(eventExp) try
    : _shm(sync_internal::AwaitObjectSize(name, sizeof(Block)), SHMEM_READ_WRITE, nullptr),
      _lock(__CompanionName(name).c_str()) {
} catch (const syncExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
} catch (const shmemExp& e) {
  __ThrowWrapped("failed open named event", sync_internal::ShownName(name), e);
}

CProcEvent::~CProcEvent() KL_THROWS(eventExp) {
  Guard guard(_lock);
  if (!_shm.IsCreator()) return;
  Block* block = __Block();
  sync_internal::MarkBlockGone(&block->ready);
  const int err = PosixCondDestroy(&block->cond);
  if (err != 0 && !std::uncaught_exception()) {
    sync_internal::ThrowEventDestroyFailure("CProcEvent::~CProcEvent", "failed close named event",
                                            err);
  }
}

CProcEvent::Block* CProcEvent::__Block() const KL_NOTHROW {
  return static_cast<Block*>(_shm.GetAddress());
}

void CProcEvent::__AwaitCreator() KL_THROWS(eventExp) {
  if (_shm.IsCreator()) return;
  if (!sync_internal::AwaitBlock(_shm, sizeof(Block), offsetof(Block, ready))) {
    ThrowError<eventExp>(
        CErrMsg("CProcEvent::CProcEvent", "named event not initialised by its creator"), EAGAIN, 1);
  }
}

stringEx CProcEvent::__CompanionName(const char* name) KL_THROWS(eventExp) {
  // A process that did not create the event opens the companion mutex only
  // once the creator has made it, so it never creates one of its own.
  __AwaitCreator();
  return sync_internal::NarrowName(name) + stringEx(kCompanionSuffix);
}

wstringEx CProcEvent::__CompanionName(const wchar_t* name) KL_THROWS(eventExp) {
  __AwaitCreator();
  return wstringEx(name != nullptr ? name : L"") + wstringEx(kWideCompanionSuffix);
}

void CProcEvent::__Setup(bool initialState) KL_THROWS(mutexExp, eventExp) {
  if (!_shm.IsCreator()) return;  // The block was made by its creator; its state stays.
  static const char kWhere[] = "CreateNamedEvent";
  Guard guard(_lock);
  Block* block = __Block();
  pthread_condattr_t attr;
  int err = PosixCondAttrInit(&attr);
  if (err != 0) {
    ThrowSetupFailure(kWhere, "failed create event attribute", err,
                      "insufficient memory exists to initialize the attrs");
  }
  err = PosixCondAttrSetPShared(&attr, PTHREAD_PROCESS_SHARED);
  if (err != 0) {
    PosixCondAttrDestroy(&attr);
    ThrowSetupFailure(kWhere, "failed create event (set shared)", err,
                      "the process-shared attribute is invalid");
  }
  err = PosixCondInit(&block->cond, &attr);
  if (err != 0) {
    PosixCondAttrDestroy(&attr);
    sync_internal::ThrowEventCreateFailure("CEvent::CEvent", "failed create named event", err);
  }
  err = PosixCondAttrDestroy(&attr);
  if (err != 0) {
    PosixCondDestroy(&block->cond);
    ThrowSetupFailure(kWhere, "failed release event attribute", err,
                      "the value specified by attr is invalid");
  }
  block->state = initialState ? 1 : 0;
  block->raised = 0;
  sync_internal::MarkBlockReady(&block->ready);
}

void CProcEvent::__ThrowWrapped(const char* what, const stringEx& shownName, const klExp& inner)
    KL_THROWS(eventExp) {
  throw eventExp(CErrMsg("CProcEvent::CProcEvent", what).Field("name", shownName).Inner(inner).Text(),
                 1);
}

void CProcEvent::Raise() KL_THROWS(eventExp) {
  Guard guard(_lock);
  Block* block = __Block();
  block->state = 1;
  ++block->raised;
  const int err = PosixCondBroadcast(&block->cond);
  if (err != 0) sync_internal::ThrowRaiseFailure(err);
}

void CProcEvent::Reset() KL_THROWS(eventExp) {
  Guard guard(_lock);
  __Block()->state = 0;
}

bool CProcEvent::TryWait() KL_THROWS(eventExp) {
  Guard guard(_lock);
  return __Block()->state != 0;
}

bool CProcEvent::TryWait(CProcMutex&) KL_THROWS(mutexExp, eventExp) { return TryWait(); }

template <class Outer>
bool CProcEvent::__Wait(Outer& outer, const Limit& limit) {
  Block* block = __Block();
  return sync_internal::WaitForEvent<Guard>(&block->cond, _lock, block->state, block->raised,
                                            outer, limit);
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
