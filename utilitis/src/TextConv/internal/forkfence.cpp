#include "TextConv/internal/forkfence.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

namespace Kelu {
namespace textconv {

namespace {

// Threads inside (each counted once, at its outermost entry), and whether a
// fork is under way. Entering adds to the count, then looks at the flag; a
// fork sets the flag, then waits for the count: with sequentially consistent
// operations one of the two sees the other.
std::atomic<int64_t> g_inside(0);
std::atomic<bool> g_forking(false);
// The calling thread's depth inside the fence.
thread_local int t_depth = 0;

void Enter() {
  if (t_depth++ > 0) return;
  for (;;) {
    g_inside.fetch_add(1);
    if (!g_forking.load()) return;
    g_inside.fetch_sub(1);
    while (g_forking.load()) sched_yield();
  }
}

void Leave() {
  if (--t_depth == 0) g_inside.fetch_sub(1);
}

// Waits for every other thread to leave (a fork from inside the fence, if a
// library's start-up code ever forks, counts itself).
void PrepareFork() {
  g_forking.store(true);
  const int64_t own = t_depth > 0 ? 1 : 0;
  while (g_inside.load() != own) sched_yield();
}

void AfterFork() { g_forking.store(false); }

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(PrepareFork, AfterFork, AfterFork); }
} forkHandlers;

}  // namespace

CForkFenceGuard::CForkFenceGuard() { Enter(); }

CForkFenceGuard::~CForkFenceGuard() { Leave(); }

}  // namespace textconv
}  // namespace Kelu
