// CLastingObject: a process-wide object of the text-conversion component,
// made on first use under the process-wide lock (tested before and after
// taking it), read without a lock afterwards and never deleted: any thread may
// still convert (and so read the object) while exit() in another runs the
// static destructors, and a thread's exit path may run after them. The object
// stays reachable through its owner, so leak checkers do not count it.
//
//   static CLastingObject<EncInfoMap> owner;
//   return owner.Get([] { ... return new EncInfoMap ...; });
#ifndef KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
#define KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_

#include <atomic>

#include "platform/forkfence.h"
#include "platform/procinit.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace textconv {

// ComputeOnce's first time, apart: it holds cancellation off once per value
// (a request made then acts at the caller's next take-up or cancellation
// point).
template <class T, class Compute>
__attribute__((noinline)) T ComputeOnceFirst(std::atomic<T>& value, T unknown, Compute compute) {
  CFastLockGuard guard(GetProcessEnvLock());
  CForkFenceGuard fence;  // a child sees the value made or not begun
  T v = value.load(std::memory_order_relaxed);
  if (v == unknown) {
    v = compute();
    value.store(v, std::memory_order_release);
  }
  return v;
}

// Computes a process-wide value once under GetProcessEnvLock: value holds
// unknown until compute() has run on some thread; later calls read it without
// the lock. An exception of compute() passes on and leaves the value unknown.
template <class T, class Compute>
T ComputeOnce(std::atomic<T>& value, T unknown, Compute compute) {
  const T v = value.load(std::memory_order_acquire);
  if (v != unknown) return v;
  return ComputeOnceFirst(value, unknown, compute);
}

// The owner has no destructor, so a static one registers nothing at exit.
template <class T>
class CLastingObject {
 public:
  constexpr CLastingObject() : object_(nullptr) {}

  CLastingObject(const CLastingObject&) = delete;
  CLastingObject& operator=(const CLastingObject&) = delete;

  // The object; the first call makes it with make() (which returns a new T)
  // under GetProcessEnvLock. An exception of make() passes on and leaves the
  // object unmade, so the next call tries again.
  template <class Make>
  T* Get(Make make) {
    return ComputeOnce<T*>(object_, nullptr, make);
  }
  // The object, or null while it is unmade.
  T* Peek() const { return object_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> object_;
};

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
