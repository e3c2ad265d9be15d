// CMessageQueue: a bounded first-in first-out queue between threads. Push
// blocks while the queue holds its capacity, Pop while it is empty; the work
// done under the queue's lock is one fill of a slot, one exchange or one test.
//
// The items live in a ring of slots that grows (up to the capacity) as it
// fills and is never shrunk. Pop exchanges the oldest slot with the caller's
// item and Push fills a slot in place, so storage an item owns (a string's
// buffer) goes round between the slots and the consumer and, once the slots
// have warmed up, a queued item costs no allocation.
//
// A push's wait for a free slot (the light semaphore's) is no cancellation
// point: a log's writer waits for its logging thread, cancelled or not.
//
// Thread-safety: any number of threads may push and pop at once.
#ifndef KELU_LOG_INTERNAL_MSGQUEUE_H_
#define KELU_LOG_INTERNAL_MSGQUEUE_H_

#include <stdint.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "string/throws.h"
#include "sync/fastlock.h"
#include "sync/sem.h"

namespace Kelu {

// The queue lock policy of the logging thread: a light lock taken with a spin
// count (retried that many times on multi-processor machines before blocking).
// The queue waits for a free slot with the same count.
struct FASTPDU_SPIN_PCLOCK {
  CFastLock lock;
  int32_t spinCount = 0;

  void Lock() KL_THROWS(syncExp) { lock.Lock(spinCount); }
  void Unlock() KL_THROWS(syncExp) { lock.Unlock(); }
};

template <class T, class LockPolicy>
class CMessageQueue {
 public:
  // An empty queue of capacity items. Requires: capacity >= 1. Throws semExp.
  explicit CMessageQueue(int32_t capacity) KL_THROWS(semExp)
      : capacity_(capacity), freeSlots_(capacity), itemSem_(0, static_cast<uint32_t>(capacity)) {}
  virtual ~CMessageQueue() {}

  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  // Appends an item made by fill(T& slot), which sets every field of the slot
  // (it holds a used item); waits while the queue is full, spinning first as
  // the lock does, since a slot is usually free again within one item's work.
  // Returns the number of items queued right after. Throws syncExp (semExp)
  // and what fill throws (the queue is then unchanged).
  template <class Fill>
  size_t Push(const Fill& fill) {
    if (policy_.spinCount > 0) {
      freeSlots_.P(policy_.spinCount);
    } else {
      freeSlots_.P();
    }
    size_t count;
    try {
      Guard guard(policy_);
      if (count_ == slots_.size()) __Grow();
      fill(slots_[(head_ + count_) % slots_.size()]);
      count = ++count_;
    } catch (...) {
      freeSlots_.V();
      throw;
    }
    itemSem_.V(1);
    return count;
  }

  // Exchanges the oldest item with out, waiting while the queue is empty;
  // returns the number of items left. Throws syncExp (semExp).
  size_t Pop(T& out) KL_THROWS(syncExp) {
    int32_t spins = FASTSEM_CAN_SPIN.load(std::memory_order_relaxed) != 0 ? policy_.spinCount : 0;
    while (!itemSem_.TryP()) {
      if (--spins < 0) {
        itemSem_.P();
        break;
      }
    }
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
    return count_ == 0;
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

  // Makes room for one more item: the ring doubles, up to the capacity, its
  // items moved to the front in order.
  void __Grow() {
    std::rotate(slots_.begin(), slots_.begin() + head_, slots_.end());
    head_ = 0;
    const size_t limit = static_cast<size_t>(capacity_);
    slots_.resize(std::min(limit, std::max<size_t>(16, slots_.size() * 2)));
  }

  size_t __TakeFront(T& out) KL_THROWS(syncExp) {
    size_t count;
    {
      Guard guard(policy_);
      using std::swap;
      swap(out, slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      count = --count_;
    }
    freeSlots_.V();
    return count;
  }

  // The ring: count_ items from index head_ on, wrapping around.
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  int32_t capacity_;
  // -capacity at the start: one unit per free slot.
  CFastSem freeSlots_;
  // One unit per queued item.
  CSem itemSem_;
  LockPolicy policy_;
};

}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_MSGQUEUE_H_
