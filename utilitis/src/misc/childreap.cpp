#include "misc/childreap.h"

#include <atomic>

#include "platform/forkrules.h"

namespace Kelu {
namespace {

// Holds taken now, on any thread, and those of the calling thread.
std::atomic<int> g_holds(0);
thread_local int t_holds = 0;
// Set by a handler that left children unreaped because a hold was taken.
std::atomic<bool> g_pending(false);
// What reaps them once the last hold has gone.
std::atomic<void (*)()> g_reaper(nullptr);

// A forked child has its own thread's holds alone (child creation forks
// under one).
void KeepOwnHoldsInChild() { g_holds.store(t_holds); }

const CForkRule foreignHoldsRule("foreign reap holds", ForkRule::kState, fork_rank::kReapHolds,
                                 {nullptr, nullptr, nullptr, KeepOwnHoldsInChild},
                                 {nullptr, nullptr});

}  // namespace

CForeignReapHold::CForeignReapHold() KL_NOTHROW {
  ++t_holds;
  g_holds.fetch_add(1);
}

CForeignReapHold::~CForeignReapHold() {
  --t_holds;
  if (g_holds.fetch_sub(1) != 1 || !g_pending.exchange(false)) return;
  void (*reap)() = g_reaper.load();
  if (reap != nullptr) reap();
}

bool ForeignReapHeld() KL_NOTHROW {
  if (g_holds.load() == 0) return false;
  // Marked before the holds are read again, so that a holder letting go in
  // between finds the mark.
  g_pending.store(true);
  return g_holds.load() != 0;
}

void SetForeignReaper(void (*reap)()) KL_NOTHROW { g_reaper.store(reap); }

}  // namespace Kelu
