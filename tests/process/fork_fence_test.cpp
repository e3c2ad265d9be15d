// The fork fence seen from forks: a fork waits, asleep, for the sections
// under way and keeps new ones out until it is made, forks end while threads
// enter and leave sections without pause, and forks that several threads
// make at once all end, beside threads doing the library's work, with
// children that work too.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/sysconv.h"
#include "child_util.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "platform/forkfence.h"
#include "regex/strregex.h"
#include "registry/registry.h"
#include "string/stringex.h"
#include "sync/named_util.h"
#include "sync/procmutex.h"

namespace Kelu {
namespace {

using kelu_test::Bounded;
using kelu_test::PollUntil;
using kelu_test::SleepsOnFutex;
using kelu_test::ThreadId;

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

// Library work for the threads beside the forks and for the children: a
// match on a shared program whose automaton keeps growing, a conversion
// through a converter made for it, and a named mutex made, held and let go.
struct LibraryWork {
  CSharedHandle<CompiledRegex> re;
  void Do(std::minstd_rand& random, const std::string& name) const {
    char subject[40];
    for (char& c : subject) c = random() % 2 == 0 ? 'a' : 'b';
    const stringEx text(subject, sizeof subject);
    text.regex_match(re, 0, false);
    CSharedHandle<TTextConv> conv = CreateTextConv(0, "KOI8-R");
    wstringEx wide;
    conv->AppendMBtoWC(wide, text);
    CProcMutex mutex(false, name.c_str());
    if (mutex.TryLock()) mutex.Unlock();
    CFakeRegistry key = CFakeRegistry::DEFAULT.GainSubkey(stringEx("work"));
    key.WriteValue(stringEx(name.c_str()), static_cast<uint32_t>(random()));
  }
};

// Several threads fork at once, over and over, beside four threads doing the
// library's work (a key of the default store written among it), while the process holds named mutexes whose uses every fork
// takes for its child; every fork ends and every child, which works too,
// ends within its bound.
TEST(ForkFence, ForksFromSeveralThreadsAtOnceEndBesideLibraryWork) {
  struct Case {
    int forkers;
    int forks;  // by each
  };
  // Forks cost most under the sanitizers.
  const int scale = kelu_test::kSanitized ? 3 : 1;
  const Case kCases[] = {{2, 15 / scale}, {8, 6 / scale}};
  for (const Case& c : kCases) {
    kelu_test::ScratchNames names;
    std::vector<std::string> workNames;
    for (int t = 0; t < 4; ++t) workNames.push_back(names.New("work"));
    std::vector<std::string> heldNames;
    for (int h = 0; h < 16; ++h) heldNames.push_back(names.New("held"));
    const int status = Bounded(60, [&] {
      std::vector<std::unique_ptr<CProcMutex>> held;
      for (const std::string& name : heldNames) {
        held.emplace_back(new CProcMutex(false, name.c_str()));
      }
      LibraryWork work;
      stringEx pattern("(a|b)*a(a|b){12}");
      work.re = stringEx::regex_compile(pattern, false, false, RX_EXTENDED, false);
      std::atomic<bool> stop(false);
      std::atomic<int64_t> rounds(0);
      std::vector<std::thread> workers;
      for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
          std::minstd_rand random(static_cast<unsigned>(t + 1));
          while (!stop.load(std::memory_order_relaxed)) {
            work.Do(random, workNames[t]);
            rounds.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      if (!PollUntil([&] { return rounds.load() > 20; }, 10000)) return 1;
      std::atomic<int> failed(0);
      std::vector<std::thread> forkers;
      for (int f = 0; f < c.forkers; ++f) {
        forkers.emplace_back([&, f] {
          std::minstd_rand random(static_cast<unsigned>(100 + f));
          for (int k = 0; k < c.forks; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
              // The sanitizers' own locks may be held across the fork (see
              // kAsanForkReason; the race detector's allocator keeps its
              // regions' locks as they are too): their children do no work,
              // which the build without them does.
              if (!kelu_test::kSanitized) work.Do(random, workNames[0]);
              _exit(0);
            }
            if (kelu_test::WaitBounded(pid, pid, 10) != 0) ++failed;
          }
        });
      }
      for (std::thread& t : forkers) t.join();
      stop = true;
      for (std::thread& t : workers) t.join();
      return failed.load() == 0 ? 0 : 2;
    });
    EXPECT_EQ(0, status) << c.forkers << " threads forking: -1 a fork or the work never ended, "
                         << "2 a child did not end well";
  }
}

}  // namespace
}  // namespace Kelu
