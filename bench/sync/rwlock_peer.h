// The std::shared_mutex side of the read/write lock benchmark, compiled as
// C++17 in rwlock_peer.cpp (the library's headers are C++14 only).
#ifndef KELU_BENCH_SYNC_RWLOCK_PEER_H_
#define KELU_BENCH_SYNC_RWLOCK_PEER_H_

#include <stdint.h>

namespace kelu_bench {

// The protected data of the read-mostly loops: readers sum it, writers bump
// every slot, so a torn read would show.
struct GuardedData {
  int64_t slots[4];
};

// A read under std::shared_lock, returning the sum of the slots.
int64_t SharedMutexRead(GuardedData& data);
// A write under std::unique_lock.
void SharedMutexWrite(GuardedData& data);

}  // namespace kelu_bench

#endif  // KELU_BENCH_SYNC_RWLOCK_PEER_H_
