// The text-conversion component across fork. Its one-time set-ups (the
// process-wide values and prototypes, a back end's loading and its library
// state) and the back ends' opening and closing of converters, inside which
// the C library and ICU hold process-wide locks of their own, run inside the
// fence, which any number of threads share and a thread may enter again. A
// fork waits until no other thread is inside and keeps new ones out until it
// is made, so a forked child finds every set-up whole or not begun and none
// of those locks held by a thread it does not have.
//
// Rule that keeps the wait finite: a thread inside never waits for what the
// forking thread may hold. The fence is entered after the process lock
// (GetProcessEnvLock) and before a back end's library lock, and nothing
// inside takes the process lock unless its thread holds it already.
//
//   { CForkFenceGuard fence; ...iconv_open... }
#ifndef KELU_TEXTCONV_INTERNAL_FORKFENCE_H_
#define KELU_TEXTCONV_INTERNAL_FORKFENCE_H_

namespace Kelu {
namespace textconv {

// Holds the calling thread inside the fence for a scope.
class CForkFenceGuard {
 public:
  CForkFenceGuard();
  ~CForkFenceGuard();

  CForkFenceGuard(const CForkFenceGuard&) = delete;
  CForkFenceGuard& operator=(const CForkFenceGuard&) = delete;
};

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_FORKFENCE_H_
