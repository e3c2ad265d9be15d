#include "platform/forkfence.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

namespace Kelu {

namespace {

// Threads inside (each counted once, at its outermost entry), and whether a
// fork is under way. Entering adds to the count, then looks at the flag; a
// fork sets the flag, then waits for the count: with sequentially consistent
// operations one of the two sees the other.
std::atomic<int64_t> g_inside(0);
std::atomic<bool> g_forking(false);
// The calling thread's depth inside the fence, and whether it is the one
// forking (fork handlers that run after the fence's may enter it).
thread_local int t_depth = 0;
thread_local bool t_forking = false;

}  // namespace

void EnterForkFence() KL_NOTHROW {
  if (t_depth++ > 0) return;
  for (;;) {
    g_inside.fetch_add(1);
    if (!g_forking.load() || t_forking) return;
    g_inside.fetch_sub(1);
    while (g_forking.load()) sched_yield();
  }
}

void LeaveForkFence() KL_NOTHROW {
  if (--t_depth == 0) g_inside.fetch_sub(1);
}

namespace {

// Waits for every other thread to leave (a thread that forks from inside
// counts itself, though no section of the library forks). The C library runs
// the handlers of one fork at a time, so one flag serves.
void PrepareFork() {
  t_forking = true;
  g_forking.store(true);
  const int64_t own = t_depth > 0 ? 1 : 0;
  while (g_inside.load() != own) sched_yield();
}

void AfterFork() {
  g_forking.store(false);
  t_forking = false;
}

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(PrepareFork, AfterFork, AfterFork); }
} forkHandlers;

}  // namespace

}  // namespace Kelu
