// std::shared_mutex for the read/write lock benchmark; built as C++17 (see the
// top CMakeLists).
#include "rwlock_peer.h"

#include <mutex>
#include <shared_mutex>

namespace kelu_bench {

namespace {
std::shared_mutex peerMutex;
}  // namespace

int64_t SharedMutexRead(GuardedData& data) {
  std::shared_lock<std::shared_mutex> hold(peerMutex);
  return data.slots[0] + data.slots[1] + data.slots[2] + data.slots[3];
}

void SharedMutexWrite(GuardedData& data) {
  std::unique_lock<std::shared_mutex> hold(peerMutex);
  for (int64_t& slot : data.slots) ++slot;
}

}  // namespace kelu_bench
