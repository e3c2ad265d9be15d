// Test helper: sets one of the light locks' spin switches (FASTLOCK_CAN_SPIN,
// FASTSEM_CAN_SPIN) for the life of a scope and restores it afterwards.
//
//   ScopedSpin noSpinning(Kelu::FASTLOCK_CAN_SPIN, 0);
#ifndef KELU_TESTS_COMMON_SPIN_H_
#define KELU_TESTS_COMMON_SPIN_H_

#include <stdint.h>

#include <atomic>

namespace kelu_test {

class ScopedSpin {
 public:
  ScopedSpin(std::atomic<int64_t>& spinSwitch, int64_t value)
      : switch_(spinSwitch), saved_(spinSwitch.exchange(value)) {}
  ~ScopedSpin() { switch_.store(saved_); }

  ScopedSpin(const ScopedSpin&) = delete;
  ScopedSpin& operator=(const ScopedSpin&) = delete;

 private:
  std::atomic<int64_t>& switch_;
  int64_t saved_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SPIN_H_
