// The open of a named mutex, event and semaphore whose name other processes
// keep opening and letting go of, with no use that keeps the object: an open
// may find the object being made, set up or removed by another, and waits
// for that. A round opens and lets go; besides the mean, each row reports the
// median round (p50_us), the slowest (worst_ms), how many took over 100 ms
// and over 1 s, and the other processes' rounds per round of this one
// (peer_rounds). The worst figures vary from run to run: compare them over
// several runs, by turns.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

// How many other processes open and let go of the name meanwhile.
const int kPeers = 3;

struct OpenMutex {
  static void Round(const char* name) { Kelu::CProcMutex mutex(false, name); }
};
struct OpenEvent {
  static void Round(const char* name) { Kelu::CProcEvent event(false, name); }
};
struct OpenSem {
  static void Round(const char* name) { Kelu::CProcSem sem(1, 1, name); }
};

// kPeers forked processes, each opening and letting go of the name in a loop
// until the object is destroyed; they count their rounds.
template <class Kind>
class Churn {
 public:
  explicit Churn(const std::string& name) {
    shared_ = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED) abort();
    shared_->stop = 0;
    shared_->rounds = 0;
    for (pid_t& pid : pids_) {
      pid = fork();
      if (pid == 0) {
        while (__atomic_load_n(&shared_->stop, __ATOMIC_RELAXED) == 0) {
          Kind::Round(name.c_str());
          __atomic_add_fetch(&shared_->rounds, 1, __ATOMIC_RELAXED);
        }
        _exit(0);
      }
      if (pid == -1) abort();
    }
  }
  ~Churn() {
    __atomic_store_n(&shared_->stop, 1, __ATOMIC_RELAXED);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    munmap(shared_, sizeof(Shared));
  }
  int64_t Rounds() const { return __atomic_load_n(&shared_->rounds, __ATOMIC_RELAXED); }

 private:
  struct Shared {
    int stop;
    int64_t rounds;
  };
  Shared* shared_;
  pid_t pids_[kPeers];
};

template <class Kind>
void OpenBesideChurn(benchmark::State& state) {
  const std::string name = "kelu-bench-" + std::to_string(getpid()) + "-churn";
  Churn<Kind> peers(name);
  std::vector<double> seconds;
  seconds.reserve(1 << 20);
  const int64_t before = peers.Rounds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Kind::Round(name.c_str());
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const int64_t peerRounds = peers.Rounds() - before;
  std::sort(seconds.begin(), seconds.end());
  if (seconds.empty()) return;
  state.counters["p50_us"] = seconds[seconds.size() / 2] * 1e6;
  state.counters["worst_ms"] = seconds.back() * 1e3;
  state.counters["over_100ms"] =
      static_cast<double>(seconds.end() - std::upper_bound(seconds.begin(), seconds.end(), 0.1));
  state.counters["over_1s"] =
      static_cast<double>(seconds.end() - std::upper_bound(seconds.begin(), seconds.end(), 1.0));
  state.counters["peer_rounds"] =
      static_cast<double>(peerRounds) / static_cast<double>(seconds.size());
}

BENCHMARK(OpenBesideChurn<OpenMutex>)
    ->Name("named_open_beside_churn/CProcMutex")
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK(OpenBesideChurn<OpenEvent>)
    ->Name("named_open_beside_churn/CProcEvent")
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK(OpenBesideChurn<OpenSem>)
    ->Name("named_open_beside_churn/CProcSem")
    ->UseRealTime()
    ->MinTime(5);

}  // namespace
