#include "process/exittbl.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>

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

// Statuses reaped by the SIGCHLD handler wait here until a table member folds
// them into the entries. A slot holds 0 (free), kReservedSlot (a handler is
// reaping into it) or the process id in the high and the status in the low 32
// bits. Only a handler moves a slot from free to reserved to filled; only the
// holder of the table lock takes a filled slot and frees it.
const size_t kParkSlots = 64;
const uint64_t kReservedSlot = ~uint64_t(0);
std::atomic<uint64_t> g_parked[kParkSlots];
static_assert(ATOMIC_LLONG_LOCK_FREE == 2, "the SIGCHLD handler needs lock-free 64-bit atomics");
// Handlers running now, on any thread.
std::atomic<int> g_handlersRunning(0);
// Set by a handler that found no free slot and left ended children unreaped.
std::atomic<bool> g_reapPending(false);

uint64_t Pack(pid_t pid, int32_t status) {
  return uint64_t(uint32_t(pid)) << 32 | uint32_t(status);
}

int ReserveSlot() {
  for (size_t i = 0; i < kParkSlots; ++i) {
    uint64_t expected = 0;
    if (g_parked[i].load(std::memory_order_relaxed) == 0 &&
        g_parked[i].compare_exchange_strong(expected, kReservedSlot)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reaps one ended child of the process without waiting: its id, or 0 or less
// when none is left. Called from the handler, so not through the seam table.
pid_t ReapOne(int* waitStatus) { return ::waitpid(-1, waitStatus, WNOHANG); }

}  // namespace

void ChildTerminateHandler(int) KL_NOTHROW {
  const int savedErrno = errno;
  g_handlersRunning.fetch_add(1);
  for (;;) {
    // A slot first: a child is reaped only when its status has a place to go.
    const int slot = ReserveSlot();
    if (slot < 0) {
      g_reapPending.store(true);
      break;
    }
    int waitStatus = 0;
    const pid_t pid = ReapOne(&waitStatus);
    if (pid <= 0) {
      g_parked[slot].store(0);
      break;
    }
    g_parked[slot].store(Pack(pid, CExitTbl::RecordedStatus(waitStatus)));
  }
  g_handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

int32_t CExitTbl::RecordedStatus(int waitStatus) KL_NOTHROW {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : (waitStatus & 0xFF);
}

CExitTbl::CExitTbl() KL_THROWS(procExp) : openWindows_(0) {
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
  for (std::atomic<uint64_t>& slot : g_parked) {
    const uint64_t parked = slot.load();
    if (parked == 0 || parked == kReservedSlot) continue;
    slot.store(0);
    __Store(static_cast<int>(parked >> 32), static_cast<int32_t>(uint32_t(parked)));
  }
  if (g_reapPending.exchange(false)) {
    int waitStatus = 0;
    pid_t pid;
    while ((pid = ReapOne(&waitStatus)) > 0) __Store(pid, RecordedStatus(waitStatus));
  }
}

void CExitTbl::__Store(int pid, int32_t status) {
  const auto it = entries_.find(pid);
  if (it != entries_.end()) {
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

void CExitTbl::PrepareFork() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  __Purge();
  ++openWindows_;
}

void CExitTbl::RegisterChild(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  if (openWindows_ > 0) --openWindows_;
  if (pid > 0) {
    ENTRY& entry = entries_.insert({pid, ENTRY{0, -1}}).first->second;
    ++entry.handleCount;
    const auto early = unclaimed_.find(pid);
    if (early != unclaimed_.end()) {
      entry.status = early->second;
      unclaimed_.erase(early);
    }
  }
  if (openWindows_ == 0) unclaimed_.clear();
}

void CExitTbl::Purge() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  __Purge();
}

void CExitTbl::AddHandle(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  const auto it = entries_.find(pid);
  if (it != entries_.end()) ++it->second.handleCount;
}

void CExitTbl::ReleaseHandle(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return;
  if (--it->second.handleCount <= 0 && it->second.status != -1) entries_.erase(it);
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

size_t CExitTbl::GetSize() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(lock_);
  __Fold();
  return entries_.size();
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
