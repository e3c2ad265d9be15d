#include "sync/internal/robustlist.h"

#include <errno.h>
#include <stdint.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// The system's own bound on the entries it walks at a thread's end.
const int kMostEntries = 2048;

// An entry of the list, as the system reads it: the next entry's address,
// its lowest bit a mark of the kind of mutex. The list is a ring through its
// head.
struct Entry {
  const Entry* next;
};

const Entry* Unmarked(const Entry* entry) {
  return reinterpret_cast<const Entry*>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{1});
}

}  // namespace

int RobustListReaches(const void* begin, size_t size) KL_NOTHROW {
  void* head = nullptr;
  if (PosixGetRobustList(&head) != 0) return -errno;
  if (head == nullptr) return 0;
  const uintptr_t from = reinterpret_cast<uintptr_t>(begin);
  // The entries are the holder's own, changed only by its own locks and
  // unlocks: none runs meanwhile.
  const Entry* ring = static_cast<const Entry*>(head);
  const Entry* entry = Unmarked(ring->next);
  for (int n = 0; entry != nullptr && entry != ring && n < kMostEntries; ++n) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(entry);
    if (at >= from && at - from < size) return 1;
    entry = Unmarked(entry->next);
  }
  return 0;
}

}  // namespace sync_internal
}  // namespace Kelu
