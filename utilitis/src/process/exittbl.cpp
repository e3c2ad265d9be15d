#include "process/exittbl.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <new>

#include "platform/errhnd.h"
#include "process/posix_process.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// The creation lock gets its wait semaphore at start-up, after the unit's
// start-up objects; should that fail, the lock makes one when first contended.
struct CreationLockInit {
  CreationLockInit() {
    try {
      GetExitTblCreationLock().GetWaitSem();
    } catch (const syncExp&) {
    }
  }
} creationLockInit;

const ErrPhrase kHandlerPhrases[] = {
    {EINVAL, "unsupport signal number"},
};

// Statuses reaped by the SIGCHLD handler wait in slots until a table member
// folds them into the entries. A slot holds 0 (free), kReservedSlot (a handler
// is reaping into it) or the process id in the high and the status in the low
// 32 bits. Only a handler moves a slot from free to reserved to filled; only
// the holder of the table lock takes a filled slot and frees it. The slots
// come in blocks chained from a static first one; blocks are added under the
// table lock and never freed, so a handler may walk the chain at any time.
const size_t kBlockSlots = 64;
const uint64_t kReservedSlot = ~uint64_t(0);
struct PARK_BLOCK {
  std::atomic<uint64_t> slots[kBlockSlots];
  std::atomic<PARK_BLOCK*> next;
};
PARK_BLOCK g_firstBlock;
static_assert(ATOMIC_LLONG_LOCK_FREE == 2, "the SIGCHLD handler needs lock-free 64-bit atomics");
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the SIGCHLD handler needs lock-free pointers");
// Slots filled and not yet folded (a hint: zero lets a fold skip the scan).
std::atomic<size_t> g_parked(0);
// Handlers running now, on any thread.
std::atomic<int> g_handlersRunning(0);
// CReapHold objects alive, on any thread.
std::atomic<int> g_reapHolds(0);
// Set by a handler that left ended children unreaped (no free slot, or a
// hold taken); the next fold reaps them.
std::atomic<bool> g_reapPending(false);

uint64_t Pack(pid_t pid, int32_t status) {
  return uint64_t(uint32_t(pid)) << 32 | uint32_t(status);
}

std::atomic<uint64_t>* ReserveSlot() {
  for (PARK_BLOCK* block = &g_firstBlock; block != nullptr; block = block->next.load()) {
    for (std::atomic<uint64_t>& slot : block->slots) {
      uint64_t expected = 0;
      if (slot.load(std::memory_order_relaxed) == 0 &&
          slot.compare_exchange_strong(expected, kReservedSlot)) {
        return &slot;
      }
    }
  }
  return nullptr;
}

// Reaps one ended child of the process without waiting: its id, or 0 or less
// when none is left. Called from the handler, so not through the seam table.
pid_t ReapOne(int* waitStatus) { return ::waitpid(-1, waitStatus, WNOHANG); }

// Whether the handler must leave the reaping to a holder. The flag is set
// before the holds are read again, so that a holder letting go in between
// finds it.
bool ReapingHeld() {
  if (g_reapHolds.load() == 0) return false;
  g_reapPending.store(true);
  return g_reapHolds.load() != 0;
}

}  // namespace

void ChildTerminateHandler(int) KL_NOTHROW {
  const int savedErrno = errno;
  g_handlersRunning.fetch_add(1);
  if (!ReapingHeld()) {
    for (;;) {
      // A slot first: a child is reaped only when its status has a place to go.
      std::atomic<uint64_t>* slot = ReserveSlot();
      if (slot == nullptr) {
        g_reapPending.store(true);
        break;
      }
      int waitStatus = 0;
      const pid_t pid = ReapOne(&waitStatus);
      if (pid <= 0) {
        slot->store(0);
        break;
      }
      slot->store(Pack(pid, CExitTbl::RecordedStatus(waitStatus)));
      g_parked.fetch_add(1);
    }
  }
  g_handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

int32_t CExitTbl::RecordedStatus(int waitStatus) KL_NOTHROW {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : (waitStatus & 0xFF);
}

CExitTbl::CExitTbl() KL_THROWS(procExp) : lastSerial_(0), openWindows_(0) {
  lock_.GetWaitSem();
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sys.pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ChildTerminateHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDSTOP;
  if (sys.sigaction(SIGCHLD, &action, nullptr) != 0) {
    const int err = errno;
    ThrowError<procExp>(CErrMsg("CExitTbl::CExitTbl", "failed setup the child terminate handler"),
                        err, kHandlerPhrases, 34);
  }
}

void CExitTbl::__Fold() {
  if (g_parked.load() != 0) {
    for (PARK_BLOCK* block = &g_firstBlock; block != nullptr; block = block->next.load()) {
      for (std::atomic<uint64_t>& slot : block->slots) {
        const uint64_t parked = slot.load();
        if (parked == 0 || parked == kReservedSlot) continue;
        slot.store(0);
        g_parked.fetch_sub(1);
        __Store(static_cast<int>(parked >> 32), static_cast<int32_t>(uint32_t(parked)));
      }
    }
  }
  // While a hold is taken the children stay for its holder, who reaps them
  // when letting go.
  if (g_reapHolds.load() == 0 && g_reapPending.exchange(false)) {
    int waitStatus = 0;
    pid_t pid;
    while ((pid = ReapOne(&waitStatus)) > 0) __Store(pid, RecordedStatus(waitStatus));
  }
}

void CExitTbl::__Store(int pid, int32_t status) {
  const auto it = entries_.find(pid);
  if (it != entries_.end() && it->second.status == -1) {
    it->second.status = status;
  } else if (openWindows_ > 0) {
    unclaimed_[pid] = status;
  }
}

void CExitTbl::__Purge() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.handleCount <= 0 && it->second.status != -1 ? entries_.erase(it) : ++it;
  }
}

CExitTbl::ENTRY* CExitTbl::__Entry(int pid, uint64_t serial) {
  if (serial == 0) return nullptr;
  const auto current = entries_.find(pid);
  if (current != entries_.end() && current->second.serial == serial) return &current->second;
  const auto former = former_.find(serial);
  return former != former_.end() ? &former->second : nullptr;
}

void CExitTbl::__Retire(int pid) {
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return;
  if (it->second.handleCount > 0) former_.insert({it->second.serial, it->second});
  entries_.erase(it);
}

void CExitTbl::__Reserve(size_t statuses) {
  size_t room = kBlockSlots;
  PARK_BLOCK* last = &g_firstBlock;
  while (PARK_BLOCK* next = last->next.load()) {
    last = next;
    room += kBlockSlots;
  }
  try {
    for (; room < statuses; room += kBlockSlots) {
      PARK_BLOCK* block = new PARK_BLOCK();
      last->next.store(block);
      last = block;
    }
  } catch (const std::bad_alloc&) {
    // The handler leaves what it cannot park to the next fold.
  }
}

void CExitTbl::PrepareFork() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  __Purge();
  ++openWindows_;
  // Room for every child that may end before the next fold, with a block to
  // spare for children started elsewhere in the process.
  __Reserve(entries_.size() + unclaimed_.size() + static_cast<size_t>(openWindows_) + kBlockSlots);
}

uint64_t CExitTbl::RegisterChild(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  // A handler that reaped an earlier child of this id must have parked its
  // status before the id is registered again.
  AwaitHandlers();
  __Fold();
  if (openWindows_ > 0) --openWindows_;
  uint64_t serial = 0;
  if (pid > 0) {
    __Retire(pid);
    serial = ++lastSerial_;
    ENTRY& entry = entries_.insert({pid, ENTRY{1, -1, serial}}).first->second;
    const auto early = unclaimed_.find(pid);
    if (early != unclaimed_.end()) {
      entry.status = early->second;
      unclaimed_.erase(early);
    }
  }
  if (openWindows_ == 0) unclaimed_.clear();
  return serial;
}

void CExitTbl::Purge() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  __Purge();
}

uint64_t CExitTbl::AddHandle(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  const auto it = entries_.find(pid);
  if (it == entries_.end() || it->second.status != -1) return 0;
  ++it->second.handleCount;
  return it->second.serial;
}

void CExitTbl::ReleaseHandle(int pid, uint64_t serial) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  ENTRY* entry = __Entry(pid, serial);
  if (entry == nullptr || --entry->handleCount > 0) return;
  const auto current = entries_.find(pid);
  if (current != entries_.end() && current->second.serial == serial) {
    if (entry->status != -1) entries_.erase(current);
  } else {
    former_.erase(serial);
  }
}

void CExitTbl::RecordWaitStatus(int pid, int waitStatus) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  __Store(pid, RecordedStatus(waitStatus));
}

bool CExitTbl::Find(int pid, ENTRY* entry) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return false;
  *entry = it->second;
  return true;
}

bool CExitTbl::Find(int pid, uint64_t serial, ENTRY* entry) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  const ENTRY* found = __Entry(pid, serial);
  if (found == nullptr) return false;
  *entry = *found;
  return true;
}

size_t CExitTbl::GetSize() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  return entries_.size() + former_.size();
}

CExitTbl::CReapHold::CReapHold(CExitTbl& table) KL_NOTHROW : table_(table) {
  g_reapHolds.fetch_add(1);
  // A handler that began before the hold finishes (and parks) first.
  AwaitHandlers();
}

CExitTbl::CReapHold::~CReapHold() {
  if (g_reapHolds.fetch_sub(1) != 1 || !g_reapPending.load()) return;
  try {
    CFastLockGuard guard(table_.lock_);
    table_.__Fold();
  } catch (...) {
    // The next thread that touches the table reaps them.
  }
}

CExitTbl::CChildGuard::CChildGuard(CExitTbl& table, int pid, uint64_t serial)
    KL_THROWS(procExp, syncExp)
    : hold_(table), lock_(table.lock_), ended_(false) {
  table.__Fold();
  if (serial == 0) return;
  const auto current = table.entries_.find(pid);
  if (current == table.entries_.end() || current->second.serial != serial ||
      current->second.status != -1) {
    ended_ = true;
    return;
  }
  // Nobody reaps while the hold is taken: an ended child is still there.
  int waitStatus = 0;
  const int reaped = PosixWait(pid, &waitStatus, WNOHANG);
  if (reaped > 0) {
    table.__Store(pid, RecordedStatus(waitStatus));
    ended_ = true;
  } else if (reaped < 0) {
    // Reaped outside the library: its status is lost, and the id is free.
    table.__Retire(pid);
    ended_ = true;
  }
}

void CExitTbl::AwaitHandlers() KL_NOTHROW {
  while (g_handlersRunning.load() != 0) sched_yield();
}

CFastLock& GetExitTblCreationLock() KL_NOTHROW {
  // Constant-initialised: usable from any static initialiser.
  static CFastLock lock;
  return lock;
}

CExitTbl& GetExitTbl() KL_THROWS(procExp) {
  CFastLockGuard guard(GetExitTblCreationLock());
  // Built once and never destroyed: CProcess handles released by static
  // destructors at exit still reach it. A failed build leaves it null.
  static CExitTbl* table = nullptr;
  if (table == nullptr) table = new CExitTbl;
  return *table;
}

}  // namespace Kelu
