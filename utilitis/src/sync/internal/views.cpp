#include "sync/internal/views.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "sync/internal/robustlist.h"
#include "sync/posix_named.h"
#include "sync/shmem.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// A view on the record: its thread's kernel id, and the forks down the line
// of the process that kept it (a child's threads are others).
struct KeptView {
  void* address;
  size_t size;
  pid_t holder;
  uint64_t forks;
  KeptView* next;
};

// Its holders never wait for anything.
// fork rule: kept views
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
KeptView* g_kept = nullptr;
// How many are on the record: read without the lock, so that a look at an
// empty record costs a load.
std::atomic<size_t> g_count(0);
// The key whose destructor lets go of a thread's views as it ends; made
// under the lock at the first view kept for its own thread.
pthread_key_t g_endKey;
bool g_endKeyMade = false;

bool TakeForFork() { return pthread_mutex_trylock(&g_lock) == 0; }
void AwaitHolder() { AwaitMutexHolder(&g_lock); }
void Hold() { pthread_mutex_lock(PassForkGate(&g_lock)); }
void LetGo() { pthread_mutex_unlock(&g_lock); }
const CForkRule keptRule("kept views", ForkRule::kWaitForHolder, fork_rank::kKeptViews,
                         {TakeForFork, AwaitHolder, LetGo, LetGo}, {Hold, LetGo});

class CRecordGuard {
 public:
  CRecordGuard() KL_NOTHROW { Hold(); }
  ~CRecordGuard() { LetGo(); }
  CRecordGuard(const CRecordGuard&) = delete;
  CRecordGuard& operator=(const CRecordGuard&) = delete;
};

// Whether thread holder of this process has ended: the system lets go of its
// id only once it has walked its list. A thread that cannot be asked after
// (a sandbox refuses tgkill) counts as running.
bool Ended(pid_t holder) { return PosixTgKill(holder, 0) != 0 && errno == ESRCH; }

// Whether nothing reaches the view any more; at its thread's end, that
// thread first hands on what its list still holds in the view.
bool Unreached(const KeptView& view, pid_t self, uint64_t forks, bool ending) {
  if (view.forks != forks) return true;  // a forebear's thread's: no list here has it
  if (view.holder != self) return Ended(view.holder);
  // The calling thread's (or that of an ended thread whose id it was given).
  return (ending ? HandOnRobustMutexesIn(view.address, view.size)
                 : RobustListReaches(view.address, view.size)) == 0;
}

void LookAtRecord(bool ending) {
  if (g_count.load(std::memory_order_acquire) == 0) return;
  const pid_t self = PosixGetTid();
  const uint64_t forks = ForksDownTheLine();
  KeptView* gone = nullptr;
  {
    CRecordGuard guard;
    for (KeptView** at = &g_kept; *at != nullptr;) {
      KeptView* const view = *at;
      if (!Unreached(*view, self, forks, ending)) {
        at = &view->next;
        continue;
      }
      *at = view->next;
      view->next = gone;
      gone = view;
      g_count.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  while (gone != nullptr) {
    KeptView* const view = gone;
    gone = view->next;
    PosixShmUnmap(view->address, view->size);
    free(view);
  }
}

// The thread's end, after the program's own per-thread destructors: nothing
// of the thread locks or unlocks a robust mutex in its views any more.
void ThreadEnds(void*) { LookAtRecord(true); }

// Puts the view on the record; for the calling thread's own list, has its
// end let go of it. Without room for the record the view stays mapped.
void Keep(void* address, size_t size, pid_t holder, bool own) {
  KeptView* const view = static_cast<KeptView*>(malloc(sizeof(KeptView)));
  if (view == nullptr) return;
  CRecordGuard guard;
  *view = KeptView{address, size, holder, ForksDownTheLine(), g_kept};
  g_kept = view;
  g_count.fetch_add(1, std::memory_order_release);
  if (!own) return;
  if (!g_endKeyMade) g_endKeyMade = pthread_key_create(&g_endKey, ThreadEnds) == 0;
  if (g_endKeyMade && pthread_getspecific(g_endKey) == nullptr) {
    pthread_setspecific(g_endKey, &g_endKey);
  }
}

}  // namespace

// What the record reaches inside a CShMem: the thread its view is kept for.
struct ViewAccess {
  static void KeepFor(CShMem& shm, pid_t holder) KL_NOTHROW { shm._viewHolder = holder; }
};

void KeepViewForThread(CShMem& shm, pid_t holder) KL_NOTHROW { ViewAccess::KeepFor(shm, holder); }

int LetGoOfView(void* address, size_t size, pid_t holder) KL_NOTHROW {
  int err = 0;
  if (holder != 0 && holder != PosixGetTid()) {
    Keep(address, size, holder, false);
  } else if (RobustListReaches(address, size) != 0) {
    Keep(address, size, PosixGetTid(), true);
  } else if (PosixShmUnmap(address, size) != 0) {
    err = errno;
  }
  LetGoOfUnreachedViews();
  errno = err;
  return err;
}

void LetGoOfUnreachedViews() KL_NOTHROW { LookAtRecord(false); }

}  // namespace sync_internal
}  // namespace Kelu
