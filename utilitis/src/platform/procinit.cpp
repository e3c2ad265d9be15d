#include "platform/procinit.h"

#include "platform/errhnd.h"
#include "platform/platforminfo.h"

namespace Kelu {

namespace {

// Zero at load; counted by static initialisers, which run on one thread.
int32_t initCounter = 0;

CErrHndInit errHndInit;

}  // namespace

CFastLock& GetProcessEnvLock() KL_NOTHROW {
  // Constant-initialised: no thread ever sees it unbuilt; its destructor
  // (which frees a wait semaphore, if one was made) runs at normal exit.
  static CFastLock lock;
  return lock;
}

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
