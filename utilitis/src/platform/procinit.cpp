#include "platform/procinit.h"

#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/internal/forkhandlers.h"
#include "platform/platforminfo.h"

namespace Kelu {

namespace {

// Zero at load; counted by static initialisers, which run on one thread.
int32_t initCounter = 0;

CErrHndInit errHndInit;

// The lock across fork. Only the forking thread goes on in the child, so a
// level another thread held would never be let go there. What the lock
// guards is made once and published only when whole, so the child may make
// again what that thread was making: the child finds the lock as its one
// thread holds it. Before the fork the lock is taken if it is free, so that
// no other thread enters it across the fork; a lock held elsewhere is never
// waited for (its holder may be waiting for the forking thread). Each forking
// thread keeps its own answer: the handlers of forks that threads make at
// once run interleaved, and a fork that finds the lock taken by another
// fork's handler must not make that one leave it held.
thread_local bool envLockTakenForFork = false;

// Constant-initialised: no thread ever sees it unbuilt, also from a static
// initialiser that runs before this unit's (and no guard of a local static,
// which a child forked while another thread passes it would find taken).
// fork rule: process lock
CLastingFastLock g_envLock;

}  // namespace

namespace platform_internal {

void PrepareEnvLockForFork() { envLockTakenForFork = TakeLockIfFree(GetProcessEnvLock()); }

void ReleaseEnvLockAfterFork() {
  if (envLockTakenForFork) ReleaseTakenLock(GetProcessEnvLock());
}

void ResetEnvLockInChild() { ResetLockInChild(GetProcessEnvLock(), envLockTakenForFork); }

}  // namespace platform_internal

namespace {

bool PrepareEnvLock() {
  platform_internal::PrepareEnvLockForFork();
  return true;
}
void HoldEnvLock() { GetProcessEnvLock().Lock(); }
void ReleaseEnvLock() { GetProcessEnvLock().Unlock(); }

const CForkRule envLockRule("process lock", ForkRule::kResetInChild, fork_rank::kProcessLock,
                            {PrepareEnvLock, nullptr, platform_internal::ReleaseEnvLockAfterFork,
                             platform_internal::ResetEnvLockInChild},
                            {HoldEnvLock, ReleaseEnvLock});

}  // namespace

CFastLock& GetProcessEnvLock() KL_NOTHROW { return g_envLock.lock; }

CProcInit::CProcInit() KL_NOTHROW {
  if (initCounter++ != 0) return;
  GetProcessEnvLock();
  GetPlatformInfo();
}

int32_t* CProcInit::GetInitCounter() KL_NOTHROW { return &initCounter; }

namespace {

CProcInit procInit;

}  // namespace

}  // namespace Kelu
