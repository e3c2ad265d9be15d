// A program's own timer beside a move: CDir::TransferDir of a tree of 5,000
// files of 1 KiB (50 directories of 100) from a disk (KELU_BENCH_DIR,
// default /tmp) to a tmpfs (KELU_BENCH_TMPFS, default /dev/shm), while a
// process-wide timer sends SIGRTMIN every millisecond to a handler that the
// moving thread lets in (the program's only such thread). The iteration's
// time is the move's; gap_ms is the longest time between two runs of the
// handler while the move ran (the mean over the iterations of each one's
// longest; worst_gap_ms the longest of all): a move that held the signal
// back for its removal stretches it to the removal's length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "dir/dir.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;

std::string Base(const char* variable, const char* otherwise) {
  const char* base = getenv(variable);
  return base != nullptr && *base != '\0' ? base : otherwise;
}

std::string Scratch(const std::string& base) {
  std::string templ = base + "/kelu_gapbench_XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  return templ;
}

void Run(const std::string& command) {
  if (system(command.c_str()) != 0) abort();
}

void MakeTree(const std::string& root) {
  const std::string content(1024, 'x');
  if (mkdir(root.c_str(), 0755) != 0) abort();
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0) abort();
    for (int f = 0; f < kFilesPerDir; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) abort();
      close(fd);
    }
  }
}

int64_t Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<int64_t> g_last(0);
std::atomic<int64_t> g_longest(0);

void OnTick(int) {
  const int64_t now = Now();
  const int64_t last = g_last.exchange(now);
  if (last != 0 && now - last > g_longest.load()) g_longest.store(now - last);
}

void BM_TransferDirTimerGap(benchmark::State& state) {
  state.SetLabel("CDir::TransferDir of 5,000 files, disk to tmpfs, beside a 1 ms SIGRTMIN timer");
  const std::string srcDir = Scratch(Base("KELU_BENCH_DIR", "/tmp"));
  const std::string dstDir = Scratch(Base("KELU_BENCH_TMPFS", "/dev/shm"));
  const std::string src = srcDir + "/tree";
  const std::string dst = dstDir + "/moved";
  struct sigaction tick = {};
  struct sigaction old;
  tick.sa_handler = OnTick;
  tick.sa_flags = SA_RESTART;
  sigaction(SIGRTMIN, &tick, &old);
  sigset_t rt;
  sigemptyset(&rt);
  sigaddset(&rt, SIGRTMIN);
  sigset_t oldMask;
  pthread_sigmask(SIG_UNBLOCK, &rt, &oldMask);
  struct sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) abort();
  const struct itimerspec every = {{0, 1000000}, {0, 1000000}};
  double gaps = 0;
  int64_t worst = 0;
  for (auto _ : state) {
    MakeTree(src);
    Run("sync");
    timer_settime(timer, 0, &every, nullptr);
    g_last.store(0);
    g_longest.store(0);
    const auto start = std::chrono::steady_clock::now();
    CDir::TransferDir(stringEx(src.c_str()), stringEx(dst.c_str()), true);
    const auto end = std::chrono::steady_clock::now();
    // The gap the move ends in counts too.
    OnTick(0);
    const struct itimerspec stop = {{0, 0}, {0, 0}};
    timer_settime(timer, 0, &stop, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    gaps += static_cast<double>(g_longest.load());
    worst = std::max(worst, g_longest.load());
    Run("rm -rf '" + dst + "'");
  }
  timer_delete(timer);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGRTMIN, &old, nullptr);
  Run("rm -rf '" + srcDir + "' '" + dstDir + "'");
  state.counters["gap_ms"] = gaps / 1e6 / static_cast<double>(state.iterations());
  state.counters["worst_gap_ms"] = static_cast<double>(worst) / 1e6;
}
BENCHMARK(BM_TransferDirTimerGap)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
