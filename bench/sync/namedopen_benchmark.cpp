// The open of a named mutex, event and semaphore whose name twelve other
// processes (more than the processors) keep opening, holding a moment (up to
// 200 us) and letting go of, with no use that keeps the object: an open may
// find the object being made, set up or removed by another, and waits for
// that. The time is that of the open alone; besides its mean, each row
// reports the median (p50_us), the slowest (worst_ms), how many took over
// 100 ms and over 1 s, the other processes' opens per open of this one
// (peer_rounds), and the opens that failed here and there (failed,
// peer_failed). The worst figures vary from run to run: compare them over
// several runs, by turns.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

const int kPeers = 12;
const int kHoldUs = 200;

// Opens an object of each kind; null when the open failed.
struct OpenMutex {
  static std::shared_ptr<void> Open(const char* name) try {
    return std::make_shared<Kelu::CProcMutex>(false, name);
  } catch (const Kelu::klExp&) {
    return nullptr;
  }
};
struct OpenEvent {
  static std::shared_ptr<void> Open(const char* name) try {
    return std::make_shared<Kelu::CProcEvent>(false, name);
  } catch (const Kelu::klExp&) {
    return nullptr;
  }
};
struct OpenSem {
  static std::shared_ptr<void> Open(const char* name) try {
    return std::make_shared<Kelu::CProcSem>(1, 1, name);
  } catch (const Kelu::klExp&) {
    return nullptr;
  }
};

// Lets go of an object; false when that failed.
bool LetGo(std::shared_ptr<void>& object) {
  try {
    object.reset();
    return true;
  } catch (const Kelu::klExp&) {
    return false;
  }
}

// kPeers forked processes, each opening the name, holding the object up to
// kHoldUs and letting go of it in a loop until this is destroyed; they count
// their rounds and failures.
template <class Kind>
class Churn {
 public:
  explicit Churn(const std::string& name) {
    shared_ = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED) abort();
    shared_->stop = 0;
    shared_->rounds = 0;
    shared_->failed = 0;
    for (pid_t& pid : pids_) {
      pid = fork();
      if (pid == 0) {
        srand(static_cast<unsigned>(getpid()));
        while (__atomic_load_n(&shared_->stop, __ATOMIC_RELAXED) == 0) {
          std::shared_ptr<void> object = Kind::Open(name.c_str());
          if (object != nullptr) usleep(static_cast<useconds_t>(rand() % kHoldUs));
          if (object == nullptr || !LetGo(object)) {
            __atomic_add_fetch(&shared_->failed, 1, __ATOMIC_RELAXED);
          }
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
  int64_t Failed() const { return __atomic_load_n(&shared_->failed, __ATOMIC_RELAXED); }

 private:
  struct Shared {
    int stop;
    int64_t rounds;
    int64_t failed;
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
  const int64_t peerFailedBefore = peers.Failed();
  int64_t failed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<void> object = Kind::Open(name.c_str());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds.push_back(took);
    if (object == nullptr || !LetGo(object)) ++failed;
  }
  const int64_t peerRounds = peers.Rounds() - before;
  const int64_t peerFailed = peers.Failed() - peerFailedBefore;
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  const auto over = [&](double limit) {
    return static_cast<double>(seconds.end() -
                               std::upper_bound(seconds.begin(), seconds.end(), limit));
  };
  state.counters["p50_us"] = seconds[seconds.size() / 2] * 1e6;
  state.counters["worst_ms"] = seconds.back() * 1e3;
  state.counters["over_100ms"] = over(0.1);
  state.counters["over_1s"] = over(1.0);
  state.counters["peer_rounds"] =
      static_cast<double>(peerRounds) / static_cast<double>(seconds.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["peer_failed"] = static_cast<double>(peerFailed);
}

BENCHMARK(OpenBesideChurn<OpenMutex>)
    ->Name("named_open_beside_churn/CProcMutex")
    ->UseManualTime()
    ->MinTime(5);
BENCHMARK(OpenBesideChurn<OpenEvent>)
    ->Name("named_open_beside_churn/CProcEvent")
    ->UseManualTime()
    ->MinTime(5);
BENCHMARK(OpenBesideChurn<OpenSem>)
    ->Name("named_open_beside_churn/CProcSem")
    ->UseManualTime()
    ->MinTime(5);

}  // namespace
