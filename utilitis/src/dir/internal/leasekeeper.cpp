#include "dir/internal/leasekeeper.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>

#include <atomic>

#include "dir/posix_dir.h"
#include "platform/forkrules.h"
#include "platform/futex.h"
#include "platform/nocancel.h"

namespace Kelu {
namespace internal {

const char kLeaseKeeperName[] = "kelu-leases";

namespace {

// The keeper's state, one word: above, the forks down the line of the
// process it belongs to (a child forked from this one finds its parent's
// keeper there, which it does not have), below its thread id, or kNone, or
// kStarting while one is being started.
constexpr uint32_t kNone = 0;
constexpr uint32_t kStarting = 0xffffffffu;
std::atomic<uint64_t> g_keeper(0);
// Counts the starts that ended (the keeper there, or its start failed);
// those that wait for a start sleep on it.
std::atomic<uint32_t> g_startsEnded(0);
// Counts the keeper's uses: one that finds none for a round ends.
std::atomic<uint32_t> g_uses(0);
constexpr long kRoundNs = 1000000000L;
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

uint32_t Line() { return static_cast<uint32_t>(ForksDownTheLine()); }
uint64_t State(uint32_t line, uint32_t id) { return static_cast<uint64_t>(line) << 32 | id; }
uint32_t LineOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint32_t IdOf(uint64_t state) { return static_cast<uint32_t>(state); }

uint32_t* Word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void StartEnded() KL_NOTHROW {
  g_startsEnded.fetch_add(1);
  FutexWakePrivate(Word(g_startsEnded), INT_MAX);
}

// The keeper: publishes its id, then sleeps a round at a time until a
// round passes without a use, and leaves the state before it ends.
void* Keep(void* arg) KL_NOTHROW {
  const uint32_t line = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  PosixNameThread(kLeaseKeeperName);
  const uint64_t mine = State(line, static_cast<uint32_t>(PosixThreadId()));
  g_keeper.store(mine);
  StartEnded();
  for (uint32_t seen = g_uses.load();;) {
    PosixSleepNs(kRoundNs);
    const uint32_t now = g_uses.load();
    if (now == seen) break;
    seen = now;
  }
  // From here on no caller names it (one that took its id before checks
  // afterwards that it is still the keeper).
  uint64_t expected = mine;
  g_keeper.compare_exchange_strong(expected, State(line, kNone));
  return nullptr;
}

// The state of this process's live keeper in *state, started where there
// is none: 0, or the errno of its start.
int Keeper(uint64_t* state) KL_NOTHROW {
  const uint32_t line = Line();
  for (;;) {
    const uint32_t ended = g_startsEnded.load();
    uint64_t now = g_keeper.load();
    if (LineOf(now) == line && IdOf(now) == kStarting) {
      FutexWaitPrivate(Word(g_startsEnded), ended);
      continue;
    }
    if (LineOf(now) == line && IdOf(now) != kNone) {
      *state = now;
      return 0;
    }
    // None, or the keeper of the process this one was forked from.
    if (!g_keeper.compare_exchange_strong(now, State(line, kStarting))) continue;
    if (PosixStartQuietThread(Keep, reinterpret_cast<void*>(static_cast<uintptr_t>(line))) != 0) {
      const int err = errno;
      g_keeper.store(State(line, kNone));
      StartEnded();
      return err;
    }
  }
}

}  // namespace

int DirectLeaseAtNoOne(int fd, bool* noKeeper) KL_NOTHROW {
  *noKeeper = false;
  const pid_t self = PosixThreadId();
  if (self != PosixProcessId()) return PosixLeaseToGroup(fd, self) == 0 ? 0 : errno;
  // The keeper may end between the look at its id and the call that names
  // it: the call counts where the keeper is still the one looked at
  // afterwards (it was alive throughout; where it ended and another took
  // its number and its place, what the call named has no member either).
  for (int round = 0; round < 4; ++round) {
    g_uses.fetch_add(1);
    uint64_t keeper = 0;
    const int err = Keeper(&keeper);
    if (err != 0) {
      *noKeeper = true;
      return err;
    }
    if (PosixLeaseToGroup(fd, static_cast<pid_t>(IdOf(keeper))) != 0) {
      if (errno != ESRCH) return errno;  // ESRCH: it has ended
    } else if (g_keeper.load() == keeper) {
      return 0;
    }
  }
  return EAGAIN;
}

}  // namespace internal
}  // namespace Kelu
