// The process-wide recursive lock that serialises the C library's process-wide
// state (locale, environment, converter set-up), and CProcInit, the start-up
// class that makes sure the lock and the platform information exist before
// main. Holders take the lock with the plain CFastLock::Lock (never spinning),
// through a CFastLockGuard:
//
//   CFastLockGuard guard(GetProcessEnvLock());
//
// Thread-safety: the lock is recursive and may be taken from any thread;
// CProcInit is constructed by static initialisers only, after CErrHndInit.
// The lock lasts to the end of the process (exit() does not destroy it). A
// forked child finds it held only as far as the forking thread held it: a
// level another thread held is dropped there (what the lock guards is made
// once and published whole, so the child makes again what was unfinished).
#ifndef KELU_PLATFORM_PROCINIT_H_
#define KELU_PLATFORM_PROCINIT_H_

#include <stdint.h>

#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

// The one process-wide lock; built free, usable from any static initialiser.
CFastLock& GetProcessEnvLock() KL_NOTHROW;

class CProcInit {
 public:
  // Counts the construction; the first one in the process makes sure the
  // process lock exists and builds the platform information.
  CProcInit() KL_NOTHROW;

  // The process-wide construction counter.
  static int32_t* GetInitCounter() KL_NOTHROW;
};

}  // namespace Kelu

#endif  // KELU_PLATFORM_PROCINIT_H_
