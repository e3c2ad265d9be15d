// CProcessObject: a process-wide object of the text-conversion component,
// made on first use under the process-wide lock (tested before and after
// taking it), read without a lock afterwards and deleted at process exit.
// Declare it as a function-local static so that its release is registered at
// that first use:
//
//   static CProcessObject<EncInfoMap> owner;
//   return owner.Get([] { ... return new EncInfoMap ...; });
#ifndef KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
#define KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_

#include <atomic>

#include "platform/procinit.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace textconv {

template <class T>
class CProcessObject {
 public:
  constexpr CProcessObject() : object_(nullptr) {}
  // At exit: the pointer is cleared first, then the object destroyed.
  ~CProcessObject() { delete object_.exchange(nullptr); }

  CProcessObject(const CProcessObject&) = delete;
  CProcessObject& operator=(const CProcessObject&) = delete;

  // The object, or null before it is made.
  T* Peek() const { return object_.load(std::memory_order_acquire); }

  // The object; the first call makes it with make() (which returns a new T)
  // under GetProcessEnvLock. An exception of make() passes on and leaves the
  // object unmade, so the next call tries again.
  template <class Make>
  T* Get(Make make) {
    T* object = Peek();
    if (object != nullptr) return object;
    CFastLockGuard guard(GetProcessEnvLock());
    object = object_.load(std::memory_order_relaxed);
    if (object == nullptr) {
      object = make();
      object_.store(object, std::memory_order_release);
    }
    return object;
  }

 private:
  std::atomic<T*> object_;
};

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_PROCESSOBJECT_H_
