// Byte-range locks handed between processes through CSysFile::Lock and
// Unlock. BM_LockHandOff: two processes take turns at one byte; the waiter
// is queued before the holder lets go, and the holder comes again only once
// the waiter took it; each turn's hand-off is the time from the holder's
// Unlock to the waiter's Lock returning (counters: median and longest, in
// microseconds). BM_LockNewcomer: two processes hold the
// byte in turn for 100 us each without a pause between them, and a third
// comes for it 20 times: the counters give the median and the longest of
// the newcomer's waits, in milliseconds. Each with and without a second
// thread in the processes. The file lies in a fresh directory
// under KELU_BENCH_DIR (default /work).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "file/sysfile.h"

namespace {

using kelu_bench::ScratchDir;

double NowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

void OpenLockFile(Kelu::CSysFile& file, const std::string& path) {
  file.Open(Kelu::stringEx(path.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_CREATE, 0, 0666,
            0);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Memory both processes see: for each turn, the instant of the release and
// of the take, and whether the waiter has come (it is about to wait) and has
// taken the byte.
struct Shared {
  double released[1024];
  double taken[1024];
  std::atomic<int> came[1024];
  std::atomic<int> took[1024];
};

constexpr int kTurns = 1000;

// Makes the process one with another thread, as a program where a
// cancellation can come (where a waiter reads what it holds of the range
// before it waits).
void StartAThread() {
  std::thread([] {}).join();
}

void AwaitFlag(const std::atomic<int>& flag) {
  while (flag.load() == 0) usleep(20);
}

// One side of the turns: side 0 holds first. The holder lets go 300 us after
// the waiter came (far longer than the system takes to queue a waiter), and
// comes for the byte again only once the waiter took it, so that it never
// takes it back before the waiter.
void TakeTurns(Kelu::CSysFile& file, Shared* shared, int side) {
  for (int turn = 0; turn < kTurns; ++turn) {
    const int slot = turn % 1024;
    if (turn % 2 == side) {
      AwaitFlag(shared->came[slot]);
      usleep(300);
      shared->released[slot] = NowUs();
      file.Unlock(0, 1);
      AwaitFlag(shared->took[slot]);
    } else {
      shared->came[slot] = 1;
      file.Lock(0, 1, Kelu::FILE_LOCK_EXCLUSIVE);
      shared->taken[slot] = NowUs();
      shared->took[slot] = 1;
    }
  }
}

void BM_LockHandOff(benchmark::State& state) {
  const std::string path = ScratchDir() + "/handoff.lock";
  if (ScratchDir().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  Shared* shared = static_cast<Shared*>(memory);
  std::vector<double> handOffs;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      shared->came[i] = 0;
      shared->took[i] = 0;
    }
    const bool threaded = state.range(0) != 0;
    // Side 0 holds the byte before side 1 is there.
    Kelu::CSysFile file;
    OpenLockFile(file, path);
    file.Lock(0, 1, Kelu::FILE_LOCK_EXCLUSIVE);
    const pid_t child = fork();
    if (child == 0) {
      if (threaded) StartAThread();
      Kelu::CSysFile own;
      OpenLockFile(own, path);
      TakeTurns(own, shared, 1);
      _exit(0);
    }
    if (threaded) StartAThread();
    TakeTurns(file, shared, 0);
    file.Close();
    waitpid(child, nullptr, 0);
    for (int turn = 0; turn < kTurns && turn < 1024; ++turn) {
      handOffs.push_back(shared->taken[turn] - shared->released[turn]);
    }
  }
  unlink(path.c_str());
  munmap(memory, sizeof(Shared));
  state.counters["median_us"] = Median(handOffs);
  state.counters["max_us"] = handOffs.empty() ? 0 : *std::max_element(handOffs.begin(),
                                                                       handOffs.end());
}

// Holds the byte for 100 us at a time, taking it again at once, until killed.
void ShortHolder(const std::string& path) {
  Kelu::CSysFile file;
  OpenLockFile(file, path);
  for (;;) {
    file.Lock(0, 1, Kelu::FILE_LOCK_EXCLUSIVE);
    const double until = NowUs() + 100;
    while (NowUs() < until) {
    }
    file.Unlock(0, 1);
  }
}

void BM_LockNewcomer(benchmark::State& state) {
  const std::string path = ScratchDir() + "/newcomer.lock";
  if (ScratchDir().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::vector<double> waits;
  for (auto _ : state) {
    pid_t holders[2];
    for (pid_t& holder : holders) {
      holder = fork();
      if (holder == 0) {
        ShortHolder(path);
        _exit(0);
      }
    }
    if (state.range(0) != 0) StartAThread();
    Kelu::CSysFile file;
    OpenLockFile(file, path);
    usleep(20000);
    for (int i = 0; i < 20; ++i) {
      const double start = NowUs();
      file.Lock(0, 1, Kelu::FILE_LOCK_EXCLUSIVE);
      waits.push_back((NowUs() - start) / 1000);
      file.Unlock(0, 1);
      usleep(5000);
    }
    for (const pid_t holder : holders) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
  unlink(path.c_str());
  state.counters["median_ms"] = Median(waits);
  state.counters["max_ms"] = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
}

// Argument 1: the processes have another thread.
BENCHMARK(BM_LockHandOff)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockNewcomer)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
