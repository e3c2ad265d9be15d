#include "dir/internal/leasekeeper.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "dir/posix_dir.h"
#include "platform/forkrules.h"
#include "platform/futex.h"

namespace Kelu {
namespace internal {

const char kLeaseKeeperName[] = "kelu-leases";

namespace {

// The keeper: its thread id, or kNone, or kStarting while one is being
// started (those that want it sleep on the word meanwhile).
constexpr uint32_t kNone = 0;
constexpr uint32_t kStarting = 0xffffffffu;
std::atomic<uint32_t> g_keeper(kNone);
// When the keeper was last wanted (nanoseconds on the monotonic clock): it
// ends once that is kIdleNs ago.
std::atomic<int64_t> g_wanted(0);
constexpr int64_t kIdleNs = 1000000000;
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

uint32_t* Word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

int64_t Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Publish(uint32_t state) KL_NOTHROW {
  g_keeper.store(state);
  FutexWakePrivate(Word(g_keeper), INT_MAX);
}

// A forked child has no keeper: the one it would find is its parent's.
void ForgetKeeperInChild() { g_keeper.store(kNone); }

const CForkRule keeperRule("lease keeper", ForkRule::kState, fork_rank::kLeaseKeeper,
                           {nullptr, nullptr, nullptr, ForgetKeeperInChild}, {nullptr, nullptr});

// The keeper: publishes its id, then sleeps until it has not been wanted
// for kIdleNs, and leaves the state before it ends.
void* Keep(void*) KL_NOTHROW {
  PosixNameThread(kLeaseKeeperName);
  const uint32_t mine = static_cast<uint32_t>(PosixThreadId());
  Publish(mine);
  for (;;) {
    const int64_t left = g_wanted.load() + kIdleNs - Now();
    if (left <= 0) break;
    PosixSleepNs(static_cast<long>(left));
  }
  // From here on no caller takes its id (one that took it before looks
  // afterwards whether it is still the keeper's).
  uint32_t expected = mine;
  g_keeper.compare_exchange_strong(expected, kNone);
  return nullptr;
}

// The id of this process's live keeper in *id, started where there is
// none: 0, or the errno of its start.
int Keeper(uint32_t* id) KL_NOTHROW {
  for (;;) {
    uint32_t now = g_keeper.load();
    if (now == kStarting) {
      FutexWaitPrivate(Word(g_keeper), kStarting);
      continue;
    }
    if (now != kNone) {
      *id = now;
      return 0;
    }
    if (!g_keeper.compare_exchange_strong(now, kStarting)) continue;
    if (PosixStartQuietThread(Keep, nullptr) != 0) {
      const int err = errno;
      Publish(kNone);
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
  // it: the call counts where the id is still the keeper's afterwards (it
  // was alive throughout; where it ended and another was given its number
  // and became the keeper meanwhile, what the call named has no member
  // either).
  for (int round = 0; round < 4; ++round) {
    g_wanted.store(Now());
    uint32_t keeper = kNone;
    const int err = Keeper(&keeper);
    if (err != 0) {
      *noKeeper = true;
      return err;
    }
    if (PosixLeaseToGroup(fd, static_cast<pid_t>(keeper)) != 0) {
      if (errno != ESRCH) return errno;  // ESRCH: it has ended
    } else if (g_keeper.load() == keeper) {
      return 0;
    }
  }
  return EAGAIN;
}

}  // namespace internal
}  // namespace Kelu
