// The gates of the locks forks wait for, driven as the fork rules drive them:
// a thread that a holder the fork waits for is about to wait for is let
// through a closed gate, and no other thread is.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "platform/forkrules.h"
#include "sync/fastlock.h"

namespace {

using Kelu::CFastLock;
using kelu_test::PollFor;
using kelu_test::SleepsOnFutex;
using kelu_test::ThreadId;

// A fork waits for the holder of lock L (closing L's gate); the holder is
// about to take M, which a thread kept out at another closed gate holds: that
// thread goes on at once, while a third, kept out at the same gate, stays
// out. Meanwhile another thread keeps telling of progress, so that no thread
// goes on by time: only the holder's need lets one in.
TEST(ForkGates, AHolderAForkWaitsForLetsInTheThreadItIsAboutToWaitForAndNoOther) {
  // 0 passed; 1 a thread did not get where the test puts it; 2 the thread
  // the holder waits for was not let in; 3 another thread was let in too.
  const int status = kelu_test::RunInForkedChild(
      [] {
        static const char otherGate = 0;
        CFastLock awaited, needed;
        std::atomic<bool> stop(false), holding(false), takeNeeded(false), awaitDone(false);
        std::atomic<bool> neededHeld(false), neededLetIn(false), otherPassed(false);
        std::atomic<pid_t> forkTid(0), keptTid(0), otherTid(0);
        Kelu::CloseForkGate(&otherGate);
        std::thread progress([&] {
          while (!stop) {
            Kelu::NoteForkHolderLeft();
            usleep(5000);
          }
        });
        std::thread holder([&] {
          awaited.Lock();
          holding = true;
          PollFor(60, [&] { return takeNeeded.load(); });
          Kelu::PassForkGate(needed).Lock();
          needed.Unlock();
          awaited.Unlock();
        });
        if (!PollFor(10, [&] { return holding.load(); })) return 1;
        std::thread fork([&] {
          forkTid = ThreadId();
          Kelu::CForkLockSet set;
          set.Begin(true);
          if (!set.Add(&awaited)) set.Await();
          set.Release();
          awaitDone = true;
        });
        std::thread kept([&] {
          keptTid = ThreadId();
          needed.Lock();
          neededHeld = true;
          neededLetIn = Kelu::AwaitForkGate(&otherGate);
          needed.Unlock();
        });
        std::thread other([&] {
          otherTid = ThreadId();
          Kelu::AwaitForkGate(&otherGate);
          otherPassed = true;
        });
        int result = 0;
        if (!PollFor(10, [&] {
              return SleepsOnFutex(forkTid) && neededHeld && SleepsOnFutex(keptTid) &&
                     SleepsOnFutex(otherTid);
            })) {
          result = 1;
        }
        takeNeeded = true;
        if (result == 0 && !PollFor(30, [&] { return awaitDone.load(); })) result = 2;
        if (result == 0 && (!neededLetIn || otherPassed)) result = neededLetIn ? 3 : 2;
        // No progress from here on: the thread kept out goes on by time.
        stop = true;
        progress.join();
        holder.join();
        fork.join();
        kept.join();
        other.join();
        return result;
      },
      120);
  EXPECT_EQ(0, status) << "1 a thread did not get where the test puts it, 2 the thread the holder "
                          "waits for was not let in, 3 another was let in too, -1 hang";
}

}  // namespace
