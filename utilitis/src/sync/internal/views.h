// The views of shared memory that a thread's list of robust mutexes still
// reaches when their CShMem goes (robustlist.h): each is kept mapped, on a
// record of the process, while the list may reach it, and unmapped once
// nothing does. The record is looked at by the making and the letting go of
// every view, on any thread (cheap while it is empty): a view the calling
// thread's list no longer reaches goes, and so does one of another thread
// that has ended (the system walks a thread's list before it lets go of the
// thread's id). A thread that keeps a view for its own list lets go of it
// as it ends: after the program's per-thread destructors, it hands on the
// robust mutexes it still holds there, as the system would a moment later,
// and unmaps the view (mutexes with priority inheritance aside: theirs wait
// for the thread's id to go). A forked child's list reaches none of its
// parent's views: the child lets go of them at its first look. So the views
// kept are at most those that hold a mutex held by a thread that still runs,
// or that ended since the record was last looked at.
// Thread-safety: any thread may call these; the record has its fork rule.
#ifndef KELU_SYNC_INTERNAL_VIEWS_H_
#define KELU_SYNC_INTERNAL_VIEWS_H_

#include <stddef.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {

class CShMem;

namespace sync_internal {

// Lets go of the view of size bytes at address: unmaps it now unless a robust
// list may reach it, then keeps it on the record. holder: the thread of this
// process whose list may reach it (its kernel id), or 0 for the calling
// thread, whose list is looked at now (a list that cannot be read counts as
// reaching it). Then looks at the record. 0, or the error number of a failed
// unmap (errno too).
int LetGoOfView(void* address, size_t size, pid_t holder) KL_NOTHROW;

// Unmaps the views on the record that nothing reaches any more.
void LetGoOfUnreachedViews() KL_NOTHROW;

// Has shm's view, when shm goes, kept for holder, another thread of this
// process, which holds a robust mutex in it.
void KeepViewForThread(CShMem& shm, pid_t holder) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_VIEWS_H_
