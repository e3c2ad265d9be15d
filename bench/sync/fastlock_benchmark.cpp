// Light recursive lock against the standard mutexes: uncontended lock and
// unlock on one thread, and four threads taking turns on one lock.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <mutex>
#include <thread>

#include "sync/fastlock.h"

namespace {

Kelu::CFastLock fastLock;
std::mutex plainMutex;
std::recursive_mutex recursiveMutex;
int64_t guarded = 0;  // Touched under whichever lock the benchmark takes.

void BM_FastLock(benchmark::State& state) {
  for (auto _ : state) {
    fastLock.Lock();
    ++guarded;
    fastLock.Unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

void BM_FastLockGuard(benchmark::State& state) {
  for (auto _ : state) {
    Kelu::CFastLockGuard guard(fastLock);
    ++guarded;
  }
  benchmark::DoNotOptimize(guarded);
}

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(plainMutex);
    ++guarded;
  }
  benchmark::DoNotOptimize(guarded);
}

void BM_StdRecursiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> guard(recursiveMutex);
    ++guarded;
  }
  benchmark::DoNotOptimize(guarded);
}

// The spinning variant: up to 1000 attempts before the lock waits.
void BM_FastLockSpin(benchmark::State& state) {
  for (auto _ : state) {
    fastLock.Lock(1000);
    ++guarded;
    fastLock.Unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

// Runs body in a process that has created a thread: from then on every lock
// pays its atomic instructions.
template <void (*Body)(benchmark::State&)>
void InThreadedProcess(benchmark::State& state) {
  static const bool threaded = [] {
    std::thread([] {}).join();
    return true;
  }();
  benchmark::DoNotOptimize(threaded);
  Body(state);
}

// Uncontended, in a process that has not created a thread yet (the C
// library's mutexes then skip their atomic instructions, and so does
// CFastLock). Benchmarks run in registration order.
BENCHMARK(BM_FastLock)->Name("single_threaded_process/FastLock");
BENCHMARK(BM_FastLockGuard)->Name("single_threaded_process/FastLockGuard");
BENCHMARK(BM_StdMutex)->Name("single_threaded_process/StdMutex");
BENCHMARK(BM_StdRecursiveMutex)->Name("single_threaded_process/StdRecursiveMutex");

// Uncontended, in a process with threads.
BENCHMARK(InThreadedProcess<BM_FastLock>)->Name("threaded_process/FastLock");
BENCHMARK(InThreadedProcess<BM_FastLockGuard>)->Name("threaded_process/FastLockGuard");
BENCHMARK(InThreadedProcess<BM_StdMutex>)->Name("threaded_process/StdMutex");
BENCHMARK(InThreadedProcess<BM_StdRecursiveMutex>)->Name("threaded_process/StdRecursiveMutex");

// Contended: four threads on one lock; time is per lock/unlock of one thread.
BENCHMARK(BM_FastLock)->Name("contended/FastLock")->Threads(4)->UseRealTime();
BENCHMARK(BM_FastLockSpin)->Name("contended/FastLockSpin1000")->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("contended/StdMutex")->Threads(4)->UseRealTime();
BENCHMARK(BM_StdRecursiveMutex)->Name("contended/StdRecursiveMutex")->Threads(4)->UseRealTime();

}  // namespace
