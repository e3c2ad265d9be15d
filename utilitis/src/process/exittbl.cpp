#include "process/exittbl.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "misc/childreap.h"
#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"
#include "process/posix_process.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// The creation lock and the table it builds (once, never destroyed: CProcess
// handles released by static destructors at exit still reach it; a failed
// build leaves it null). Constant-initialised: usable from any static
// initialiser.
// fork rule: exit table
CLastingFastLock g_creationLock;
CExitTbl* g_table = nullptr;  // fork rule: exit table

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

// The registered children the SIGCHLD handler may reap, and the statuses it
// reaped, sit in slots until a table member folds them into the entries. A
// slot holds 0 (free), a running child (its process id in the high 32 bits,
// all ones in the low) or a reaped one (the process id and its recorded
// status). Only the holder of the table lock fills a free slot with a child
// and frees a slot; only the reaper of a child (the one whose waitpid returned
// it) turns its slot into a status. The slots come in blocks chained from a
// static first one; blocks are added under the table lock and never freed, so
// a handler may walk the chain at any time.
const size_t kBlockSlots = 64;
const uint32_t kRunning = ~uint32_t(0);
struct SLOT_BLOCK {
  std::atomic<uint64_t> slots[kBlockSlots];
  std::atomic<SLOT_BLOCK*> next;
};
SLOT_BLOCK g_firstBlock;
static_assert(ATOMIC_LLONG_LOCK_FREE == 2, "the SIGCHLD handler needs lock-free 64-bit atomics");
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the SIGCHLD handler needs lock-free pointers");
// Slots holding a status not yet folded (a hint: zero lets a fold skip the scan).
std::atomic<size_t> g_parked(0);
// Handlers running now, on any thread.
std::atomic<int> g_handlersRunning(0);
// CReapHold objects alive, on any thread, and those of the calling thread.
std::atomic<int> g_reapHolds(0);
thread_local int t_reapHolds = 0;
// Set by a handler that left ended children unreaped because a hold was
// taken; the next fold reaps them.
std::atomic<bool> g_reapPending(false);

// The program's disposition of SIGCHLD from before the table's handler took
// its place: its handler, which the table's handler calls after its own
// work, and whether children outside the table are reaped for the program
// (it had the signal ignored, or asked for no zombies with SA_NOCLDWAIT).
// Written while the table is built, before the handler is installed (and
// again should the disposition have changed in between, while the handler
// may run on another thread: each is atomic, and the kind is published
// last).
enum EarlierKind : int { kEarlierNone, kEarlierHandler, kEarlierAction };
std::atomic<int> g_earlierKind(kEarlierNone);
std::atomic<void (*)(int)> g_earlierHandler(nullptr);
std::atomic<void (*)(int, siginfo_t*, void*)> g_earlierAction(nullptr);
// SA_RESETHAND: the handler is called once, as the system would reset it.
std::atomic<bool> g_earlierOnce(false);
std::atomic<bool> g_reapForeign(false);

// SIG_DFL and SIG_IGN stand in the handler's place whatever the flags say.
bool EarlierHasHandler(const struct sigaction& earlier) {
  if (earlier.sa_handler == SIG_DFL || earlier.sa_handler == SIG_IGN) return false;
  if ((earlier.sa_flags & SA_SIGINFO) != 0) return earlier.sa_sigaction != ChildTerminateAction;
  return earlier.sa_handler != ChildTerminateHandler;
}

bool SameDisposition(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

void RememberEarlier(const struct sigaction& earlier) {
  g_earlierKind.store(kEarlierNone);
  const bool info = (earlier.sa_flags & SA_SIGINFO) != 0;
  g_earlierHandler.store(info ? nullptr : earlier.sa_handler);
  g_earlierAction.store(info ? earlier.sa_sigaction : nullptr);
  g_earlierOnce.store((earlier.sa_flags & SA_RESETHAND) != 0);
  g_reapForeign.store(earlier.sa_handler == SIG_IGN || (earlier.sa_flags & SA_NOCLDWAIT) != 0);
  if (EarlierHasHandler(earlier)) g_earlierKind.store(info ? kEarlierAction : kEarlierHandler);
}

// Calls the program's earlier handler, if it had one (a one-shot handler
// only the first time).
void CallEarlier(int signo, siginfo_t* info, void* context) {
  int kind = g_earlierKind.load();
  if (kind == kEarlierNone) return;
  if (g_earlierOnce.load() && !g_earlierKind.compare_exchange_strong(kind, kEarlierNone)) return;
  // Read once: remembered again meanwhile, the kind seen may be of the other
  // form, whose pointer is then null.
  if (kind == kEarlierAction) {
    if (const auto action = g_earlierAction.load()) action(signo, info, context);
  } else if (const auto handler = g_earlierHandler.load()) {
    handler(signo);
  }
}

uint64_t Pack(pid_t pid, uint32_t low) { return uint64_t(uint32_t(pid)) << 32 | low; }
pid_t PidOf(uint64_t slot) { return static_cast<pid_t>(uint32_t(slot >> 32)); }
bool IsRunning(uint64_t slot) { return slot != 0 && uint32_t(slot) == kRunning; }

// The waits that reap without waiting, made as system calls: the C library's
// waitpid and waitid are cancellation points, which no signal handler may
// reach (the thread it interrupted may be in one with its cancellation acting
// at once, and holding it off around the call would act on a pending request
// when given back), and where the registration of a child must not unwind.
pid_t ReapNow(pid_t pid, int* waitStatus) {
  return static_cast<pid_t>(syscall(SYS_wait4, pid, waitStatus, WNOHANG, nullptr));
}
int PeekEnded(siginfo_t* info) {
  return static_cast<int>(
      syscall(SYS_waitid, P_ALL, 0, info, WEXITED | WNOHANG | WNOWAIT, nullptr));
}

// Reaps the running child of slot when it has ended and puts its status in
// the slot. Async-signal-safe; not through the seam table.
bool ReapInto(std::atomic<uint64_t>& slot, uint64_t running) {
  const pid_t pid = PidOf(running);
  int waitStatus = 0;
  if (ReapNow(pid, &waitStatus) != pid) return false;
  slot.store(Pack(pid, uint32_t(CExitTbl::RecordedStatus(waitStatus))));
  g_parked.fetch_add(1);
  return true;
}

std::atomic<uint64_t>* FindSlot(uint64_t value) {
  for (SLOT_BLOCK* block = &g_firstBlock; block != nullptr; block = block->next.load()) {
    for (std::atomic<uint64_t>& slot : block->slots) {
      if (slot.load() == value) return &slot;
    }
  }
  return nullptr;
}

// Reaps every registered child that has ended. Async-signal-safe.
void ReapRegistered() {
  for (SLOT_BLOCK* block = &g_firstBlock; block != nullptr; block = block->next.load()) {
    for (std::atomic<uint64_t>& slot : block->slots) {
      const uint64_t value = slot.load();
      if (IsRunning(value)) ReapInto(slot, value);
    }
  }
}

// Reaps every registered child that has ended and, where the program had
// SIGCHLD ignored, every ended child outside the table that the library does
// not wait for itself (misc/childreap.h); no other child of the process. The
// system names an ended child without reaping it (WNOWAIT): while that is a
// registered one, or one reaped for the program, it is reaped at once; once
// it is another code's (left for its owner's wait), each registered child is
// asked in turn. Async-signal-safe.
void ReapChildren() {
  const bool foreign = g_reapForeign.load();
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (PeekEnded(&info) != 0 || info.si_pid == 0) return;
    const uint64_t running = Pack(info.si_pid, kRunning);
    std::atomic<uint64_t>* slot = FindSlot(running);
    if (slot != nullptr) {
      if (!ReapInto(*slot, running)) break;
      continue;
    }
    // Asked after the child was named: a hold taken later keeps only
    // children started after it, which cannot be this one.
    if (!foreign || ForeignReapHeld()) break;
    int waitStatus = 0;
    if (ReapNow(info.si_pid, &waitStatus) != info.si_pid) break;
  }
  ReapRegistered();
}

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
  if (!ReapingHeld()) ReapChildren();
  g_handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

namespace {

// The reaping a program's ignored SIGCHLD asks for, done once the last
// CForeignReapHold has gone: what a handler would do, counted as one.
void ReapHeldBack() { ChildTerminateHandler(SIGCHLD); }

}  // namespace

void ChildTerminateAction(int signo, siginfo_t* info, void* context) KL_NOTHROW {
  const int savedErrno = errno;
  ChildTerminateHandler(signo);
  CallEarlier(signo, info, context);
  errno = savedErrno;
}

int32_t CExitTbl::RecordedStatus(int waitStatus) KL_NOTHROW {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : (waitStatus & 0xFF);
}

CExitTbl::CExitTbl() KL_THROWS(procExp) : lastSerial_(0) {
  lock_.GetWaitSem();
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  // No thread's signal mask is touched: a program that keeps SIGCHLD blocked
  // (to read it through a signalfd or sigwait) keeps every notice.

  // The program's disposition stays in force for what the table does not
  // do: its handler runs after the table's with its own mask and with the
  // stop notices it asked for; SA_RESTART keeps the program's own blocking
  // calls going whenever a child ends.
  struct sigaction earlier;
  memset(&earlier, 0, sizeof(earlier));
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = ChildTerminateAction;
  bool installed = sys.sigaction(SIGCHLD, nullptr, &earlier) == 0;
  if (installed) {
    RememberEarlier(earlier);
    if (EarlierHasHandler(earlier)) {
      action.sa_mask = earlier.sa_mask;
      action.sa_flags = earlier.sa_flags & (SA_NOCLDSTOP | SA_ONSTACK | SA_NODEFER);
    } else {
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_NOCLDSTOP;
    }
    action.sa_flags |= SA_SIGINFO | SA_RESTART;
    // A thread's cancellation that comes while the handler runs acts once
    // it has returned, in the interrupted call: the handler lets nothing out.
    AddReservedSignals(&action.sa_mask);
    SetForeignReaper(ReapHeldBack);
    struct sigaction replaced;
    installed = sys.sigaction(SIGCHLD, &action, &replaced) == 0;
    // Changed by another thread in between: that one is the program's.
    if (installed && !SameDisposition(replaced, earlier)) RememberEarlier(replaced);
  }
  if (!installed) {
    const int err = errno;
    ThrowError<procExp>(CErrMsg("CExitTbl::CExitTbl", "failed setup the child terminate handler"),
                        err, kHandlerPhrases, 34);
  }
}

void CExitTbl::__Fold() {
  // While a hold is taken the children stay for its holder, who reaps them
  // when letting go.
  if (g_reapHolds.load() == 0 && g_reapPending.exchange(false)) ReapChildren();
  if (g_parked.load() == 0) return;
  for (SLOT_BLOCK* block = &g_firstBlock; block != nullptr; block = block->next.load()) {
    for (std::atomic<uint64_t>& slot : block->slots) {
      const uint64_t parked = slot.load();
      if (parked == 0 || IsRunning(parked)) continue;
      slot.store(0);
      g_parked.fetch_sub(1);
      __Store(PidOf(parked), static_cast<int32_t>(uint32_t(parked)));
    }
  }
}

void CExitTbl::__Store(int pid, int32_t status) {
  const auto it = entries_.find(pid);
  if (it != entries_.end() && it->second.status == -1) it->second.status = status;
}

void CExitTbl::__Watch(int pid) {
  const uint64_t running = Pack(pid, kRunning);
  if (FindSlot(running) != nullptr) return;
  std::atomic<uint64_t>* free = FindSlot(0);
  if (free == nullptr) {
    SLOT_BLOCK* last = &g_firstBlock;
    while (SLOT_BLOCK* next = last->next.load()) last = next;
    SLOT_BLOCK* block = new SLOT_BLOCK();
    free = &block->slots[0];
    last->next.store(block);
  }
  free->store(running);
}

void CExitTbl::__Unwatch(int pid) {
  std::atomic<uint64_t>* slot = FindSlot(Pack(pid, kRunning));
  if (slot != nullptr) slot->store(0);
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

void CExitTbl::PrepareFork() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  // Where the program blocks SIGCHLD on every thread the handler never runs:
  // the registered children that ended unwaited for are reaped here.
  if (g_reapHolds.load() == 0) ReapRegistered();
  __Fold();
  __Purge();
}

uint64_t CExitTbl::RegisterChild(int pid) KL_THROWS(procExp, syncExp) {
  if (pid <= 0) return 0;
  // Nobody reaps meanwhile, and a handler that reaped an earlier child of
  // this id has parked its status before the id is registered again.
  CReapHold hold(*this);
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  __Retire(pid);
  const uint64_t serial = ++lastSerial_;
  ENTRY& entry = entries_.insert({pid, ENTRY{1, -1, serial}}).first->second;
  // A child that has ended already raised its SIGCHLD before it was watched.
  __Watch(pid);
  int waitStatus = 0;
  if (ReapNow(pid, &waitStatus) == pid) {
    __Unwatch(pid);
    entry.status = RecordedStatus(waitStatus);
  }
  return serial;
}

void CExitTbl::Purge() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  __Purge();
}

uint64_t CExitTbl::AddHandle(int pid) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  const auto it = entries_.find(pid);
  if (it == entries_.end() || it->second.status != -1) return 0;
  ++it->second.handleCount;
  return it->second.serial;
}

void CExitTbl::ReleaseHandle(int pid, uint64_t serial) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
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
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  __Store(pid, RecordedStatus(waitStatus));
  // The caller reaped pid: the handler must not reap another child of that id.
  __Unwatch(pid);
}

bool CExitTbl::Find(int pid, ENTRY* entry) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return false;
  *entry = it->second;
  return true;
}

bool CExitTbl::Find(int pid, uint64_t serial, ENTRY* entry) KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  const ENTRY* found = __Entry(pid, serial);
  if (found == nullptr) return false;
  *entry = *found;
  return true;
}

size_t CExitTbl::GetSize() KL_THROWS(procExp, syncExp) {
  CFastLockGuard guard(PassForkGate(lock_));
  __Fold();
  return entries_.size() + former_.size();
}

CExitTbl::CReapHold::CReapHold(CExitTbl& table) KL_NOTHROW : table_(table) {
  ++t_reapHolds;
  g_reapHolds.fetch_add(1);
  // A handler that began before the hold finishes (and parks) first.
  AwaitHandlers();
}

CExitTbl::CReapHold::~CReapHold() {
  --t_reapHolds;
  if (g_reapHolds.fetch_sub(1) != 1 || !g_reapPending.load()) return;
  try {
    CFastLockGuard guard(PassForkGate(table_.lock_));
    table_.__Fold();
  } catch (...) {
    // The next thread that touches the table reaps them.
  }
}

CExitTbl::CChildGuard::CChildGuard(CExitTbl& table, int pid, uint64_t serial)
    KL_THROWS(procExp, syncExp)
    : hold_(table), lock_(PassForkGate(table.lock_)), ended_(false) {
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
    table.__Unwatch(pid);
    table.__Store(pid, RecordedStatus(waitStatus));
    ended_ = true;
  } else if (reaped < 0) {
    // Reaped outside the library: its status is lost, and the id is free.
    table.__Unwatch(pid);
    table.__Retire(pid);
    ended_ = true;
  }
}

void CExitTbl::AwaitHandlers() KL_NOTHROW {
  while (g_handlersRunning.load() != 0) sched_yield();
}

CFastLock& GetExitTblCreationLock() KL_NOTHROW { return g_creationLock.lock; }

CExitTbl& GetExitTbl() KL_THROWS(procExp) {
  CFastLockGuard guard(PassForkGate(GetExitTblCreationLock()));
  if (g_table == nullptr) g_table = new CExitTbl;
  return *g_table;
}

namespace {

// A fork waits for the creation lock's and the table lock's holders: a
// child then finds the table whole and both locks free. Neither is held
// across a fork or a blocking call, nor taken inside the fork fence.
thread_local CForkLockSet t_forkLocks;

bool TakeTableLocks() {
  t_forkLocks.Begin(true);
  if (!t_forkLocks.Add(&GetExitTblCreationLock())) return false;
  return t_forkLocks.Add(g_table != nullptr ? &g_table->__GetLock() : nullptr);
}
void AwaitTableLocks() { t_forkLocks.Await(); }
void ReleaseTableLocks() { t_forkLocks.Release(); }
void ResetTableLocksInChild() { t_forkLocks.ResetInChild(); }
// The table's locks as a table member takes them.
void HoldTableLocks() {
  PassForkGate(GetExitTblCreationLock()).Lock();
  PassForkGate(GetExitTbl().__GetLock()).Lock();
}
void ReleaseTableLocksHeld() {
  g_table->__GetLock().Unlock();
  GetExitTblCreationLock().Unlock();
}

const CForkRule tableRule("exit table", ForkRule::kWaitForHolder, fork_rank::kExitTable,
                          {TakeTableLocks, AwaitTableLocks, ReleaseTableLocks,
                           ResetTableLocksInChild},
                          {HoldTableLocks, ReleaseTableLocksHeld});

// The child runs no SIGCHLD handler and takes no hold but its own thread's
// (child creation forks under none): a handler or a hold of a thread it does
// not have would hold its reaping back for good.
void KeepOwnHoldsInChild() {
  g_handlersRunning.store(0);
  g_reapHolds.store(t_reapHolds);
}

const CForkRule holdsRule("reap holds", ForkRule::kState, fork_rank::kReapHolds,
                          {nullptr, nullptr, nullptr, KeepOwnHoldsInChild}, {nullptr, nullptr});

}  // namespace

}  // namespace Kelu
