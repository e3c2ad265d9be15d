// Read/write locks in a read-mostly loop (one write in a hundred) on four
// threads, and uncontended on one, against std::shared_mutex. Each operation
// of the loop is one call that takes the lock, reads or bumps four words and
// releases it; the peer's calls are equally out of line (rwlock_peer.cpp).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "rwlock_peer.h"
#include "sync/rwlock.h"

namespace {

using kelu_bench::GuardedData;

template <typename TLock>
TLock& TheLock();
template <>
Kelu::CRWLock& TheLock<Kelu::CRWLock>() {
  static Kelu::CRWLock lock;
  return lock;
}
template <>
Kelu::CFastRWLock& TheLock<Kelu::CFastRWLock>() {
  static Kelu::CFastRWLock lock;
  return lock;
}
template <>
Kelu::CSpinRWLock& TheLock<Kelu::CSpinRWLock>() {
  static Kelu::CSpinRWLock lock(1000);
  return lock;
}

template <typename TLock>
__attribute__((noinline)) int64_t Read(TLock& lock, GuardedData& data) {
  Kelu::CRWLockGuard<TLock> guard(lock);
  guard.LockShared();
  return data.slots[0] + data.slots[1] + data.slots[2] + data.slots[3];
}

template <typename TLock>
__attribute__((noinline)) void Write(TLock& lock, GuardedData& data) {
  Kelu::CRWLockGuard<TLock> guard(lock);
  guard.LockExclusive();
  for (int64_t& slot : data.slots) ++slot;
}

GuardedData data;  // Shared by the threads of one benchmark.

// writeEvery: one write in that many operations.
template <typename TLock>
void BM_ReadMostly(benchmark::State& state) {
  TLock& lock = TheLock<TLock>();
  int64_t sum = 0;
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    if (++i % 100 == 0) {
      Write(lock, data);
    } else {
      sum += Read(lock, data);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadMostlySharedMutex(benchmark::State& state) {
  int64_t sum = 0;
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    if (++i % 100 == 0) {
      kelu_bench::SharedMutexWrite(data);
    } else {
      sum += kelu_bench::SharedMutexRead(data);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadMostlySharedMutex)->Name("read_mostly/StdSharedMutex")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReadMostly<Kelu::CRWLock>)->Name("read_mostly/CRWLock")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReadMostly<Kelu::CFastRWLock>)->Name("read_mostly/CFastRWLock")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReadMostly<Kelu::CSpinRWLock>)->Name("read_mostly/CSpinRWLock")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
