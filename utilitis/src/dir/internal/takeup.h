// TakingUp: runs a step of a directory operation that holds cancellation off
// on its way (the closes of a walk, of a held name), then acts on a request
// made meanwhile, whether the step returned or threw, once the step's own
// objects are gone: a loop over the operation ends, also one whose every
// round fails. A failure of the step is thrown on only where no request
// acts.
//
//   uint16_t mode = 0;
//   TakingUp([&] { mode = LookedMode(path); });
#ifndef KELU_DIR_INTERNAL_TAKEUP_H_
#define KELU_DIR_INTERNAL_TAKEUP_H_

#include <cxxabi.h>

#include <exception>

#include "platform/nocancel.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

template <class Step>
KL_CATCHES_FORCED_UNWIND void TakingUp(const Step& step) {
  std::exception_ptr failure;
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  TakeUpCancellation();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_TAKEUP_H_
