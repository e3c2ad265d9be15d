#include "platform/childstarts.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/forkrules.h"

namespace Kelu {

namespace {

// The starts begun, and those ended: a futex word that waiters sleep on.
std::atomic<uint32_t> g_begun(0);
std::atomic<uint32_t> g_ended(0);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

// The count of held sharing locks (low half) and the changes made to it
// (high half), one word so that one reading tells both: a count taken away
// carries one into the changes.
std::atomic<uint64_t> g_shareLocks(0);

// The listed descriptors, each as its number + 1 (0: a free slot).
constexpr int kListed = 64;
std::atomic<int> g_listed[kListed];

constexpr int64_t kBoundNs = 2000000000;

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The calling thread's next fork begins a start (0), or began it (1); -1:
// neither.
thread_local int t_atFork = -1;

bool BeginAtFork() KL_NOTHROW {
  if (t_atFork == 0) {
    BeginChildStart();
    t_atFork = 1;
  }
  return true;
}

// The parent's starts do not go on in a child.
void NoStartsInChild() KL_NOTHROW {
  g_ended.store(g_begun.load());
  t_atFork = -1;
}

const CForkRule startsRule("child starts", ForkRule::kState, fork_rank::kChildStarts,
                           {BeginAtFork, nullptr, nullptr, NoStartsInChild}, {nullptr, nullptr});

}  // namespace

void BeginChildStart() KL_NOTHROW { g_begun.fetch_add(1); }

void EndChildStart() KL_NOTHROW {
  g_ended.fetch_add(1);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_ended), FUTEX_WAKE_PRIVATE, INT32_MAX,
            nullptr, nullptr, 0);
}

void NoteShareLockHeld(bool held) KL_NOTHROW {
  const uint64_t change = uint64_t(1) << 32;
  g_shareLocks.fetch_add(held ? change + 1 : change - 1);
}

uint64_t ShareLocksState() KL_NOTHROW { return g_shareLocks.load(); }

void NoteShareLockFd(int fd, bool listed) KL_NOTHROW {
  // One that finds no free slot stays unlisted: the children look at all.
  const int free = 0;
  for (std::atomic<int>& slot : g_listed) {
    int from = listed ? free : fd + 1;
    if (slot.compare_exchange_strong(from, listed ? fd + 1 : free)) return;
  }
}

bool ListedShareLocks(uint64_t before, uint64_t now, int* out, int max, int* n) KL_NOTHROW {
  *n = 0;
  if (now != before) return false;
  for (const std::atomic<int>& slot : g_listed) {
    const int fd = slot.load() - 1;
    if (fd < 0) continue;
    if (*n == max) return false;
    out[(*n)++] = fd;
  }
  return static_cast<uint64_t>(*n) == (now & 0xffffffffu) && g_shareLocks.load() == now;
}

CChildStart::CChildStart(bool atFork) KL_NOTHROW : atFork_(atFork) {
  if (atFork) {
    t_atFork = 0;
  } else {
    BeginChildStart();
  }
}

CChildStart::~CChildStart() {
  if (!atFork_) {
    EndChildStart();
    return;
  }
  if (t_atFork == 1) EndChildStart();
  t_atFork = -1;
}

bool AwaitChildStarts() KL_NOTHROW {
  const uint32_t begun = g_begun.load();
  uint32_t ended = g_ended.load();
  if (ended == begun) return false;
  const int saved = errno;
  const int64_t deadline = MonotonicNs() + kBoundNs;
  // Until as many have ended as had begun (the counts wrap).
  while (static_cast<int32_t>(ended - begun) < 0) {
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) break;
    const struct timespec wait = {static_cast<time_t>(left / 1000000000),
                                  static_cast<long>(left % 1000000000)};
    // A raw wait: no cancellation point, no lock.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_ended), FUTEX_WAIT_PRIVATE, ended, &wait,
              nullptr, 0);
    ended = g_ended.load();
  }
  errno = saved;
  return true;
}

}  // namespace Kelu
