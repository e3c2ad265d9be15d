// The gates of the locks forks wait for, driven as the fork rules drive them:
// a thread that a holder the fork waits for is about to wait for is let
// through a closed gate, and no other thread is; threads let in by time go
// in the order they came.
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

// Two threads kept out at a closed gate while no thread the fork waits for
// lets go: they are let in by time one a round, the one kept out longest
// first. The second comes just after a let-go, so that its wake-ups fall
// just after the ends of the rounds, the first's half a round later. Before,
// whichever woke first after a round went in, here the second (a thread
// kept out anew after each of its steps, a saver, got in ahead of one that a
// thread the fork waits for needed, round after round).
TEST(ForkGates, ThreadsLetInByTimeGoInTheOrderTheyCame) {
  // 0 passed; 1 a thread did not get where the test puts it; 2 the later
  // thread went in first.
  const int status = kelu_test::RunInForkedChild(
      [] {
        static const char gate = 0;
        std::atomic<int> order(0), firstAt(0), secondAt(0);
        std::atomic<bool> secondGoes(false);
        std::atomic<pid_t> firstTid(0), secondTid(0);
        Kelu::CloseForkGate(&gate);
        std::thread first([&] {
          firstTid = ThreadId();
          Kelu::AwaitForkGate(&gate);
          firstAt = ++order;
        });
        if (!PollFor(10, [&] { return SleepsOnFutex(firstTid); })) return 1;
        std::thread second([&] {
          secondTid = ThreadId();
          while (!secondGoes) std::this_thread::yield();
          Kelu::AwaitForkGate(&gate);
          secondAt = ++order;
        });
        if (!PollFor(10, [&] { return secondTid != 0; })) return 1;
        usleep(50 * 1000);
        Kelu::NoteForkHolderLeft();
        secondGoes = true;
        first.join();
        second.join();
        return firstAt == 1 && secondAt == 2 ? 0 : 2;
      },
      60);
  EXPECT_EQ(0, status) << "1 a thread did not get where the test puts it, 2 the later thread went "
                          "in first, -1 hang";
}

}  // namespace
