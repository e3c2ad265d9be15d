// CSharedHandle: shared ownership of one heap object through a separately
// allocated 64-bit reference count. Copies share the object; the release that
// brings the count to 0 frees the count and deletes the object. An empty handle
// holds two null pointers. Converters, loggers, logs and compiled patterns are
// handed out this way.
//
// Thread-safety: copies of one handle may be made and released from different
// threads at once (the count changes atomically); one handle object is used by
// one thread at a time.
//
//   CSharedHandle<TTextConv> conv(new CTextLibIConv("UTF-8"));
//   CSharedHandle<TTextConv> copy = conv;   // count 2
#ifndef KELU_STRING_SHAREDHANDLE_H_
#define KELU_STRING_SHAREDHANDLE_H_

#include <atomic>
#include <cstdint>
#include <new>

#include "string/throws.h"

namespace Kelu {

template <class T>
class CSharedHandle {
 public:
  using counter_type = std::atomic<int64_t>;

  // An empty handle.
  constexpr CSharedHandle() KL_NOTHROW : object_(nullptr), count_(nullptr) {}
  // Owns object (made with new) with a count of 1; a null object gives an empty
  // handle. Throws std::bad_alloc when the count cannot be allocated, after
  // deleting object.
  explicit CSharedHandle(T* object) : object_(nullptr), count_(nullptr) { Reset(object); }
  CSharedHandle(const CSharedHandle& other) KL_NOTHROW : object_(other.object_),
                                                         count_(other.count_) {
    __AddRef();
  }
  CSharedHandle(CSharedHandle&& other) KL_NOTHROW : object_(other.object_), count_(other.count_) {
    other.object_ = nullptr;
    other.count_ = nullptr;
  }
  ~CSharedHandle() { Release(); }
  // A handle that borrows object: it holds no count and never deletes the
  // object, nor do its copies. Requires: object outlives every copy.
  static CSharedHandle Borrow(T* object) KL_NOTHROW {
    CSharedHandle handle;
    handle.object_ = object;
    return handle;
  }

  // Shares other's object; nothing happens when both hold the same object.
  CSharedHandle& operator=(const CSharedHandle& other) KL_NOTHROW {
    if (object_ != other.object_ || count_ != other.count_) {
      other.__AddRef();
      Release();
      object_ = other.object_;
      count_ = other.count_;
    }
    return *this;
  }
  CSharedHandle& operator=(CSharedHandle&& other) KL_NOTHROW {
    if (this != &other) {
      Release();
      object_ = other.object_;
      count_ = other.count_;
      other.object_ = nullptr;
      other.count_ = nullptr;
    }
    return *this;
  }

  // Drops this handle's reference (the last one deletes the object) and
  // leaves the handle empty. An object whose destructor throws ends the
  // process (unexpected exception).
  void Release() KL_NOTHROW {
    __DropRef();
    object_ = nullptr;
    count_ = nullptr;
  }
  // Release(), then owns object as the constructor does. Throws std::bad_alloc.
  void Reset(T* object) {
    Release();
    if (object == nullptr) return;
    counter_type* count = new (std::nothrow) counter_type(1);
    if (count == nullptr) {
      delete object;
      throw std::bad_alloc();
    }
    object_ = object;
    count_ = count;
  }

  T* Get() const KL_NOTHROW { return object_; }
  T* operator->() const KL_NOTHROW { return object_; }
  T& operator*() const KL_NOTHROW { return *object_; }
  bool IsEmpty() const KL_NOTHROW { return object_ == nullptr; }
  explicit operator bool() const KL_NOTHROW { return object_ != nullptr; }
  // The current count; 0 for an empty handle.
  int64_t GetRefCount() const KL_NOTHROW {
    return count_ == nullptr ? 0 : count_->load(std::memory_order_acquire);
  }

  // For owners that account references without holding copies of the handle
  // (the run-time loaded back ends of text conversion): adds one reference.
  void __AddRef() const KL_NOTHROW {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one reference. The last one frees the count, deletes the object and
  // empties this handle; true then. Otherwise the handle keeps its pointers.
  bool __DropRef() KL_NOTHROW {
    if (count_ == nullptr || count_->fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    counter_type* count = count_;
    T* object = object_;
    object_ = nullptr;
    count_ = nullptr;
    __Free(count, object);
    return true;
  }

 private:
  // Out of line, so that the compiler does not mistake the other handles'
  // later uses of a count for uses of this freed one.
  [[gnu::noinline]] static void __Free(counter_type* count, T* object) KL_NOTHROW {
    delete count;
    delete object;
  }

  T* object_;
  counter_type* count_;
};

template <class T>
inline bool operator==(const CSharedHandle<T>& a, const CSharedHandle<T>& b) KL_NOTHROW {
  return a.Get() == b.Get();
}
template <class T>
inline bool operator!=(const CSharedHandle<T>& a, const CSharedHandle<T>& b) KL_NOTHROW {
  return a.Get() != b.Get();
}

}  // namespace Kelu

#endif  // KELU_STRING_SHAREDHANDLE_H_
