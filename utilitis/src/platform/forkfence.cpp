#include "platform/forkfence.h"

#include <atomic>
#include <cstdint>

#include "platform/forkrules.h"
#include "platform/futex.h"
#include "platform/internal/forkhandlers.h"

namespace Kelu {

namespace {

// One word: kInside for each thread inside (counted once, at its outermost
// entry), plus kForking while a fork is under way. Entering adds kInside and
// looks at the flag it got back; a fork sets the flag, then waits for the
// count: both change the one word, so one of the two sees the other. The
// forking thread sleeps on the word, and a thread that leaves while the flag
// is set wakes it.
constexpr uint32_t kForking = 1;
constexpr uint32_t kInside = 2;
std::atomic<uint32_t> g_fence(0);
// Counts the forks that ended; a thread kept out sleeps on it until it moves.
std::atomic<uint32_t> g_forksEnded(0);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

// The calling thread's depth inside the fence, and whether it is the one
// forking (fork handlers that run after the fence's may enter it).
thread_local int t_depth = 0;
thread_local bool t_forking = false;

uint32_t* Word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void Leave() {
  if ((g_fence.fetch_sub(kInside, std::memory_order_release) & kForking) != 0) {
    FutexWakePrivate(Word(g_fence), 1);
  }
}

// Entering found a fork under way: steps back out, sleeps until that fork
// (and any that follows at once) has ended, and comes in.
__attribute__((noinline)) void WaitForFork() {
  if (t_forking) return;  // a fork handler on the forking thread
  for (;;) {
    const uint32_t ended = g_forksEnded.load();
    Leave();
    while (g_forksEnded.load() == ended && (g_fence.load() & kForking) != 0) {
      FutexWaitPrivate(Word(g_forksEnded), ended);
    }
    if ((g_fence.fetch_add(kInside, std::memory_order_acquire) & kForking) == 0) return;
  }
}

}  // namespace

void EnterForkFence() KL_NOTHROW {
  if (t_depth++ > 0) return;
  if ((g_fence.fetch_add(kInside, std::memory_order_acquire) & kForking) != 0) WaitForFork();
}

void LeaveForkFence() KL_NOTHROW {
  if (--t_depth == 0) Leave();
}

namespace {

// Forks pass the fence one at a time, from this prepare handler to the
// handler after the fork: the C library runs the handlers of forks that
// threads make at once interleaved, so without turns one fork's parent
// handler would open the fence while another is about to be made, and a fork
// waiting for the sections would wait for a wake that never comes. A fork
// waiting for its turn holds nothing the sections or the fork under way wait
// for. 0 free, 1 taken, 2 taken with forks waiting.
std::atomic<uint32_t> g_turn(0);

}  // namespace

namespace platform_internal {

void TakeTurn(std::atomic<uint32_t>& turn) {
  uint32_t seen = 0;
  if (turn.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
  if (seen != 2) seen = turn.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    FutexWaitPrivate(Word(turn), 2);
    seen = turn.exchange(2, std::memory_order_acquire);
  }
}

void GiveTurn(std::atomic<uint32_t>& turn) {
  if (turn.exchange(0, std::memory_order_release) == 2) FutexWakePrivate(Word(turn), 1);
}

// Takes the fork's turn, keeps new entries out and sleeps until every other
// thread has left (a thread that forks from inside counts itself).
void PrepareForkFence() {
  TakeTurn(g_turn);
  t_forking = true;
  const uint32_t ready = (t_depth > 0 ? kInside : 0) | kForking;
  uint32_t word = g_fence.fetch_or(kForking, std::memory_order_acq_rel) | kForking;
  while (word != ready) {
    FutexWaitPrivate(Word(g_fence), word);
    word = g_fence.load(std::memory_order_acquire);
  }
}

void ForkFenceInParent() {
  g_fence.fetch_and(~kForking, std::memory_order_release);
  g_forksEnded.fetch_add(1);
  FutexWakePrivate(Word(g_forksEnded), INT32_MAX);
  t_forking = false;
  GiveTurn(g_turn);
}

// Plain and atomic stores alone: the child of a threaded process may run only
// what is safe in a signal handler. Its one thread is the only one inside;
// the count may still hold a thread that was stepping back out when the fork
// was made, which the child does not have. The turn is its own thread's.
void ForkFenceInChild() {
  g_fence.store(t_depth > 0 ? kInside : 0);
  t_forking = false;
  g_turn.store(0);
}

}  // namespace platform_internal

namespace {

bool BeforeFork() {
  platform_internal::PrepareForkFence();
  return true;
}

const CForkRule forkFenceRule("fork fence", ForkRule::kFenceSections, fork_rank::kFence,
                              {BeforeFork, nullptr, platform_internal::ForkFenceInParent,
                               platform_internal::ForkFenceInChild},
                              {EnterForkFence, LeaveForkFence});

}  // namespace

}  // namespace Kelu
