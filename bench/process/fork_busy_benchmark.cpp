// A fork and the wait for its child beside 8 threads that match and convert
// without pause (regular-expression matches on one shared program, whose
// automaton keeps growing, and conversions through converters made and
// dropped each time: both enter the sections a fork waits for), against the
// same beside 8 idle threads, and beside 8 threads as busy with work of
// their own that never enters the library (what the machine's scheduler and
// the system's fork cost alone). The counters give the median, the 99th
// percentile and the longest of the rounds in milliseconds, whole and until
// fork returns in the parent ("fork_"). Last, what entering and leaving
// such a section costs while no fork is under way, on 1 and on 8 threads.
// The forks made at once by 1, 2 and 8 threads run beside threads that match
// and convert, and beside threads that besides write the default store, set
// and expand variables of an installed environment manager and read the
// tick counter: a fork waits for the holders of those locks. Then forks
// beside threads that write a store (DEFAULT, or one of the program's own
// through one handle or a handle each) and save it to its file, each
// forcing of a file to the device as the system makes it or slowed to
// 300 ms (a fork waits for no work on a file), and beside threads that loop
// over long exclusive accesses of stores (a fork waits for the accesses under
// way at its start, once each). Last, forks beside a thread that holds a
// program mutex while it takes a store's exclusive access, one that holds
// DEFAULT's and waits for that mutex, and (or not) one that saves a store of
// 20,000 values again and again: a fork waits for the holders of its start,
// and lets in the one the other waits for, whatever the saver does. A row
// whose fork is not made within 10 s (starved=1) stops its threads so that
// the fork ends, and forks no more.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/sysconv.h"
#include "envMgr/envmgr.h"
#include "file/posix_file.h"
#include "platform/forkfence.h"
#include "platform/tickcount.h"
#include "regex/strregex.h"
#include "registry/registry.h"
#include "string/stringex.h"

namespace {

constexpr int kThreads = 8;

// One thread's work: a short match on the shared program, then a short text
// through a converter of its own.
void Work(const Kelu::CSharedHandle<Kelu::CompiledRegex>& re, std::mt19937& random,
          int64_t* hits) {
  char subject[40];
  for (char& c : subject) c = random() % 2 == 0 ? 'a' : 'b';
  const Kelu::stringEx text(subject, sizeof subject);
  *hits += text.regex_match(re, 0, false) ? 1 : 0;
  Kelu::CSharedHandle<Kelu::TTextConv> conv = Kelu::CreateTextConv(0, "KOI8-R");
  Kelu::wstringEx wide;
  conv->AppendMBtoWC(wide, text);
  *hits += static_cast<int64_t>(wide.size());
}

// Work whose locks a fork waits for: a value of the default store written,
// a variable set and a text expanded through the installed manager, the
// tick counter read.
void StoreWork(std::mt19937& random, int64_t* hits) {
  const uint32_t n = random() % 16;
  Kelu::CFakeRegistry::DEFAULT.WriteValue(Kelu::stringEx("v"), n);
  Kelu::EnvMgrSetVar(Kelu::stringEx("V"), Kelu::stringEx("value"));
  Kelu::stringEx text("%V%/x");
  Kelu::EnvMgrExpandVars(text);
  *hits += static_cast<int64_t>(text.size() + Kelu::GetTickCount() % 2);
}

// Work of the same kind that never enters the library.
void PlainWork(std::mt19937& random, int64_t* hits) {
  std::string text(40, 'b');
  for (char& c : text) c = random() % 2 == 0 ? 'a' : 'b';
  std::wstring wide(text.begin(), text.end());
  *hits += static_cast<int64_t>(std::count(wide.begin(), wide.end(), L'a'));
}

// Counts the rounds' times into percentiles, under names that begin with
// prefix.
void Report(benchmark::State& state, const std::string& prefix, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "p50_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters[prefix + "max_ms"] = ms.back();
}

// kThreads threads beside the forks, from construction to destruction: kind
// 0 waits idle (after the same set-up as a busy thread's), 1 matches and
// converts without pause, 2 is as busy without the library, 3 matches,
// converts and does StoreWork.
class BesideThreads {
 public:
  explicit BesideThreads(int kind)
      : re_(MakeProgram()),
        busy_(kind != 0),
        plain_(kind == 2),
        store_(kind == 3),
        stop_(false),
        rounds_(0) {
    if (store_ && Kelu::EnvMgrGetManager().IsEmpty()) {
      Kelu::EnvMgrSetManager(Kelu::CSharedHandle<Kelu::CEnvMgr>(
          new Kelu::CEnvMgr(Kelu::stringEx("%"), Kelu::stringEx("%"))));
    }
    for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, t] { Run(t); });
    // Let the threads get going.
    if (busy_) {
      while (rounds_.load() < 1000) std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~BesideThreads() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  static Kelu::CSharedHandle<Kelu::CompiledRegex> MakeProgram() {
    Kelu::stringEx pattern("(a|b)*a(a|b){16}");
    return Kelu::stringEx::regex_compile(pattern, false, false, Kelu::RX_EXTENDED, false);
  }

  void Run(int t) {
    std::mt19937 random(static_cast<unsigned>(t));
    int64_t hits = 0;
    if (!busy_) {
      Work(re_, random, &hits);
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return stop_; });
      return;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_) break;
      }
      if (plain_) {
        PlainWork(random, &hits);
      } else {
        Work(re_, random, &hits);
        if (store_) StoreWork(random, &hits);
      }
      rounds_.fetch_add(1, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(hits);
  }

  const Kelu::CSharedHandle<Kelu::CompiledRegex> re_;
  const bool busy_;
  const bool plain_;
  const bool store_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_;
  std::atomic<int64_t> rounds_;
  std::vector<std::thread> threads_;
};

// One fork and the wait for its child; the times of the round, whole and
// until fork returns in the parent, in milliseconds. False when fork failed.
bool ForkAndWait(double* whole, double* forkOnly) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  *forkOnly =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  *whole =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return true;
}

// One fork and its wait per iteration, reported as the whole and as the
// time until fork returned in the parent.
void TimeForks(benchmark::State& state) {
  std::vector<double> ms;
  std::vector<double> forkMs;  // until fork returns in the parent
  for (auto _ : state) {
    double whole = 0, forkOnly = 0;
    const bool made = ForkAndWait(&whole, &forkOnly);
    forkMs.push_back(forkOnly);
    if (!made) {
      state.SkipWithError("fork failed");
      break;
    }
    ms.push_back(whole);
  }
  Report(state, "", ms);
  Report(state, "fork_", forkMs);
}

// As TimeForks, beside threads that a fork may wait for, which stop when
// stop is set: a fork not made within kStarvedMs sets it, so that it ends;
// the row then makes no more forks and counts it as starved. Before each
// fork a random pause below pauseMs (none for 0), so that forks begin at any
// point of what the threads do.
void TimeForksBeside(benchmark::State& state, std::atomic<bool>& stop, int pauseMs) {
  constexpr int kStarvedMs = 10000;
  std::mutex lock;
  std::condition_variable wake;
  uint64_t forking = 0;  // under lock: the fork under way, 0 for none
  bool done = false;     // under lock
  bool starved = false;  // under lock
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    while (!done) {
      if (forking == 0) {
        wake.wait(hold);
        continue;
      }
      const uint64_t watched = forking;
      if (!wake.wait_for(hold, std::chrono::milliseconds(kStarvedMs),
                         [&] { return done || forking != watched; })) {
        starved = true;
        stop = true;
        wake.wait(hold, [&] { return done || forking != watched; });
      }
    }
  });
  std::mt19937 random(7);
  std::vector<double> ms, forkMs;
  uint64_t number = 0;
  bool ended = false;
  for (auto _ : state) {
    if (ended) continue;
    if (pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (pauseMs * 1000)));
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      forking = ++number;
    }
    wake.notify_all();
    double whole = 0, forkOnly = 0;
    const bool made = ForkAndWait(&whole, &forkOnly);
    {
      std::lock_guard<std::mutex> hold(lock);
      forking = 0;
      ended = starved;
    }
    wake.notify_all();
    forkMs.push_back(forkOnly);
    if (!made) {
      state.SkipWithError("fork failed");
      break;
    }
    ms.push_back(whole);
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  wake.notify_all();
  watchdog.join();
  state.counters["starved"] = ended ? 1 : 0;
  Report(state, "", ms);
  Report(state, "fork_", forkMs);
}

// range(0): 0 when the threads wait idle, 1 when they match and convert, 2
// when they are busy without the library.
void BM_ForkAndWaitBesideThreads(benchmark::State& state) {
  const char* const kLabels[] = {"8 idle threads", "8 threads matching and converting",
                                 "8 threads busy without the library"};
  state.SetLabel(kLabels[state.range(0)]);
  BesideThreads beside(static_cast<int>(state.range(0)));
  TimeForks(state);
}
BENCHMARK(BM_ForkAndWaitBesideThreads)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// range(0) threads fork at once beside 8 threads that match and convert
// (range(1) 1), and besides use the store, the manager and the tick counter
// (range(1) 3): each iteration lets every forking thread make one fork and
// wait for its child, and ends when all have. The counters give the
// percentiles of the single rounds of all forking threads.
void BM_ForksAtOnceBesideBusyThreads(benchmark::State& state) {
  const int forkers = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  state.SetLabel(std::to_string(forkers) + " threads forking beside 8 matching and converting" +
                 (kind == 3 ? ", writing the store and the manager" : ""));
  BesideThreads beside(kind);
  std::mutex lock;
  std::condition_variable go, done;
  uint64_t round = 0;  // under lock: the iteration the forking threads are to make
  int left = 0;        // under lock: the forking threads that have not ended it
  bool stop = false;
  bool failed = false;
  std::vector<std::vector<double>> ms(forkers), forkMs(forkers);
  std::vector<std::thread> threads;
  for (int f = 0; f < forkers; ++f) {
    threads.emplace_back([&, f] {
      uint64_t seen = 0;
      for (;;) {
        {
          std::unique_lock<std::mutex> hold(lock);
          go.wait(hold, [&] { return stop || round != seen; });
          if (stop) return;
          seen = round;
        }
        double whole = 0, forkOnly = 0;
        const bool made = ForkAndWait(&whole, &forkOnly);
        forkMs[f].push_back(forkOnly);
        if (made) ms[f].push_back(whole);
        std::lock_guard<std::mutex> hold(lock);
        failed = failed || !made;
        if (--left == 0) done.notify_one();
      }
    });
  }
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(lock);
    ++round;
    left = forkers;
    go.notify_all();
    done.wait(hold, [&] { return left == 0; });
    if (failed) {
      state.SkipWithError("fork failed");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  go.notify_all();
  for (std::thread& t : threads) t.join();
  std::vector<double> all, allFork;
  for (int f = 0; f < forkers; ++f) {
    all.insert(all.end(), ms[f].begin(), ms[f].end());
    allFork.insert(allFork.end(), forkMs[f].begin(), forkMs[f].end());
  }
  Report(state, "", all);
  Report(state, "fork_", allFork);
}
BENCHMARK(BM_ForksAtOnceBesideBusyThreads)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({8, 1})
    ->Args({1, 3})
    ->Args({2, 3})
    ->Args({8, 3})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The forcing of a file to the device, slowed by g_fsyncDelayMs.
std::atomic<int> g_fsyncDelayMs(0);
int SlowFsync(int fd) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_fsyncDelayMs.load()));
  return fsync(fd);
}

// A fork and the wait for its child beside 3 threads that write a store and
// save it to its file every 50 writes, each forcing of a file to the device
// slowed by range(0) ms: the fork waits for the writer under way, once, and
// for no save's work on its file. range(1): 0 the threads write DEFAULT; 1
// one store of the program's own, shared through one handle; 2 the same
// store through a copy of the handle each.
void BM_ForkBesideStoreSavers(benchmark::State& state) {
  const int delayMs = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const char* const kStores[] = {"the default store", "one store through one handle",
                                 "one store through a handle each"};
  state.SetLabel(std::string("3 threads writing ") + kStores[kind] + ", saving every 50 writes" +
                 (delayMs != 0 ? ", each fsync " + std::to_string(delayMs) + " ms" : ""));
  char folder[] = "/tmp/fork_busy_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(folder) + "/store.reg";
  Kelu::CFakeRegistry own;
  own.Reset();
  Kelu::CFakeRegistry& store = kind == 0 ? Kelu::CFakeRegistry::DEFAULT : own;
  store.Save(Kelu::stringEx(file.c_str()), 0);
  Kelu::FilePosixCalls& calls = Kelu::GetFilePosixCalls();
  int (*const plainFsync)(int) = calls.fsync;
  g_fsyncDelayMs = delayMs;
  if (delayMs != 0) calls.fsync = SlowFsync;
  std::atomic<bool> stop(false);
  std::atomic<int64_t> writes(0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      Kelu::CFakeRegistry copy(store);
      Kelu::CFakeRegistry& handle = kind == 2 ? copy : store;
      const Kelu::stringEx name(std::string(1, static_cast<char>('a' + t)).c_str());
      for (uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
        handle.WriteValue(name, n);
        if (n % 50 == 0) handle.Flush();
        writes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (writes.load() < 1000 && !stop.load()) std::this_thread::yield();
  TimeForksBeside(state, stop, 0);
  stop = true;
  for (std::thread& t : writers) t.join();
  calls.fsync = plainFsync;
  store.SetWorkingFile(Kelu::stringEx());
  unlink(file.c_str());
  rmdir(folder);
}
BENCHMARK(BM_ForkBesideStoreSavers)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForkBesideStoreSavers)
    ->Args({300, 0})
    ->Args({300, 1})
    ->Args({300, 2})
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Forks beside range(0) threads that loop over exclusive accesses of
// range(1) ms each (held across a sleep), each through a store of its own
// (range(2) 0: Reset, shared with no one) or through a default-constructed
// handle (range(2) 1: all on DEFAULT's node). Between forks a random pause
// shorter than an access, so that forks begin at any point of the accesses
// under way.
void BM_ForkBesideLongExclusiveAccesses(benchmark::State& state) {
  const int threadCount = static_cast<int>(state.range(0));
  const int accessMs = static_cast<int>(state.range(1));
  const bool shared = state.range(2) != 0;
  state.SetLabel(std::to_string(threadCount) + " threads in " + std::to_string(accessMs) +
                 " ms exclusive accesses " +
                 (shared ? "through default-constructed handles" : "of stores of their own"));
  std::atomic<bool> stop(false);
  std::atomic<int> inside(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      Kelu::CFakeRegistry store;
      if (!shared) store.Reset();
      while (!stop.load()) {
        store.BeginExclusiveAccess();
        inside.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(accessMs));
        store.EndExclusiveAccess();
      }
    });
  }
  while (inside.load() < threadCount) std::this_thread::yield();
  TimeForksBeside(state, stop, accessMs);
  stop = true;
  for (std::thread& t : threads) t.join();
}
BENCHMARK(BM_ForkBesideLongExclusiveAccesses)
    ->Args({3, 150, 0})
    ->Args({2, 300, 1})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Forks beside a thread that, holding a mutex of the program's, takes an
// exclusive access of a store of its own for 1 ms (and lets the mutex go for
// 20 ms between), a thread that holds DEFAULT's exclusive access while it
// waits for that mutex, and, with range(0) 1, a thread that writes a store
// of 20,000 values and saves it to its file after each write. Between forks
// a random pause of up to 10 ms.
void BM_ForkBesideAProgramLockAndASaver(benchmark::State& state) {
  const bool saver = state.range(0) != 0;
  state.SetLabel(std::string("a thread holding a program mutex in a store's access, one in "
                             "DEFAULT's waiting for it") +
                 (saver ? ", a saver of 20,000 values" : ""));
  char folder[] = "/tmp/fork_busy_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(folder) + "/store.reg";
  std::atomic<bool> stop(false);
  std::atomic<int64_t> rounds(0);
  std::mutex programLock;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    Kelu::CFakeRegistry store;
    store.Reset();
    for (uint32_t n = 1; !stop.load(); ++n) {
      {
        std::lock_guard<std::mutex> hold(programLock);
        store.BeginExclusiveAccess();
        store.WriteValue(Kelu::stringEx("n"), n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        store.EndExclusiveAccess();
      }
      rounds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      Kelu::CFakeRegistry::DEFAULT.BeginExclusiveAccess();
      { std::lock_guard<std::mutex> hold(programLock); }
      Kelu::CFakeRegistry::DEFAULT.EndExclusiveAccess();
    }
  });
  std::atomic<bool> saved(!saver);
  if (saver) {
    threads.emplace_back([&] {
      Kelu::CFakeRegistry store;
      store.Reset();
      for (uint32_t i = 0; i < 20000; ++i) {
        store.WriteValue(Kelu::stringEx(std::to_string(i).c_str()), i);
      }
      store.Save(Kelu::stringEx(file.c_str()), 0);
      saved = true;
      for (uint32_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
        store.WriteValue(Kelu::stringEx("n"), n);
        store.Flush();
      }
      store.SetWorkingFile(Kelu::stringEx());
    });
  }
  while ((rounds.load() < 20 || !saved.load()) && !stop.load()) std::this_thread::yield();
  TimeForksBeside(state, stop, 10);
  stop = true;
  for (std::thread& t : threads) t.join();
  unlink(file.c_str());
  rmdir(folder);
}
BENCHMARK(BM_ForkBesideAProgramLockAndASaver)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ForkFenceSection(benchmark::State& state) {
  for (auto _ : state) {
    Kelu::EnterForkFence();
    Kelu::LeaveForkFence();
  }
}
BENCHMARK(BM_ForkFenceSection)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
