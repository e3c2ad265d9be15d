#include "sync/fastlock.h"

#include <algorithm>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "platform/platforminfo.h"
#include "thread/threadutil.h"

namespace Kelu {

std::atomic<int64_t> FASTLOCK_CAN_SPIN(0);
std::atomic<int64_t> FASTSEM_CAN_SPIN(0);

namespace {

CErrHndInit errHndInit;

// Spinning pays only where another processor can release the lock meanwhile.
struct SpinSwitchInit {
  SpinSwitchInit() {
    FASTLOCK_CAN_SPIN.store(GetPlatformInfo().multiProcessor ? 1 : 0);
    FASTSEM_CAN_SPIN.store(GetPlatformInfo().multiProcessor ? 1 : 0);
  }
} spinSwitchInit;

// The timed attempts of both light locks: rounds of `attempt` (500 tries when
// spinning is allowed, else one), each followed by a 10 ms sleep, until about
// ms milliseconds (at least 10) are used up. Taking a lock is no cancellation
// point, the timed way neither.
template <typename Attempt>
bool TryInRounds(uint32_t ms, const std::atomic<int64_t>& canSpin, Attempt attempt) {
  CNoCancelGuard noCancel;
  int64_t remaining = std::max<int64_t>(ms, 10);
  do {
    const int attempts = canSpin.load(std::memory_order_relaxed) != 0 ? 500 : 1;
    for (int i = 0; i < attempts; ++i) {
      if (attempt()) return true;
    }
    Sleep(10);
    remaining -= 10;
  } while (remaining > 0);
  return false;
}

}  // namespace

CSem* CFastLock::__InstallWaitSem(std::atomic<CSem*>& slot) KL_THROWS(semExp) {
  CSem* fresh = new CSem(0, 1);
  CSem* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh)) delete fresh;  // Another thread won.
  return slot.load();
}

void CFastLock::__FreeWaitSem(std::atomic<CSem*>& slot) KL_THROWS(semExp) {
  // The memory is freed even when the semaphore's destructor throws.
  delete slot.exchange(nullptr);
}

bool CFastLock::__TryLockRounds(uint32_t ms) KL_THROWS(syncExp) {
  return TryInRounds(ms, FASTLOCK_CAN_SPIN, [this] { return __TryAcquire(pthread_self()); });
}

bool CFastSem::__TimedWaitRounds(uint32_t ms) KL_THROWS(semExp) {
  return TryInRounds(ms, FASTSEM_CAN_SPIN, [this] { return __TryTake(); });
}

}  // namespace Kelu
