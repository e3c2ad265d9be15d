// The recursive mutex against std::recursive_mutex (uncontended lock and
// unlock), and the event's raise-to-wake latency against a condition
// variable: two threads hand a turn back and forth through a pair of
// manual-reset events; the time is per round trip (two wakes). The named
// event between processes runs the same round trip, and a raise and reset
// with nobody waiting.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sync/event.h"
#include "sync/mutex.h"
#include "sync/procevent.h"

namespace {

int64_t guarded = 0;

void BM_CMutex(benchmark::State& state) {
  static Kelu::CMutex mutex;
  for (auto _ : state) {
    mutex.Lock();
    ++guarded;
    mutex.Unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

void BM_CMutexGuard(benchmark::State& state) {
  static Kelu::CMutex mutex;
  for (auto _ : state) {
    Kelu::CMutexGuard guard(mutex);
    ++guarded;
  }
  benchmark::DoNotOptimize(guarded);
}

void BM_StdRecursiveMutex(benchmark::State& state) {
  static std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    ++guarded;
    mutex.unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

template <void (*Body)(benchmark::State&)>
void InThreadedProcess(benchmark::State& state) {
  static const bool threaded = [] {
    std::thread([] {}).join();
    return true;
  }();
  benchmark::DoNotOptimize(threaded);
  Body(state);
}

// The light-lock benchmarks of this program run first, in a process without
// threads; these run after a thread was made, as every mutex then pays its
// atomic instructions.

// A manual-reset event made of the standard parts, the peer of CEvent.
class StdEvent {
 public:
  void Raise() {
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = true;
    cond_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    cond_.wait(guard, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool raised_ = false;
};

template <class Event>
void PingPong(benchmark::State& state) {
  Event ping;
  Event pong;
  bool stop = false;  // Read by the partner after a ping only.
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      ping.Reset();
      const bool last = stop;
      pong.Raise();
      if (last) return;
    }
  });
  for (auto _ : state) {
    ping.Raise();
    pong.Wait();
    pong.Reset();
  }
  stop = true;
  ping.Raise();
  pong.Wait();
  partner.join();
}

BENCHMARK(InThreadedProcess<BM_CMutex>)->Name("mutex/CMutex");
BENCHMARK(InThreadedProcess<BM_CMutexGuard>)->Name("mutex/CMutexGuard");
BENCHMARK(InThreadedProcess<BM_StdRecursiveMutex>)->Name("mutex/StdRecursiveMutex");
BENCHMARK(BM_CMutex)->Name("mutex_contended/CMutex")->Threads(4)->UseRealTime();
BENCHMARK(BM_StdRecursiveMutex)->Name("mutex_contended/StdRecursiveMutex")->Threads(4)->UseRealTime();

// The named event under a fresh name, removed at the end.
std::string UniqueName() {
  static int counter = 0;
  return "kelu-bench-" + std::to_string(getpid()) + "-event-" + std::to_string(++counter);
}

class NamedEvent : public Kelu::CProcEvent {
 public:
  NamedEvent() : CProcEvent(false, UniqueName().c_str()) {}
};

void BM_NamedRaiseReset(benchmark::State& state) {
  NamedEvent event;
  for (auto _ : state) {
    event.Raise();
    event.Reset();
  }
}

BENCHMARK(PingPong<Kelu::CEvent>)->Name("raise_to_wake_round_trip/CEvent")->UseRealTime();
BENCHMARK(PingPong<StdEvent>)->Name("raise_to_wake_round_trip/StdConditionVariable")->UseRealTime();
BENCHMARK(PingPong<NamedEvent>)->Name("raise_to_wake_round_trip/CProcEvent")->UseRealTime();
BENCHMARK(BM_NamedRaiseReset)->Name("raise_reset_no_waiter/CProcEvent");

}  // namespace
