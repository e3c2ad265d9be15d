// A fork beside threads that use stores: it waits for the threads that hold
// a store's lock when it begins, once each, keeps those that come later out
// until it is made, and waits for no work on a file, also not through a
// thread that waits for a store being saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "file/posix_file.h"
#include "platform/forkfence.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_test::PollFor;
using kelu_test::SleepsOnFutex;
using kelu_test::ThreadId;

// A fork made on a thread of its own, watched from the test's thread.
struct Forker {
  std::atomic<pid_t> tid{0};
  std::atomic<pid_t> pid{-1};
  std::atomic<bool> made{false};
  std::thread thread;

  // Forks once; the child runs child and ends with what it returns. Just
  // after fork returns, the parent calls madeNow.
  template <class Child, class MadeNow>
  void Start(Child child, MadeNow madeNow) {
    fflush(nullptr);
    thread = std::thread([this, child, madeNow] {
      tid = ThreadId();
      const pid_t forked = fork();
      if (forked == 0) _exit(child());
      madeNow();
      pid = forked;
      made = true;
    });
  }
  // Whether the fork waits (its thread sleeps in a futex wait) or was made.
  bool WaitsOrMade() const { return made || SleepsOnFutex(tid); }
  // The child's status, once the fork was made; joins the thread.
  int Finish() {
    thread.join();
    return kelu_test::WaitBounded(pid, pid, 30);
  }
};

// Threads that loop over exclusive accesses of kAccessMs and more while forks
// are made: through stores of their own (Reset, shared with no one), or
// through default-constructed handles (all on DEFAULT's node, which they
// take in turn). Each fork waits for the accesses under way when it begins
// (the one holding DEFAULT's node and the one waiting for it, in turn), and
// none of the threads gets in again before the fork is made: no thread ends
// two accesses between the moment the fork waits and the moment it is made.
// Before, the fork let every thread in for a moment every tenth of a second,
// so that it waited for new accesses again and again (beside DEFAULT's node
// for good).
TEST(RegFork, AForkWaitsOnceForTheLongAccessesUnderWayAtItsStart) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  constexpr int kAccessMs = 250;
  constexpr int kForks = 5;
  const struct {
    const char* what;
    int threads;
    bool ownStores;
  } kRows[] = {
      {"3 threads, stores of their own", 3, true},
      {"2 threads, default-constructed handles", 2, false},
  };
  for (const auto& row : kRows) {
    // 0 passed; 1 the threads did not start; 2 the fork never waited; 3 a
    // thread ended a second access before the fork was made; 4 the fork was
    // not made while the threads went on; else the child's status.
    const int status = kelu_test::RunInForkedChild(
        [&] {
          std::atomic<bool> stop(false);
          std::vector<std::atomic<int>> ended(static_cast<size_t>(row.threads));
          for (std::atomic<int>& count : ended) count = 0;
          std::vector<std::thread> threads;
          for (int t = 0; t < row.threads; ++t) {
            threads.emplace_back([&, t] {
              CFakeRegistry store;
              if (row.ownStores) store.Reset();
              // Accesses of different lengths, so that forks begin at
              // different points of them.
              const useconds_t access = static_cast<useconds_t>(kAccessMs * (4 + t) / 4 * 1000);
              while (!stop) {
                store.BeginExclusiveAccess();
                usleep(access);
                store.EndExclusiveAccess();
                ++ended[static_cast<size_t>(t)];
              }
            });
          }
          int result = 0;
          if (!PollFor(30, [&] {
                for (std::atomic<int>& count : ended) {
                  if (count == 0) return false;
                }
                return true;
              })) {
            result = 1;
          }
          std::vector<int> atWait(static_cast<size_t>(row.threads));
          std::vector<int> atMade(static_cast<size_t>(row.threads));
          int child = 0;
          for (int f = 0; f < kForks && result == 0 && child == 0; ++f) {
            usleep(static_cast<useconds_t>(f * 97 % kAccessMs * 1000));
            Forker forker;
            forker.Start([] { return 0; },
                         [&] {
                           for (size_t t = 0; t < atMade.size(); ++t) atMade[t] = ended[t];
                         });
            if (!PollFor(30, [&] { return forker.WaitsOrMade(); })) result = 2;
            for (size_t t = 0; t < atWait.size(); ++t) atWait[t] = ended[t];
            if (result == 0 && !PollFor(60, [&] { return forker.made.load(); })) result = 4;
            if (result != 0) stop = true;  // the threads let the fork end
            child = forker.Finish();
            for (size_t t = 0; t < atWait.size() && result == 0; ++t) {
              if (atMade[t] > atWait[t] + 1) result = 3;
            }
          }
          stop = true;
          for (std::thread& t : threads) t.join();
          return result != 0 ? result : child;
        },
        180);
    EXPECT_EQ(0, status) << row.what
                         << ": 1 no start, 2 the fork never waited, 3 a thread got in again "
                            "before the fork was made, 4 the fork was never made, -1 hang";
  }
}

// What the slowed forcing of a file to the device waits for.
std::atomic<bool> g_inFsync(false);
std::atomic<bool> g_fsyncGoesOn(false);

int HeldFsync(int fd) {
  g_inFsync = true;
  PollFor(120, [] { return g_fsyncGoesOn.load(); });
  return fsync(fd);
}

// A thread saves a store and is held inside the forcing of its file; another
// writes the same key and waits for the saver's locks: through a copy of
// DEFAULT, through the saver's own handle of a store, through a copy of it.
// A fork waits for no work on a file: it is made while the save is still
// held, and its child (beside DEFAULT) reads DEFAULT as the saver left it.
// Before, the fork waited for the waiter, and so for the save.
TEST(RegFork, AForkDoesNotWaitForASaveThroughAThreadThatWaitsForTheSavedStore) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  enum class Through { kDefaultCopy, kSaversHandle, kCopy };
  const struct {
    const char* what;
    Through through;
  } kRows[] = {
      {"a copy of DEFAULT", Through::kDefaultCopy},
      {"the saver's handle of a store", Through::kSaversHandle},
      {"a copy of the saver's handle", Through::kCopy},
  };
  for (const auto& row : kRows) {
    reg_test::TempDir dir;
    const std::string file = dir / "saved.bin";
    // 0 passed; 1 the save was not held; 2 the writer did not wait; 3 the
    // fork was not made while the save was held; else the child's status.
    const int status = kelu_test::RunInForkedChild(
        [&] {
          CFakeRegistry own = reg_test::NewStore();
          CFakeRegistry& store =
              row.through == Through::kDefaultCopy ? CFakeRegistry::DEFAULT : own;
          store.WriteValue(stringEx("s"), uint32_t(1));
          store.Save(stringEx(file.c_str()), 0);
          // Made before the save takes the store's locks.
          CFakeRegistry copy(store);
          CFakeRegistry& handle = row.through == Through::kSaversHandle ? store : copy;
          Kelu::FilePosixCalls& calls = Kelu::GetFilePosixCalls();
          kelu_test::ScopedSeam<int (*)(int)> held(calls.fsync, HeldFsync);
          std::thread saver([&] {
            store.WriteValue(stringEx("s"), uint32_t(2));
            store.Flush();
          });
          int result = PollFor(30, [] { return g_inFsync.load(); }) ? 0 : 1;
          std::atomic<pid_t> writerTid(0);
          std::thread writer([&] {
            writerTid = ThreadId();
            handle.WriteValue(stringEx("w"), uint32_t(3));
          });
          if (result == 0 && !PollFor(30, [&] { return SleepsOnFutex(writerTid); })) result = 2;
          Forker forker;
          if (result == 0) {
            const bool readDefault = row.through == Through::kDefaultCopy;
            forker.Start(
                [readDefault] {
                  uint32_t s = 0;
                  if (readDefault) CFakeRegistry::DEFAULT.ReadValue(stringEx("s"), s);
                  return !readDefault || s == 2 ? 0 : 5;
                },
                [] {});
            if (!PollFor(30, [&] { return forker.made.load(); })) result = 3;
            if (result == 0 && !g_inFsync) result = 1;
          }
          g_fsyncGoesOn = true;
          saver.join();
          writer.join();
          const int child = forker.thread.joinable() ? forker.Finish() : 0;
          store.SetWorkingFile(stringEx());
          return result != 0 ? result : child;
        },
        240);
    EXPECT_EQ(0, status) << row.what
                         << ": 1 the save was not held, 2 the writer did not wait, 3 the fork "
                            "waited for the save, 5 the child read DEFAULT wrong, -1 hang";
  }
}

// A fork waits for a thread in an exclusive access that waits for another
// thread's write of a store of its own, which the fork keeps out, and then
// holds on for a while: the writer is let in, while a third thread, whose
// access under way the fork waited for already, is not let in again before
// the fork is made. Before, the fork let every thread in for a moment every
// tenth of a second.
TEST(RegFork, AForkLetsInTheThreadAHolderWaitsForAndNoOther) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  constexpr int kAccessMs = 30;
  constexpr int kHoldOnMs = 300;
  // 0 passed; 1 a thread did not get where the test puts it; 2 the thread
  // waited for already got in again before the fork was made; else the
  // child's status.
  const int status = kelu_test::RunInForkedChild(
      [] {
        CFakeRegistry held = reg_test::NewStore();
        CFakeRegistry other = reg_test::NewStore();
        std::atomic<bool> stop(false), in(false), written(false);
        std::atomic<int> ended(0);
        std::thread looper([&] {
          CFakeRegistry own = reg_test::NewStore();
          while (!stop) {
            own.BeginExclusiveAccess();
            usleep(kAccessMs * 1000);
            own.EndExclusiveAccess();
            ++ended;
          }
        });
        std::thread holder([&] {
          held.BeginExclusiveAccess();
          in = true;
          PollFor(60, [&] { return written.load(); });
          usleep(kHoldOnMs * 1000);
          held.EndExclusiveAccess();
        });
        int result = PollFor(30, [&] { return in && ended > 0; }) ? 0 : 1;
        int atWait = 0;
        std::atomic<int> atMade(0);
        Forker forker;
        if (result == 0) {
          forker.Start([] { return 0; }, [&] { atMade = ended.load(); });
          if (!PollFor(30, [&] { return forker.WaitsOrMade(); })) result = 1;
          atWait = ended;
        }
        std::thread writer([&] {
          other.WriteValue(stringEx("w"), uint32_t(2));
          written = true;
        });
        writer.join();
        holder.join();
        if (result == 0 && !PollFor(60, [&] { return forker.made.load(); })) result = 1;
        stop = true;
        looper.join();
        if (result == 0 && atMade > atWait + 1) result = 2;
        const int child = forker.thread.joinable() ? forker.Finish() : 0;
        return result != 0 ? result : child;
      },
      180);
  EXPECT_EQ(0, status) << "1 a thread did not get where the test puts it, 2 a thread waited "
                          "for already got in again, -1 hang";
}

// A thread kept out long enough to be let in for deadlock's sake (no thread
// the fork waits for lets go meanwhile) still does not get in once the
// fork's round has found no thread inside: until the fork is made (here it
// waits at the fence for a section), no store changes, so that the child
// finds none half changed. The window watched is short of what a loaded
// machine may need to let the thread in, so that the test can only pass
// where it should fail, never the other way round.
TEST(RegFork, NoThreadGetsInOnceTheForksRoundFoundTheStoresFree) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  // 0 passed; 1 a thread did not get where the test puts it; 2 the newcomer
  // wrote before the fork was made; else the child's status.
  const int status = kelu_test::RunInForkedChild(
      [] {
        CFakeRegistry held = reg_test::NewStore();
        // A value there already: writing it again takes nothing of the
        // store's block pool, whose lock the fork holds once it found the
        // stores free.
        CFakeRegistry own = reg_test::NewStore();
        own.WriteValue(stringEx("n"), uint32_t(0));
        std::atomic<bool> in(false), release(false), stop(false);
        std::atomic<int> written(0);
        std::atomic<pid_t> newcomerTid(0);
        // Holds a section of the fork fence until told (FenceHolder lets go
        // by itself after a while).
        std::atomic<bool> fenceIn(false), fenceRelease(false);
        std::thread fenceThread([&] {
          Kelu::EnterForkFence();
          fenceIn = true;
          while (!fenceRelease) usleep(1000);
          Kelu::LeaveForkFence();
        });
        int result = PollFor(10, [&] { return fenceIn.load(); }) ? 0 : 1;
        std::thread holder([&] {
          held.BeginExclusiveAccess();
          in = true;
          PollFor(60, [&] { return release.load(); });
          held.EndExclusiveAccess();
        });
        if (result == 0 && !PollFor(30, [&] { return in.load(); })) result = 1;
        Forker forker;
        forker.Start([] { return 0; }, [] {});
        if (result == 0 && !PollFor(30, [&] { return forker.WaitsOrMade(); })) result = 1;
        std::thread newcomer([&] {
          newcomerTid = ThreadId();
          for (uint32_t n = 0; !stop; ++n) {
            own.WriteValue(stringEx("n"), n);
            ++written;
          }
        });
        if (result == 0 && !PollFor(30, [&] { return SleepsOnFutex(newcomerTid); })) result = 1;
        const int before = written;
        release = true;
        // The holder lets go (and waits for the fork, should it take a store's
        // lock again), the fork finds the stores free and waits at the fence:
        // long enough for the newcomer to be let in, had the round not sealed
        // the stores.
        usleep(500 * 1000);
        if (result == 0 && (forker.made || written != before)) result = forker.made ? 1 : 2;
        fenceRelease = true;
        fenceThread.join();
        holder.join();
        stop = true;
        newcomer.join();
        const int child = forker.Finish();
        return result != 0 ? result : child;
      },
      120);
  EXPECT_EQ(0, status) << "1 a thread did not get where the test puts it, 2 the newcomer got in "
                          "before the fork was made, -1 hang";
}

// A thread the fork waits for, in an exclusive access when the fork begins,
// ends it while the fork still waits (for another thread's access): the end
// takes no store lock afresh, so it returns at once instead of waiting at
// the fork's gate (with the program's own locks its caller may hold, on which
// the threads the fork waits for may wait). Each way an access ends; before,
// the end waited at the gate (for the fork, or two seconds) in every row.
TEST(RegFork, EndingAnAccessTheForkWaitsForReturnsAtOnce) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  enum class Form {
    kOwnStore,
    kSharedNode,
    kDefault,
    kDefaultConstructed,
    kTimed,
    kGuard,
    kGuardUnlock
  };
  const struct {
    const char* what;
    Form form;
  } kRows[] = {
      {"EndExclusiveAccess of a store of its own", Form::kOwnStore},
      {"EndExclusiveAccess of a node another handle holds too", Form::kSharedNode},
      {"EndExclusiveAccess of DEFAULT", Form::kDefault},
      {"EndExclusiveAccess of a default-constructed handle", Form::kDefaultConstructed},
      {"EndExclusiveAccess after the timed begin", Form::kTimed},
      {"a lock guard going out of scope", Form::kGuard},
      {"a lock guard's Unlock", Form::kGuardUnlock},
  };
  for (const auto& row : kRows) {
    // 0 passed; 1 a thread did not get where the test puts it; 2 the end of
    // the access waited at the gate; 3 the fork was made before the other
    // access ended; else the child's status.
    const int status = kelu_test::RunInForkedChild(
        [&] {
          CFakeRegistry other = reg_test::NewStore();
          CFakeRegistry own = reg_test::NewStore();
          CFakeRegistry sharer(own);
          CFakeRegistry defaultConstructed;
          CFakeRegistry& store = row.form == Form::kDefault              ? CFakeRegistry::DEFAULT
                                 : row.form == Form::kDefaultConstructed ? defaultConstructed
                                 : row.form == Form::kSharedNode         ? sharer
                                                                         : own;
          std::atomic<bool> otherIn(false), otherGoes(false), in(false), end(false), ended(false);
          std::atomic<pid_t> tid(0);
          std::thread otherHolder([&] {
            other.BeginExclusiveAccess();
            otherIn = true;
            while (!otherGoes) usleep(1000);
            other.EndExclusiveAccess();
          });
          // Waits by sleeping, never on a futex: a futex wait is the gate's.
          std::thread holder([&] {
            tid = ThreadId();
            if (row.form == Form::kGuard || row.form == Form::kGuardUnlock) {
              Kelu::CFakeRegistryLockGuard guard(&store);
              in = true;
              while (!end) usleep(1000);
              if (row.form == Form::kGuardUnlock) guard.Unlock();
            } else {
              if (row.form == Form::kTimed) {
                store.BeginExclusiveAccess(1000);
              } else {
                store.BeginExclusiveAccess();
              }
              in = true;
              while (!end) usleep(1000);
              store.EndExclusiveAccess();
            }
            ended = true;
          });
          int result = PollFor(30, [&] { return otherIn && in; }) ? 0 : 1;
          Forker forker;
          forker.Start([] { return 0; }, [] {});
          if (result == 0 && !PollFor(30, [&] { return forker.WaitsOrMade(); })) result = 1;
          end = true;
          if (result == 0) {
            PollFor(30, [&] { return ended || SleepsOnFutex(tid); });
            if (!ended) result = 2;
          }
          if (result == 0 && forker.made) result = 3;
          otherGoes = true;
          holder.join();
          otherHolder.join();
          const int child = forker.Finish();
          return result != 0 ? result : child;
        },
        120);
    EXPECT_EQ(0, status) << row.what
                         << ": 1 a thread did not get where the test puts it, 2 the end waited "
                            "at the fork's gate, 3 the fork did not wait, -1 hang";
  }
}

// The threads of a program that forks beside a saver: one holds a program
// mutex M and takes a store's exclusive access, one holds DEFAULT's and
// waits for M, a third writes a store of its own and saves it every few
// writes; the fork waits for the first two, and the saver comes to its gate
// next. The first ends its access and, still holding M, takes one again: the
// fork keeps it out until it is let in by time, for the second's sake. The
// thread kept out longest goes first: the saver, kept out anew after each
// of its steps, does not get in ahead of it again and again. Before, the
// saver was let in every time (its wake-ups fell just after its own
// let-goes, which restarted the count), so that the first thread, and the
// fork, waited as long as the saver went on (the first thread's end of its
// access waited at the gate too).
TEST(RegFork, ASaverDoesNotTakeTheLetInsAHolderWaitsFor) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  constexpr int kValues = 5000;
  // The saver's steps (writes, saves) while the first thread is kept out:
  // the one it was let in for first, having come to the gate first (and
  // sooner, as a thread the fork never waited for).
  constexpr int kStepsAllowed = 1;
  reg_test::TempDir dir;
  const std::string file = dir / "saved.bin";
  // 0 passed; 1 a thread did not get where the test puts it; 2 the saver
  // went on while the first thread was kept out; else the child's status.
  const int status = kelu_test::RunInForkedChild(
      [&] {
        std::mutex programLock;
        std::atomic<bool> stop(false), aIn(false), aGoes(false), aBack(false), bIn(false);
        std::atomic<int> steps(0);
        std::atomic<bool> saved(false), saverGoes(false);
        std::atomic<pid_t> saverTid(0);
        std::thread saver([&] {
          saverTid = ThreadId();
          CFakeRegistry store = reg_test::NewStore();
          for (int i = 0; i < kValues; ++i) {
            store.WriteValue(stringEx(std::to_string(i).c_str()), uint32_t(i));
          }
          store.Save(stringEx(file.c_str()), 0);
          saved = true;
          while (!saverGoes) usleep(1000);
          for (uint32_t n = 1; !stop; ++n) {
            store.WriteValue(stringEx("n"), n);
            ++steps;
            if (n % 5 == 0) {
              store.Flush();
              ++steps;
            }
          }
          store.SetWorkingFile(stringEx());
        });
        std::thread a([&] {
          CFakeRegistry own = reg_test::NewStore();
          std::lock_guard<std::mutex> hold(programLock);
          own.BeginExclusiveAccess();
          aIn = true;
          while (!aGoes) usleep(1000);
          own.EndExclusiveAccess();
          own.BeginExclusiveAccess();
          aBack = true;
          own.EndExclusiveAccess();
        });
        int result = PollFor(30, [&] { return aIn.load(); }) ? 0 : 1;
        std::thread b([&] {
          CFakeRegistry::DEFAULT.BeginExclusiveAccess();
          bIn = true;
          { std::lock_guard<std::mutex> hold(programLock); }
          CFakeRegistry::DEFAULT.EndExclusiveAccess();
        });
        if (result == 0 && !PollFor(30, [&] { return bIn && saved; })) result = 1;
        Forker forker;
        forker.Start([] { return 0; }, [] {});
        if (result == 0 && !PollFor(30, [&] { return forker.WaitsOrMade(); })) result = 1;
        // The saver comes to the fork's gate first, a thread the fork has not
        // waited for.
        saverGoes = true;
        if (result == 0 && !PollFor(30, [&] { return SleepsOnFutex(saverTid); })) result = 1;
        // Apart by half a round of the gate's (100 ms), so that the two do not
        // wake at the same moments.
        usleep(50 * 1000);
        const int atGo = steps;
        aGoes = true;
        if (result == 0 && !PollFor(120, [&] { return aBack || steps > atGo + kStepsAllowed; })) {
          result = 1;
        }
        if (result == 0 && !aBack) result = 2;
        if (result == 0 && !PollFor(60, [&] { return forker.made.load(); })) result = 1;
        stop = true;  // the saver lets the fork end
        saverGoes = true;
        aGoes = true;
        a.join();
        b.join();
        saver.join();
        const int child = forker.Finish();
        return result != 0 ? result : child;
      },
      240);
  EXPECT_EQ(0, status) << "1 a thread did not get where the test puts it, 2 the saver went on "
                          "while the thread a holder waits for was kept out, -1 hang";
}

}  // namespace
