// A thread that holds a section of the fork fence until released, so that a
// fork made meanwhile waits at the fence.
#ifndef KELU_TESTS_COMMON_FENCE_HOLDER_H_
#define KELU_TESTS_COMMON_FENCE_HOLDER_H_

#include <atomic>
#include <thread>

#include "common/sanitizer.h"
#include "platform/forkfence.h"

namespace kelu_test {

class FenceHolder {
 public:
  FenceHolder()
      : thread_([this] {
          Kelu::EnterForkFence();
          in_ = true;
          PollFor(10, [this] { return release_.load(); });
          Kelu::LeaveForkFence();
        }) {}
  ~FenceHolder() { Release(); }
  FenceHolder(const FenceHolder&) = delete;
  FenceHolder& operator=(const FenceHolder&) = delete;

  // Whether the section was entered within a bound.
  bool WaitIn() { return PollFor(10, [this] { return in_.load(); }); }
  // Leaves the section; returns once the thread has.
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> in_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_FENCE_HOLDER_H_
