// Which process a store's working file belongs to (reg_internal::ThisProcess).
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "registry/internal/regcore.h"

namespace Kelu {
namespace reg_internal {

namespace {

// The forks that made this process, counted down its line: a forked child
// counts one more than its parent did at the fork. So no process counts as
// many as one of its forebears, even where it was given that one's number
// again once it had ended.
std::atomic<uint32_t> g_forksDown(0);

void CountFork() { g_forksDown.fetch_add(1, std::memory_order_relaxed); }

const int g_forkCounter = pthread_atfork(nullptr, nullptr, CountFork);

}  // namespace

uint64_t ThisProcess() KL_NOTHROW {
  (void)g_forkCounter;
  // The number tells apart a child that a fork without the handlers made.
  return static_cast<uint64_t>(g_forksDown.load(std::memory_order_relaxed)) << 32 |
         static_cast<uint32_t>(getpid());
}

}  // namespace reg_internal
}  // namespace Kelu
