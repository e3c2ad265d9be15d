// Where the break of a move's lease is signalled: nowhere. The system
// signals a lease's break to the owner of the leased file's descriptor, or
// where it has none, to the process that took the lease; each lease of a
// move is owned by a process group that has no member, so that its break
// signals no one, and the move learns of it by asking (F_GETLEASE). The
// group is named by the id of a live thread that is not its process's
// first: a process group takes its id from the process that made it, so
// none has such an id, and none can take one later; the owner holds the
// thread's id itself, not its number, so a thread that ends, or a number
// given again, changes nothing. On any other thread that thread is the
// caller; on a process's first thread it is the lease keeper, a thread of
// the library's own ("kelu-leases") that has every signal blocked (no
// signal sent to the process is ever delivered to it), waits for none, and
// ends by itself once no lease has wanted it for a second; the next one
// that does starts it again. A forked child starts its own (the fork
// rule "lease keeper" forgets its parent's).
// Thread-safety: any thread may call; the keeper's state is one word.
#ifndef KELU_DIR_INTERNAL_LEASEKEEPER_H_
#define KELU_DIR_INTERNAL_LEASEKEEPER_H_

#include "string/throws.h"

namespace Kelu {
namespace internal {

// The lease keeper's name, as ps and /proc/<pid>/task/<tid>/comm show it.
extern const char kLeaseKeeperName[];

// Directs the signal of a break of a lease on fd (taken afterwards) at a
// process group without members: 0, or the errno (no lease may be taken
// then); *noKeeper tells that the lease keeper could not be started (its
// errno: EAGAIN where no thread may be made now).
int DirectLeaseAtNoOne(int fd, bool* noKeeper) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_LEASEKEEPER_H_
