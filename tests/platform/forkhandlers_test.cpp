// The platform's fork handlers run as the C library runs those of two forks
// that threads make at once: interleaved. The fork fence lets the forks pass
// one at a time, both of them, keeping sections out meanwhile; the process
// lock is free again once both forks are made.
#include "platform/internal/forkhandlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/fence_holder.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "platform/forkfence.h"
#include "platform/procinit.h"

namespace {

using kelu_test::FenceHolder;
using kelu_test::PollFor;
using kelu_test::SleepsOnFutex;
using kelu_test::ThreadId;
namespace pi = Kelu::platform_internal;

// One fork's handlers on a thread of its own: the prepare handler, then,
// once released, the parent's.
struct Fork {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> prepared{false};
  std::atomic<bool> release{false};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      tid = ThreadId();
      pi::PrepareForkFence();
      prepared = true;
      PollFor(10, [this] { return release.load(); });
      pi::ForkFenceInParent();
    });
  }
};

// Two forks wait for an open section at once; once it leaves, one passes the
// fence and the other waits until that one's parent handler has run, then
// passes too. A section is kept out while the first is made, and gets in
// once both are.
TEST(ForkHandlers, TwoForksMadeAtOnceEachPassTheFenceInTurn) {
  const int status = kelu_test::RunInForkedChild([] {
    FenceHolder holder;
    if (!holder.WaitIn()) return 1;
    Fork forks[2];
    for (Fork& fork : forks) {
      fork.Start();
      if (!PollFor(10, [&] { return SleepsOnFutex(fork.tid); })) return 2;
    }
    holder.Release();
    if (!PollFor(10, [&] { return forks[0].prepared || forks[1].prepared; })) return 3;
    Fork& first = forks[0].prepared ? forks[0] : forks[1];
    Fork& second = forks[0].prepared ? forks[1] : forks[0];
    std::atomic<pid_t> newcomerTid(0);
    std::atomic<bool> newcomerIn(false);
    std::thread newcomer([&] {
      newcomerTid = ThreadId();
      Kelu::EnterForkFence();
      newcomerIn = true;
      Kelu::LeaveForkFence();
    });
    const bool keptOut = PollFor(10, [&] { return SleepsOnFutex(newcomerTid); }) && !newcomerIn;
    const bool alone = !second.prepared;
    first.release = true;
    const bool secondPassed = PollFor(10, [&] { return second.prepared.load(); });
    second.release = true;
    const bool newcomerEntered = PollFor(10, [&] { return newcomerIn.load(); });
    for (Fork& fork : forks) fork.thread.join();
    newcomer.join();
    if (!alone) return 4;
    if (!keptOut) return 5;
    if (!secondPassed) return 6;
    return newcomerEntered ? 0 : 7;
  });
  EXPECT_EQ(0, status) << "4: both forks passed at once; 5: a section got in during a fork; "
                          "6: the second fork never passed; 7: the section never got in";
}

// The first fork's prepare handler takes the free process lock, the second's
// finds it taken; after both parent handlers it is free.
TEST(ForkHandlers, TwoForksMadeAtOnceLeaveTheProcessLockFree) {
  const int status = kelu_test::RunInForkedChild([] {
    std::atomic<int> step(0);
    std::thread first([&] {
      pi::PrepareEnvLockForFork();
      step = 1;
      PollFor(10, [&] { return step.load() == 2; });
      pi::ReleaseEnvLockAfterFork();
      step = 3;
    });
    std::thread second([&] {
      PollFor(10, [&] { return step.load() == 1; });
      pi::PrepareEnvLockForFork();
      step = 2;
      PollFor(10, [&] { return step.load() == 3; });
      pi::ReleaseEnvLockAfterFork();
    });
    first.join();
    second.join();
    return Kelu::GetProcessEnvLock().GetCount() == -1 ? 0 : 1;
  });
  EXPECT_EQ(0, status) << "1: the process lock stayed held";
}

}  // namespace
