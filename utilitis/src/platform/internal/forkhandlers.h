// The platform's fork handlers, which the fork rules (forkrules.h) call around
// every fork: the fork fence's and the process lock's, and the turns forks
// take. Declared here so that a test can
// run two forks' handlers interleaved, as the C library runs those of forks
// that threads make at once. Private to the platform component.
#ifndef KELU_PLATFORM_INTERNAL_FORKHANDLERS_H_
#define KELU_PLATFORM_INTERNAL_FORKHANDLERS_H_

#include <stdint.h>

#include <atomic>

namespace Kelu {
namespace platform_internal {

// A turn that forks take one at a time (0 free, 1 taken, 2 taken with forks
// waiting): a fork waiting for one sleeps, and holds nothing the holder waits
// for (forkfence.cpp).
void TakeTurn(std::atomic<uint32_t>& turn);
void GiveTurn(std::atomic<uint32_t>& turn);

// The fork fence (forkfence.cpp): before the fork, after it in the parent,
// after it in the child.
void PrepareForkFence();
void ForkFenceInParent();
void ForkFenceInChild();

// The process lock (procinit.cpp), likewise.
void PrepareEnvLockForFork();
void ReleaseEnvLockAfterFork();
void ResetEnvLockInChild();

}  // namespace platform_internal
}  // namespace Kelu

#endif  // KELU_PLATFORM_INTERNAL_FORKHANDLERS_H_
