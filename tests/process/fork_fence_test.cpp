// The fork fence seen from forks: a fork waits, asleep, for the sections
// under way and keeps new ones out until it is made, and forks end while
// threads enter and leave sections without pause.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "child_util.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "platform/forkfence.h"

namespace Kelu {
namespace {

using kelu_test::PollUntil;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread tid of this process sleeps in a futex wait (a thread that
// spins, yielding, stays runnable).
bool SleepsOnFutex(pid_t tid) {
  if (tid == 0 || kelu_test::ThreadState(tid) != 'S') return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  long number = -1;
  const int read = fscanf(f, "%ld", &number);
  fclose(f);
  return read == 1 && number == SYS_futex;
}

// One thread holds a section open; another forks from inside a nested
// section of its own (which it counts as its own); a third tries to enter
// while the fork waits. Both waiting threads sleep; the fork is made once
// the held section leaves, and the child's copy shows that section left and
// the newcomer not yet inside.
TEST(ForkFence, AForkSleepsUntilTheSectionsUnderWayLeaveAndKeepsNewOnesOut) {
  std::atomic<bool> holderIn(false), release(false), holderLeft(false);
  std::atomic<bool> newcomerIn(false), forked(false);
  std::atomic<pid_t> forkerTid(0), newcomerTid(0);
  std::atomic<int> childStatus(-1);
  std::thread holder([&] {
    EnterForkFence();
    holderIn = true;
    while (!release) usleep(1000);
    holderLeft = true;
    LeaveForkFence();
  });
  ASSERT_TRUE(PollUntil([&] { return holderIn.load(); }, 10000));
  fflush(nullptr);
  std::thread forker([&] {
    EnterForkFence();
    EnterForkFence();
    forkerTid = ThreadId();
    const pid_t pid = fork();
    if (pid == 0) _exit((holderLeft ? 0 : 1) | (newcomerIn ? 2 : 0));
    forked = true;
    LeaveForkFence();
    LeaveForkFence();
    childStatus = kelu_test::WaitBounded(pid, pid, 10);
  });
  const bool forkSleeps = PollUntil([&] { return SleepsOnFutex(forkerTid); }, 10000);
  std::thread newcomer;
  bool newcomerSleeps = false;
  bool keptOut = false;
  if (forkSleeps) {
    newcomer = std::thread([&] {
      newcomerTid = ThreadId();
      EnterForkFence();
      newcomerIn = true;
      LeaveForkFence();
    });
    newcomerSleeps = PollUntil([&] { return SleepsOnFutex(newcomerTid); }, 10000);
    keptOut = !newcomerIn && !forked;
  }
  release = true;
  const bool forkMade = PollUntil([&] { return forked.load(); }, 10000);
  holder.join();
  forker.join();
  if (newcomer.joinable()) newcomer.join();
  EXPECT_TRUE(forkMade);
  EXPECT_EQ(0, childStatus.load())
      << "1: the fork did not wait for the open section; 2: it let a newcomer in";
  ASSERT_TRUE(forkSleeps) << "the fork does not sleep while it waits for a section";
  EXPECT_TRUE(newcomerSleeps) << "a thread the fork keeps out does not sleep";
  EXPECT_TRUE(keptOut) << "a thread entered, or the fork was made, while a section was open";
  EXPECT_TRUE(newcomerIn);
}

// Threads enter and leave (nested) sections without pause, so that one is
// nearly always inside: each fork still ends, as the threads it keeps out
// wait for it. Each child enters the fence on its own and forks again, which
// it could not if its count held a thread it does not have.
TEST(ForkFence, ForksEndBesideThreadsThatEnterWithoutPause) {
  std::atomic<bool> stop(false);
  std::atomic<int64_t> sections(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        EnterForkFence();
        EnterForkFence();
        sections.fetch_add(1, std::memory_order_relaxed);
        LeaveForkFence();
        LeaveForkFence();
      }
    });
  }
  EXPECT_TRUE(PollUntil([&] { return sections.load() > 1000; }, 10000));
  const int kForks = 20;
  std::atomic<int> ended(0), failed(0);
  fflush(nullptr);
  std::thread forker([&] {
    for (int f = 0; f < kForks; ++f) {
      const pid_t pid = fork();
      if (pid == 0) {
        EnterForkFence();
        LeaveForkFence();
        // The address sanitizer's own locks may be held across the first
        // fork (see kAsanForkReason): its child forks no further.
        if (kelu_test::kAsan) _exit(0);
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(0);
        int status = -1;
        while (waitpid(grandchild, &status, 0) == -1 && errno == EINTR) {
        }
        _exit(status == 0 ? 0 : 1);
      }
      if (kelu_test::WaitBounded(pid, pid, 10) != 0) ++failed;
      ++ended;
    }
  });
  const bool allEnded = PollUntil([&] { return ended.load() == kForks; }, 60000);
  stop = true;
  forker.join();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(allEnded) << ended.load() << " of " << kForks
                        << " forks ended while threads kept entering";
  EXPECT_EQ(0, failed.load());
}

}  // namespace
}  // namespace Kelu
