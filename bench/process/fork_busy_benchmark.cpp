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
#include <benchmark/benchmark.h>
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
#include "platform/forkfence.h"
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

// range(0): 0 when the threads wait idle, 1 when they match and convert, 2
// when they are busy without the library.
void BM_ForkAndWaitBesideThreads(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  const bool plain = state.range(0) == 2;
  const char* const kLabels[] = {"8 idle threads", "8 threads matching and converting",
                                 "8 threads busy without the library"};
  state.SetLabel(kLabels[state.range(0)]);
  Kelu::stringEx pattern("(a|b)*a(a|b){16}");
  const Kelu::CSharedHandle<Kelu::CompiledRegex> re =
      Kelu::stringEx::regex_compile(pattern, false, false, Kelu::RX_EXTENDED, false);
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int64_t> rounds(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      int64_t hits = 0;
      if (!busy) {
        Work(re, random, &hits);  // the same set-up as a busy thread's
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stop; });
        return;
      }
      for (;;) {
        {
          std::lock_guard<std::mutex> hold(lock);
          if (stop) break;
        }
        if (plain) {
          PlainWork(random, &hits);
        } else {
          Work(re, random, &hits);
        }
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
      benchmark::DoNotOptimize(hits);
    });
  }
  // Let the threads get going.
  if (busy) {
    while (rounds.load() < 1000) std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> ms;
  std::vector<double> forkMs;  // until fork returns in the parent
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    forkMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (pid < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  wake.notify_all();
  for (std::thread& t : threads) t.join();
  Report(state, "", ms);
  Report(state, "fork_", forkMs);
}
BENCHMARK(BM_ForkAndWaitBesideThreads)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(300)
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
