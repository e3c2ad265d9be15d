// CMessageQueue: a bounded first-in first-out queue between threads. Push
// blocks while the queue holds its capacity, Pop while it is empty; the work
// done under the queue's lock is one append, one removal or one test.
// Thread-safety: any number of threads may push and pop at once.
#ifndef KELU_LOG_INTERNAL_MSGQUEUE_H_
#define KELU_LOG_INTERNAL_MSGQUEUE_H_

#include <stdint.h>

#include <deque>
#include <utility>

#include "string/throws.h"
#include "sync/fastlock.h"
#include "sync/sem.h"

namespace Kelu {

// The queue lock policy of the logging thread: a light lock taken with a spin
// count (retried that many times on multi-processor machines before blocking).
struct FASTPDU_SPIN_PCLOCK {
  CFastLock lock;
  int32_t spinCount = 0;

  void Lock() KL_THROWS(syncExp) { lock.Lock(spinCount); }
  void Unlock() KL_THROWS(syncExp) { lock.Unlock(); }
};

template <class T, class LockPolicy, class Container = std::deque<T>>
class CMessageQueue {
 public:
  // An empty queue of capacity records. Requires: capacity >= 1.
  explicit CMessageQueue(int32_t capacity) KL_THROWS(semExp)
      : capacity_(capacity), freeSlots_(capacity), itemSem_(0, static_cast<uint32_t>(capacity)) {}
  virtual ~CMessageQueue() {}

  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  // Appends item, waiting while the queue is full; returns the number of
  // items queued right after. Throws syncExp (semExp).
  size_t Push(T item) KL_THROWS(syncExp) {
    freeSlots_.P();
    size_t count;
    {
      Guard guard(policy_);
      items_.push_back(std::move(item));
      count = items_.size();
    }
    itemSem_.V(1);
    return count;
  }

  // Moves the oldest item into out, waiting while the queue is empty; returns
  // the number of items left. Throws syncExp (semExp).
  size_t Pop(T& out) KL_THROWS(syncExp) {
    itemSem_.P();
    return __TakeFront(out);
  }

  // As Pop, but false at once when the queue is empty. Throws syncExp.
  bool TryPop(T& out) KL_THROWS(syncExp) {
    if (!itemSem_.TryP()) return false;
    __TakeFront(out);
    return true;
  }

  bool IsEmpty() KL_THROWS(syncExp) {
    Guard guard(policy_);
    return items_.empty();
  }

  int32_t GetCapacity() const KL_NOTHROW { return capacity_; }
  LockPolicy& GetLockPolicy() KL_NOTHROW { return policy_; }

 private:
  class Guard {
   public:
    explicit Guard(LockPolicy& policy) KL_THROWS(syncExp) : policy_(policy) { policy_.Lock(); }
    ~Guard() KL_THROWS(syncExp) { policy_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    LockPolicy& policy_;
  };

  size_t __TakeFront(T& out) KL_THROWS(syncExp) {
    size_t count;
    {
      Guard guard(policy_);
      out = std::move(items_.front());
      items_.pop_front();
      count = items_.size();
    }
    freeSlots_.V();
    return count;
  }

  Container items_;
  int32_t capacity_;
  // -capacity at the start: one unit per free slot.
  CFastSem freeSlots_;
  // One unit per queued item.
  CSem itemSem_;
  LockPolicy policy_;
};

}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_MSGQUEUE_H_
