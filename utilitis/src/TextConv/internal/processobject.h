// CProcessObject: a process-wide object of the text-conversion component,
// made on first use under the process-wide lock (tested before and after
// taking it), read without a lock afterwards and deleted at process exit.
// Declare it as a function-local static so that its release is registered at
// that first use:
//
//   static CProcessObject<EncInfoMap> owner;
//   return owner.Get([] { ... return new EncInfoMap ...; });
//
// CLastingObject: the same, never deleted, for what the end of a thread
// reads: a thread's exit path (its thread-local destructors) may run while
// exit() in another thread destroys static objects.
#ifndef KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
#define KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_

#include <atomic>

#include "platform/procinit.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace textconv {

// Computes a process-wide value once under GetProcessEnvLock: value holds
// unknown until compute() has run on some thread; later calls read it without
// the lock. An exception of compute() passes on and leaves the value unknown.
template <class T, class Compute>
T ComputeOnce(std::atomic<T>& value, T unknown, Compute compute) {
  T v = value.load(std::memory_order_acquire);
  if (v != unknown) return v;
  CFastLockGuard guard(GetProcessEnvLock());
  v = value.load(std::memory_order_relaxed);
  if (v == unknown) {
    v = compute();
    value.store(v, std::memory_order_release);
  }
  return v;
}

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

 protected:
  std::atomic<T*> object_;
};

template <class T>
class CProcessObject : public CLastingObject<T> {
 public:
  constexpr CProcessObject() {}
  // At exit: the pointer is cleared first, then the object destroyed.
  ~CProcessObject() { delete this->object_.exchange(nullptr); }
};

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
