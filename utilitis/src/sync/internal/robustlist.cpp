#include "sync/internal/robustlist.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// The system's own bound on the entries it walks at a thread's end; a longer
// list is not walked at all.
const int kMostEntries = 2048;

// An entry of the list, as the system reads it: the next entry's address,
// its lowest bit the mark of a mutex with priority inheritance. The list is
// a ring through its head.
robust_list* Unmarked(robust_list* entry) {
  return reinterpret_cast<robust_list*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{1});
}
bool Marked(const robust_list* entry) { return (reinterpret_cast<uintptr_t>(entry) & 1) != 0; }

// Whether an address lies in the size bytes from begin.
struct Range {
  uintptr_t from;
  size_t size;
  bool Holds(const void* at) const {
    const uintptr_t address = reinterpret_cast<uintptr_t>(at);
    return address >= from && address - from < size;
  }
};

#if defined(__GLIBC__) && __PTHREAD_MUTEX_HAVE_PREV
// The C library keeps each mutex's list entry beside a backward link (the
// word before the entry; the head has one before it too), and links a robust
// mutex it locks at the list's front, its backward link the head's address.
void*& BackwardLink(robust_list* entry) { return reinterpret_cast<void**>(entry)[-1]; }

robust_list_head* HeadThroughAMutex() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return nullptr;
  const bool robust = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
  pthread_mutex_t probe;
  const bool made = robust && pthread_mutex_init(&probe, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!made) return nullptr;
  robust_list_head* head = nullptr;
  if (pthread_mutex_trylock(&probe) == 0) {
    robust_list* const entry = reinterpret_cast<robust_list*>(&probe.__data.__list.__next);
    robust_list_head* const front = static_cast<robust_list_head*>(BackwardLink(entry));
    // Taken as the head only where it leads to the probe.
    if (front != nullptr && Unmarked(front->list.next) == entry) head = front;
    pthread_mutex_unlock(&probe);
  }
  pthread_mutex_destroy(&probe);
  return head;
}
#else
robust_list_head* HeadThroughAMutex() { return nullptr; }
#endif

// The calling thread's list head, or null with *err set.
robust_list_head* ThreadListHead(int* err) {
  void* head = nullptr;
  // Null also where the system was never told of a list (a sandbox refused
  // set_robust_list): the C library keeps one all the same.
  *err = PosixGetRobustList(&head) == 0 ? ENOENT : errno;
  if (head != nullptr) return static_cast<robust_list_head*>(head);
  return HeadThroughAMutex();
}

int Reaches(robust_list_head* head, const Range& range) {
  if (range.Holds(Unmarked(head->list_op_pending))) return 1;
  robust_list* entry = Unmarked(head->list.next);
  for (int n = 0; entry != &head->list; ++n) {
    if (entry == nullptr) return 0;
    if (n == kMostEntries) return -ELOOP;
    if (range.Holds(entry)) return 1;
    entry = Unmarked(entry->next);
  }
  return 0;
}

// Takes entry, which follows before, off the list, and hands its mutex on as
// the system does at its holder's end. The entry is the operation under way
// meanwhile, as in the C library's unlock, so that the system still hands
// the mutex on should the thread be killed before it is done.
void TakeOffAndHandOn(robust_list_head* head, robust_list* before, robust_list* entry,
                      uint32_t self) {
  __atomic_store_n(&head->list_op_pending, entry, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  robust_list* const after = entry->next;
#if defined(__GLIBC__) && __PTHREAD_MUTEX_HAVE_PREV
  BackwardLink(Unmarked(after)) = before;
  BackwardLink(entry) = nullptr;
#endif
  __atomic_store_n(&before->next, after, __ATOMIC_RELAXED);
  entry->next = nullptr;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  uint32_t* const word =
      reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(entry) + head->futex_offset);
  uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  while ((seen & FUTEX_TID_MASK) == self) {
    const uint32_t died = (seen & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (__atomic_compare_exchange_n(word, &seen, died, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
      if ((seen & FUTEX_WAITERS) != 0) PosixFutexWakeOne(word);
      break;
    }
  }
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(&head->list_op_pending, static_cast<robust_list*>(nullptr), __ATOMIC_RELAXED);
}

}  // namespace

int RobustListReaches(const void* begin, size_t size) KL_NOTHROW {
  int err = 0;
  robust_list_head* const head = ThreadListHead(&err);
  if (head == nullptr) return -err;
  // The entries are the thread's own, changed only by its own locks and
  // unlocks: none runs meanwhile.
  return Reaches(head, Range{reinterpret_cast<uintptr_t>(begin), size});
}

int HandOnRobustMutexesIn(const void* begin, size_t size) KL_NOTHROW {
  int err = 0;
  robust_list_head* const head = ThreadListHead(&err);
  if (head == nullptr) return -err;
  const Range range{reinterpret_cast<uintptr_t>(begin), size};
  if (range.Holds(Unmarked(head->list_op_pending))) return 1;
  const uint32_t self = static_cast<uint32_t>(PosixGetTid());
  robust_list* before = &head->list;
  for (int n = 0; n < kMostEntries; ++n) {
    robust_list* const link = before->next;
    robust_list* const entry = Unmarked(link);
    if (entry == &head->list || entry == nullptr) break;
    if (range.Holds(entry) && !Marked(link)) {
      TakeOffAndHandOn(head, before, entry, self);
    } else {
      before = entry;
    }
  }
  return Reaches(head, range);
}

}  // namespace sync_internal
}  // namespace Kelu
