// Test helper: puts a double into one entry of a component's table of system
// calls for the life of a scope and restores the original afterwards.
//
//   ScopedSeam<int (*)(sem_t*)> fail(Kelu::GetSyncPosixCalls().sem_wait, FailingWait);
#ifndef KELU_TESTS_COMMON_SEAM_H_
#define KELU_TESTS_COMMON_SEAM_H_

namespace kelu_test {

template <typename Fn>
class ScopedSeam {
 public:
  ScopedSeam(Fn& entry, Fn replacement) : entry_(entry), original_(entry) { entry_ = replacement; }
  ~ScopedSeam() { entry_ = original_; }

  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  Fn& entry_;
  Fn original_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SEAM_H_
