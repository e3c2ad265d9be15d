// A child forked beside threads that use the library can use it too: each of
// the library's process-wide locks has its fork rule (platform/forkrules.h).
// One table holds each registered lock on one thread while another forks,
// and the child takes it; another has threads do the library's work while a
// third forks, and each child does the same work once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/dllloader.h"
#include "child_util.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "envMgr/envmgr.h"
#include "misc/envvar.h"
#include "platform/forkrules.h"
#include "platform/tickcount.h"
#include "process/exittbl.h"
#include "process/process.h"
#include "registry/registry.h"
#include "sync/procsem.h"

namespace Kelu {
namespace {

using kelu_test::PollFor;
using kelu_test::PollUntil;

// A store at namespace scope, as a program keeps one: released by exit().
CFakeRegistryInit fakeRegistryInit;
CFakeRegistry g_scopedStore;

// What became of one row's fork: the child's status, and whether the fork
// was made while the other thread still held the row's locks.
struct RowOutcome {
  int child = -1;
  bool madeWhileHeld = false;
  bool holderIn = false;
};

// One thread holds rule's locks; another forks, and its child takes and lets
// go of them. The holder lets go once the fork was made or the forking
// thread sleeps waiting for it.
RowOutcome HoldAndFork(const CForkRule& rule) {
  RowOutcome outcome;
  std::atomic<bool> held(false), release(false), forked(false);
  std::atomic<pid_t> forkerTid(0), pid(-1);
  std::thread holder([&] {
    rule.Hold().take();
    held = true;
    PollFor(60, [&] { return release.load(); });
    rule.Hold().release();
  });
  outcome.holderIn = PollFor(10, [&] { return held.load(); });
  fflush(nullptr);
  std::thread forker([&] {
    forkerTid = kelu_test::ThreadId();
    const pid_t child = fork();
    if (child == 0) {
      rule.Hold().take();
      rule.Hold().release();
      _exit(0);
    }
    pid = child;
    forked = true;
  });
  PollFor(10, [&] { return forked || kelu_test::SleepsOnFutex(forkerTid); });
  outcome.madeWhileHeld = forked;
  release = true;
  holder.join();
  forker.join();
  outcome.child = kelu_test::WaitBounded(pid, pid, 10);
  return outcome;
}

// Library work that threads repeat beside the forks and that each child does
// once: a child ends with 0 when it did it.
struct WorkRow {
  const char* what;
  int threads;
  std::function<void()> setUp;    // before the threads start (may be empty)
  std::function<void(int)> busy;  // one round of thread t
  std::function<void()> child;    // the child's one call
};

// Runs row in a process of its own: its threads work while the main thread
// forks children, one after another, each doing the child's call; 0 when
// every child ended well, 1 when one did not end within its bound (the first
// such ends the row), 2 when one failed.
int RunWorkRow(const WorkRow& row, int children) {
  return kelu_test::RunInForkedChild(
      [&] {
        if (row.setUp) row.setUp();
        std::atomic<bool> stop(false);
        std::atomic<int64_t> rounds(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < row.threads; ++t) {
          threads.emplace_back([&, t] {
            while (!stop.load(std::memory_order_relaxed)) {
              row.busy(t);
              rounds.fetch_add(1, std::memory_order_relaxed);
            }
          });
        }
        int result = PollUntil([&] { return rounds.load() > 10; }, 20000) ? 0 : 3;
        for (int c = 0; c < children && result == 0; ++c) {
          const pid_t pid = fork();
          if (pid == 0) {
            try {
              row.child();
            } catch (...) {
              _exit(2);
            }
            _exit(0);
          }
          const int status = kelu_test::WaitBounded(pid, pid, 10, 0.001);
          if (status == kelu_test::kTimedOut) result = 1;
          if (status != 0 && status != kelu_test::kTimedOut) result = 2;
        }
        stop = true;
        for (std::thread& t : threads) t.join();
        return result;
      },
      600);
}

// The work of the library's users that met locks held for good in forked
// children: each row's child hung on main (or crashed) in a share of its
// forks far above what the row's count of children leaves to chance.
TEST(ForkRules, ChildrenUseTheLibraryWhileOtherThreadsDo) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int children = kelu_test::kSanitized ? 8 : 20;
  const stringEx kTrue("/bin/true");
  const WorkRow kRows[] = {
      {"tick counter", 2, nullptr, [](int) { GetTickCount(); }, [] { GetTickCount(); }},
      {"child creation", 4, nullptr,
       [&](int) {
         CProcess child;
         child.Create(kTrue, stringEx(), {}, -1, false, false);
         child.Wait();
       },
       [&] {
         CProcess child;
         child.Create(kTrue, stringEx(), {}, -1, false, false);
         if (!child.Wait(20000)) _exit(3);
       }},
      {"exit table", 2, nullptr, [](int) { GetExitTbl().GetSize(); },
       [] { GetExitTbl().GetSize(); }},
      {"environment manager", 2,
       [] {
         CSharedHandle<CEnvMgr> mgr(new CEnvMgr(stringEx("%"), stringEx("%")));
         mgr->SetVar(stringEx("A"), stringEx("x"));
         EnvMgrSetManager(mgr);
       },
       [](int t) {
         if (t == 0) {
           EnvMgrSetVar(stringEx("B"), stringEx("y"));
         } else {
           stringEx text("%A%/%B%");
           EnvMgrExpandVars(text);
         }
       },
       [] {
         stringEx text("%A%");
         EnvMgrExpandVars(text);
         if (text != "x" || EnvMgrGetVar(stringEx("A")) != "x") _exit(3);
       }},
      {"installed manager's temporary directory", 2,
       [] { EnvMgrSetManager(CSharedHandle<CEnvMgr>(new CEnvMgr(stringEx("%"), stringEx("%")))); },
       [](int t) {
         if (t == 0) {
           EnvMgrGetManager()->SetTempDir(stringEx("/tmp"), false);
         } else {
           EnvMgrGetTempDir();
         }
       },
       [] {
         if (EnvMgrGetTempDir() != "/tmp/") _exit(3);
       }},
      // The key the child reads is there before the threads start, however
      // they are scheduled.
      {"default store", 2, [] { CFakeRegistry::DEFAULT.WriteValue(stringEx("n0"), 0u); },
       [](int t) {
         CFakeRegistry::DEFAULT.WriteValue(stringEx(t % 2 == 0 ? "n0" : "n1"), uint32_t(t % 2));
       },
       [] {
         CFakeRegistry copy;
         uint32_t n = 7;
         CFakeRegistry::DEFAULT.ReadValue(stringEx("n0"), n);
         if (n != 0) _exit(3);
       }},
      {"default store's key written through a handle of its own", 2,
       [] { CFakeRegistry::DEFAULT.GainSubkey(stringEx("net")).WriteValue(stringEx("port"), 80u); },
       [](int t) {
         CFakeRegistry net = CFakeRegistry::DEFAULT.GainSubkey(stringEx("net"));
         net.WriteValue(stringEx("port"), uint32_t(8080 + t % 2));
         net.WriteValue(stringEx(t % 2 == 0 ? "a" : "b"), uint32_t(t));
       },
       [] {
         uint32_t port = 0;
         CFakeRegistry::DEFAULT.ReadSubkeyValue(stringEx("net"), stringEx("port"), port, 0u);
         if (port != 80 && port != 8080 && port != 8081) _exit(3);
       }},
      {"store at namespace scope, released at the child's exit", 2, nullptr,
       [](int t) {
         g_scopedStore.WriteValue(stringEx(t % 2 == 0 ? "n0" : "n1"), uint32_t(t));
         CFakeRegistry copy(g_scopedStore);
       },
       [] {
         fflush(nullptr);
         exit(0);
       }},
  };
  for (const WorkRow& row : kRows) {
    EXPECT_EQ(0, RunWorkRow(row, children))
        << row.what << ": 1 a child never ended, 2 a child failed, 3 the threads did not start";
  }
}

// Calls that take a lock of the C library's own (its list of semaphore
// mappings, its environment lock, the loader's lock): a child forked while
// another thread was inside one makes the same call and ends.
TEST(ForkRules, ChildrenMakeTheCLibraryCallsOtherThreadsWereInside) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  // The calls are short beside the rest of each round (a named semaphore's
  // set-up most of all): many threads and many quick children.
  const int children = kelu_test::kSanitized ? 20 : 100;
  // A name of this process's own, so that parallel runs never meet.
  const auto semName = [](const std::string& who) {
    return std::string("/kelu_fork_sem_") + std::to_string(getpid()) + "_" + who;
  };
  // A long environment: its look-ups hold the environment lock longer.
  const auto padEnv = [] {
    for (int i = 0; i < 200; ++i) {
      SetEnvVar(stringEx("KELU_FORK_PAD_").append(std::to_string(i).c_str()), stringEx("x"), true);
    }
  };
  const WorkRow kRows[] = {
      {"named semaphore", 6, nullptr,
       [&](int t) { CProcSem sem(0, 1, semName(std::to_string(t)).c_str()); },
       [&] { CProcSem sem(0, 1, semName("child").c_str()); }},
      {"environment set", 4, padEnv,
       [](int t) {
         SetEnvVar(stringEx(t == 0 ? "KELU_FORK_A" : "KELU_FORK_B"), stringEx("x"), true);
       },
       [] {
         if (!SetEnvVar(stringEx("KELU_FORK_C"), stringEx("y"), true)) _exit(3);
         if (GetEnvVar(stringEx("KELU_FORK_C")) != "y") _exit(3);
       }},
      {"environment put", 4, padEnv,
       [](int t) { PutEnvVar(stringEx(t == 0 ? "KELU_FORK_A=x" : "KELU_FORK_B=x")); },
       [] {
         if (!PutEnvVar(stringEx("KELU_FORK_C=y"))) _exit(3);
       }},
      {"library loader", 2, nullptr,
       [](int) { CDllLoader zlib(stringEx("z"), stringEx("1"), stringEx("so")); },
       [] {
         CDllLoader zlib(stringEx("z"), stringEx("1"), stringEx("so"));
         if (zlib.GetProc("zlibVersion") == nullptr) _exit(3);
       }},
  };
  for (const WorkRow& row : kRows) {
    EXPECT_EQ(0, RunWorkRow(row, children))
        << row.what << ": 1 a child never ended, 2 a child failed, 3 the threads did not start";
  }
}

// Every row of the fork rules: one thread holds its locks as their holders
// do while another forks; the fork is made at once for a lock the child
// resets, and only once the holder has let go for one it waits for; either
// way the child takes the locks. The locks a fork waits for come before the
// fence, the rest after it.
TEST(ForkRules, EachRowsLocksHeldAtAForkCanBeTakenInTheChild) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        // Every row's object in place: the exit table, DEFAULT's own node,
        // an installed manager with a variable.
        GetExitTbl();
        CFakeRegistry::DEFAULT.WriteValue(stringEx("rows"), uint32_t(1));
        CSharedHandle<CEnvMgr> mgr(new CEnvMgr(stringEx("%"), stringEx("%")));
        mgr->SetVar(stringEx("A"), stringEx("x"));
        EnvMgrSetManager(mgr);
        int failures = 0;
        for (const CForkRule* rule = CForkRule::First(); rule != nullptr; rule = rule->Next()) {
          const bool waits =
              rule->Rule() == ForkRule::kWaitForHolder || rule->Rule() == ForkRule::kFenceSections;
          const bool ruleless = rule->Rule() == ForkRule::kState || rule->Rule() == ForkRule::kNone;
          const bool ranked = ruleless || (rule->Rule() == ForkRule::kWaitForHolder) ==
                                              (rule->Rank() < fork_rank::kFence);
          if (!ranked) {
            fprintf(stderr, "%s: ranked on the wrong side of the fence\n", rule->Name());
            ++failures;
          }
          if (ruleless) {
            if (rule->Hold().take != nullptr) ++failures;
            continue;
          }
          if (rule->Hold().take == nullptr || rule->Hold().release == nullptr) {
            fprintf(stderr, "%s: no way to hold its locks\n", rule->Name());
            ++failures;
            continue;
          }
          const RowOutcome o = HoldAndFork(*rule);
          if (!o.holderIn || o.child != 0 || o.madeWhileHeld == waits) {
            fprintf(stderr, "%s: holder in %d, child %d, fork made while held %d\n", rule->Name(),
                    o.holderIn, o.child, o.madeWhileHeld);
            ++failures;
          }
        }
        return failures;
      },
      600);
  EXPECT_EQ(0, status) << "rows that failed (named on standard error)";
}

// A thread that forks inside an exclusive access of DEFAULT, while another
// waits to write DEFAULT: the fork does not wait for that writer (who waits
// for the forking thread), and the child reads and writes DEFAULT.
TEST(ForkRules, AForkInsideAnExclusiveAccessDoesNotWaitForThoseWhoWaitForIt) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        CFakeRegistry::DEFAULT.WriteValue(stringEx("v"), uint32_t(1));
        CFakeRegistry::DEFAULT.BeginExclusiveAccess();
        std::atomic<pid_t> writerTid(0);
        std::thread writer([&] {
          writerTid = kelu_test::ThreadId();
          CFakeRegistry::DEFAULT.WriteValue(stringEx("v"), uint32_t(2));
        });
        if (!PollFor(10, [&] { return kelu_test::SleepsOnFutex(writerTid); })) return 1;
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
          CFakeRegistry::DEFAULT.EndExclusiveAccess();
          uint32_t v = 0;
          CFakeRegistry::DEFAULT.ReadValue(stringEx("v"), v);
          CFakeRegistry::DEFAULT.WriteValue(stringEx("v"), uint32_t(3));
          _exit(v == 1 ? 0 : 3);
        }
        CFakeRegistry::DEFAULT.EndExclusiveAccess();
        writer.join();
        return kelu_test::WaitBounded(pid, pid, 10);
      },
      60);
  EXPECT_EQ(0, status) << "-1: the fork or the child never ended";
}

// A fork waits for a thread in an exclusive access of a store, which itself
// waits for another thread's write of another store, which the fork keeps
// out while it waits: the fork lets such newcomers in from time to time, so
// all three go on and the child ends.
TEST(ForkRules, AForkWaitingForAnExclusiveAccessThatWaitsForANewcomerEnds) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        CFakeRegistry held, other;
        held.WriteValue(stringEx("v"), uint32_t(1));
        std::atomic<bool> in(false), written(false);
        std::thread holder([&] {
          held.BeginExclusiveAccess();
          in = true;
          PollFor(60, [&] { return written.load(); });
          held.EndExclusiveAccess();
        });
        if (!PollFor(10, [&] { return in.load(); })) return 1;
        std::atomic<pid_t> forkerTid(0), pid(-1);
        fflush(nullptr);
        std::thread forker([&] {
          forkerTid = kelu_test::ThreadId();
          const pid_t child = fork();
          if (child == 0) _exit(0);
          pid = child;
        });
        PollFor(10, [&] { return pid.load() != -1 || kelu_test::SleepsOnFutex(forkerTid); });
        std::thread writer([&] {
          other.WriteValue(stringEx("w"), uint32_t(2));
          written = true;
        });
        writer.join();
        holder.join();
        forker.join();
        return kelu_test::WaitBounded(pid, pid, 10);
      },
      60);
  EXPECT_EQ(0, status) << "-1: the fork, the writer or the child never ended";
}

// A thread that forks inside an exclusive access, so waiting for no one,
// while another holds a store at namespace scope in an exclusive access of
// its own: the child's exit releases that store without waiting for the lock
// no thread of the child will let go.
TEST(ForkRules, AChildsExitDoesNotWaitForAStoreLockAThreadItLacksHeld) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        g_scopedStore.WriteValue(stringEx("v"), uint32_t(1));
        std::atomic<bool> held(false), release(false);
        std::thread holder([&] {
          g_scopedStore.BeginExclusiveAccess();
          held = true;
          PollFor(60, [&] { return release.load(); });
          g_scopedStore.EndExclusiveAccess();
        });
        if (!PollFor(10, [&] { return held.load(); })) return 1;
        CFakeRegistry::DEFAULT.BeginExclusiveAccess();
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) exit(0);
        CFakeRegistry::DEFAULT.EndExclusiveAccess();
        const int child = kelu_test::WaitBounded(pid, pid, 10);
        release = true;
        holder.join();
        return child;
      },
      60);
  EXPECT_EQ(0, status) << "-1: the child's exit never ended";
}

// Threads that take and let go of one lock in a tight loop while two other
// threads fork: once a fork waits for the lock, the newcomers wait for the
// fork, so it waits for the holders of that moment alone, and each fork is
// made while the takers go on (how long it takes is the fork benchmark's to
// tell); the child takes the lock. A fork not made within a bound far above
// any wait for the holders of a moment, however loaded the machine, makes
// the takers stop, so that it ends. 0 when all went so; 1 when a fork was
// made only once the takers stopped; 2 when a child failed or never ended;
// 3 when the threads did not start.
int ForkBesideBusyTakers(const std::function<void()>& busy, const std::function<void()>& child) {
  return kelu_test::RunInForkedChild(
      [&] {
        const int kTakers = 3, kForkers = 2, kForks = kelu_test::kSanitized ? 5 : 15;
        std::atomic<bool> stop(false);
        std::atomic<int64_t> rounds(0);
        std::vector<std::thread> takers;
        for (int t = 0; t < kTakers; ++t) {
          takers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
              busy();
              rounds.fetch_add(1, std::memory_order_relaxed);
            }
          });
        }
        std::atomic<int> result(PollUntil([&] { return rounds.load() > 10; }, 20000) ? 0 : 3);
        std::atomic<int> forkersDone(0);
        std::vector<std::thread> forkers;
        for (int f = 0; f < kForkers; ++f) {
          forkers.emplace_back([&] {
            for (int i = 0; i < kForks && result == 0; ++i) {
              const pid_t pid = fork();
              if (pid == 0) {
                try {
                  child();
                } catch (...) {
                  _exit(2);
                }
                _exit(0);
              }
              if (kelu_test::WaitBounded(pid, pid, 10, 0.001) != 0) result = 2;
            }
            ++forkersDone;
          });
        }
        if (!PollFor(60, [&] { return forkersDone == kForkers; })) {
          int none = 0;
          result.compare_exchange_strong(none, 1);
        }
        stop = true;
        for (std::thread& f : forkers) f.join();
        for (std::thread& t : takers) t.join();
        return result.load();
      },
      600);
}

TEST(ForkRules, AForkIsNotStarvedByThreadsThatKeepTakingTheLocksItWaitsFor) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const stringEx kTrue("/bin/true");
  const std::function<void()> startAndReap = [&] {
    CProcess child;
    child.Create(kTrue, stringEx(), {}, -1, false, false);
    if (!child.Wait(20000)) _exit(3);
  };
  const std::function<void()> lookUp = [] { GetExitTbl().GetSize(); };
  const std::function<void()> setVar = [] {
    EnvMgrSetVar(stringEx("B"), stringEx("y"));
    if (EnvMgrGetVar(stringEx("A")) != "x") _exit(3);
  };
  CSharedHandle<CEnvMgr> mgr(new CEnvMgr(stringEx("%"), stringEx("%")));
  mgr->SetVar(stringEx("A"), stringEx("x"));
  EnvMgrSetManager(mgr);
  const struct {
    const char* what;
    const std::function<void()>& busy;
    const std::function<void()>& child;
  } kLocks[] = {
      {"exit table, children started and reaped", startAndReap, startAndReap},
      {"exit table, looked up", lookUp, lookUp},
      {"environment manager", setVar, setVar},
  };
  for (const auto& lock : kLocks) {
    EXPECT_EQ(0, ForkBesideBusyTakers(lock.busy, lock.child))
        << lock.what << ": 1 a fork was starved, 2 a child failed, 3 the threads did not start";
  }
  // Every row a fork waits for, its locks taken as their holders take them.
  for (const CForkRule* rule = CForkRule::First(); rule != nullptr; rule = rule->Next()) {
    if (rule->Rule() != ForkRule::kWaitForHolder) continue;
    const CForkRule::HOLD hold = rule->Hold();
    const std::function<void()> takeAndRelease = [hold] {
      hold.take();
      hold.release();
    };
    EXPECT_EQ(0, ForkBesideBusyTakers(takeAndRelease, takeAndRelease))
        << rule->Name() << ": 1 a fork was starved, 2 a child failed, 3 the threads did not start";
  }
  EnvMgrSetManager(CSharedHandle<CEnvMgr>());
}

// A fork waited for the exit table's holder, so keeps newcomers to the table
// out, and now waits for the environment manager's holder, who waits for a
// lock of the program's own that a newcomer kept out holds (out of the
// locks' order, as a program may): the newcomer goes on after a while, so
// all of them go on and the child ends.
TEST(ForkRules, AForkWaitingForAHolderThatWaitsForANewcomerItKeepsOutEnds) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        const CForkRule* table = nullptr;
        for (const CForkRule* rule = CForkRule::First(); rule != nullptr; rule = rule->Next()) {
          if (rule->Rank() == fork_rank::kExitTable) table = rule;
        }
        CSharedHandle<CEnvMgr> mgr(new CEnvMgr(stringEx("%"), stringEx("%")));
        EnvMgrSetManager(mgr);
        pthread_mutex_t own = PTHREAD_MUTEX_INITIALIZER;
        std::atomic<bool> tableHeld(false), releaseTable(false);
        std::atomic<pid_t> forkerTid(0), newcomerTid(0), holderTid(0), pid(-1);
        std::thread tableHolder([&] {
          table->Hold().take();
          tableHeld = true;
          PollFor(60, [&] { return releaseTable.load(); });
          table->Hold().release();
        });
        if (!PollFor(10, [&] { return tableHeld.load(); })) return 1;
        fflush(nullptr);
        std::thread forker([&] {
          forkerTid = kelu_test::ThreadId();
          const pid_t child = fork();
          if (child == 0) {
            GetExitTbl().GetSize();
            EnvMgrSetVar(stringEx("A"), stringEx("x"));
            _exit(0);
          }
          pid = child;
        });
        if (!PollFor(10, [&] { return kelu_test::SleepsOnFutex(forkerTid); })) return 2;
        std::thread newcomer([&] {
          newcomerTid = kelu_test::ThreadId();
          pthread_mutex_lock(&own);
          GetExitTbl().GetSize();
          pthread_mutex_unlock(&own);
        });
        if (!PollFor(10, [&] { return kelu_test::SleepsOnFutex(newcomerTid); })) return 3;
        std::thread managerHolder([&] {
          holderTid = kelu_test::ThreadId();
          EnvMgrSetVar(stringEx("B"), stringEx("y"));  // the holder made
          CEnvMgrHolder* holder = EnvMgrGetHolder();
          CFastLockGuard guard(holder->Lock);
          pthread_mutex_lock(&own);
          pthread_mutex_unlock(&own);
        });
        const bool holderWaits = PollFor(10, [&] { return kelu_test::SleepsOnFutex(holderTid); });
        releaseTable = true;
        tableHolder.join();
        forker.join();
        newcomer.join();
        managerHolder.join();
        EnvMgrSetManager(CSharedHandle<CEnvMgr>());
        if (!holderWaits) return 4;
        return pid < 0 ? 5 : kelu_test::WaitBounded(pid, pid, 10);
      },
      60);
  EXPECT_EQ(0, status) << "-1: the fork, a thread or the child never ended; 1 to 4: a thread "
                          "did not get where the test puts it; 5: the fork failed";
}

// A fork waited for a thread in an exclusive access of a store, so keeps the
// stores' newcomers out, and then waits for the environment manager's holder
// (a row after the stores'): the stores' gate stays closed meanwhile (the
// holder would pass it), so a thread that writes a store of its own without
// pause sleeps at the gate until the fork is made. Before, the stores' gate
// opened whenever a later row sent the fork back to wait, and such a
// thread went on writing.
TEST(ForkRules, AForkWaitingForALaterRowKeepsTheStoresNewcomersOut) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const int status = kelu_test::RunInForkedChild(
      [] {
        CSharedHandle<CEnvMgr> mgr(new CEnvMgr(stringEx("%"), stringEx("%")));
        EnvMgrSetManager(mgr);
        EnvMgrSetVar(stringEx("A"), stringEx("x"));  // the holder made
        CEnvMgrHolder* managerHolder = EnvMgrGetHolder();
        CFakeRegistry held;
        held.Reset();
        std::atomic<bool> stop(false), storeHeld(false), releaseStore(false);
        std::atomic<bool> managerHeld(false), releaseManager(false);
        std::atomic<pid_t> writerTid(0), forkerTid(0), pid(-1);
        std::thread storeHolder([&] {
          held.BeginExclusiveAccess();
          storeHeld = true;
          PollFor(60, [&] { return releaseStore.load(); });
          held.EndExclusiveAccess();
        });
        std::thread holder([&] {
          CFastLockGuard guard(managerHolder->Lock);
          managerHeld = true;
          PollFor(60, [&] { return releaseManager.load(); });
        });
        std::thread writer([&] {
          writerTid = kelu_test::ThreadId();
          CFakeRegistry own;
          own.Reset();
          for (uint32_t n = 0; !stop; ++n) own.WriteValue(stringEx("n"), n);
        });
        int result =
            PollFor(10, [&] { return storeHeld && managerHeld && writerTid != 0; }) ? 0 : 1;
        fflush(nullptr);
        std::thread forker([&] {
          forkerTid = kelu_test::ThreadId();
          const pid_t child = fork();
          if (child == 0) {
            CFakeRegistry own;
            own.WriteValue(stringEx("n"), uint32_t(1));
            _exit(EnvMgrGetVar(stringEx("A")) == "x" ? 0 : 3);
          }
          pid = child;
        });
        // The fork waits for the store's holder, then for the manager's.
        if (result == 0 && !PollFor(10, [&] { return kelu_test::SleepsOnFutex(forkerTid); })) {
          result = 2;
        }
        releaseStore = true;
        if (result == 0 && !PollFor(10, [&] { return managerHolder->Lock.GetCount() > 0; })) {
          result = 2;
        }
        if (result == 0 && !PollFor(10, [&] { return kelu_test::SleepsOnFutex(writerTid); })) {
          result = 4;
        }
        releaseManager = true;
        storeHolder.join();
        holder.join();
        forker.join();
        stop = true;
        writer.join();
        EnvMgrSetManager(CSharedHandle<CEnvMgr>());
        return result != 0 ? result : pid < 0 ? 5 : kelu_test::WaitBounded(pid, pid, 10);
      },
      120);
  EXPECT_EQ(0, status) << "-1: the fork, a thread or the child never ended; 1, 2: a thread did "
                          "not get where the test puts it; 4: the writer went on while the fork "
                          "waited; 5: the fork failed";
}

}  // namespace
}  // namespace Kelu
