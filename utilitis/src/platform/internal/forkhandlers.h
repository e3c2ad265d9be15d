// The platform's fork handlers, which the C library calls around every fork:
// the fork fence's and the process lock's. Declared here so that a test can
// run two forks' handlers interleaved, as the C library runs those of forks
// that threads make at once. Private to the platform component.
#ifndef KELU_PLATFORM_INTERNAL_FORKHANDLERS_H_
#define KELU_PLATFORM_INTERNAL_FORKHANDLERS_H_

namespace Kelu {
namespace platform_internal {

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
