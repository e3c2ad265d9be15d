// The child exit table: for every child started through the library, how many
// CProcess handles refer to it and, once it has ended, its recorded status, so
// that waits, exit-code queries and releases agree whichever side reaped the
// child. A process has one table, built by the first GetExitTbl(); building it
// installs ChildTerminateHandler for SIGCHLD, which from then on reaps every
// ended child of the process.
//
// Thread-safety: every member may be called from any thread; the entries (and
// the registration state) are guarded by the table lock, which no member holds
// across a blocking call. The SIGCHLD handler never takes a lock: it parks the
// statuses it reaps in a fixed lock-free list, and every member first folds
// that list into the entries under the table lock.
#ifndef KELU_PROCESS_EXITTBL_H_
#define KELU_PROCESS_EXITTBL_H_

#include <stddef.h>
#include <stdint.h>

#include <map>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

class CExitTbl {
 public:
  // One registered child.
  struct ENTRY {
    // CProcess handles registered for the child.
    int32_t handleCount;
    // -1 until the child is seen to end, then its recorded status.
    int32_t status;
  };

  // An empty table; unblocks SIGCHLD for the calling thread and installs
  // ChildTerminateHandler (SA_NOCLDSTOP). Throws procExp 34 when the handler
  // cannot be installed. Requires: used through GetExitTbl, once per process.
  CExitTbl() KL_THROWS(procExp);

  CExitTbl(const CExitTbl&) = delete;
  CExitTbl& operator=(const CExitTbl&) = delete;

  // Child creation calls these two around fork. PrepareFork purges (below) and
  // opens a registration window: a child that ends before it is registered
  // keeps its status for RegisterChild. RegisterChild(pid) in the parent after
  // fork registers pid with one handle and status -1 (one more handle when pid
  // still has an entry) and closes the window; after a failed fork pass the
  // negative result, which only closes it.
  //   tbl.PrepareFork(); const pid_t pid = fork(); if (pid != 0) tbl.RegisterChild(pid);
  void PrepareFork() KL_THROWS(procExp, syncExp);
  void RegisterChild(int pid) KL_THROWS(procExp, syncExp);

  // Erases every entry that has no handle left and a recorded status.
  void Purge() KL_THROWS(procExp, syncExp);

  // One more handle for pid; nothing when pid has no entry.
  void AddHandle(int pid) KL_THROWS(procExp, syncExp);
  // One handle fewer for pid; the entry goes when no handle is left and its
  // status is recorded. Nothing when pid has no entry.
  void ReleaseHandle(int pid) KL_THROWS(procExp, syncExp);

  // Records the status of a wait status word (from waitpid) for pid; nothing
  // when pid has no entry.
  void RecordWaitStatus(int pid, int waitStatus) KL_THROWS(procExp, syncExp);

  // Copies pid's entry to *entry; false when pid has none.
  bool Find(int pid, ENTRY* entry) KL_THROWS(procExp, syncExp);

  // The number of entries.
  size_t GetSize() KL_THROWS(procExp, syncExp);

  // Returns once no SIGCHLD handler runs anywhere in the process, so that the
  // status of a child that a handler has reaped is parked for the table.
  static void AwaitHandlers() KL_NOTHROW;

  // The status recorded for a wait status word: the exit value of a child that
  // called exit, else the low byte (the signal number, plus 128 when a core
  // image was written).
  static int32_t RecordedStatus(int waitStatus) KL_NOTHROW;

 private:
  // Moves the parked statuses (and, after the parking list ran full, those of
  // the children still waiting to be reaped) into the entries. Requires: lock_.
  void __Fold();
  // Gives pid's entry status; a pid without entry keeps it for registration
  // while a window is open, else it is dropped. Requires: lock_.
  void __Store(int pid, int32_t status);
  // Erases the entries without handles whose status is recorded. Requires: lock_.
  void __Purge();

  // Guards every member below.
  CFastLock lock_;
  std::map<int32_t, ENTRY> entries_;
  // Registration windows open (PrepareFork calls without RegisterChild).
  int32_t openWindows_;
  // Statuses of children that ended before registration, kept while a window is open.
  std::map<int32_t, int32_t> unclaimed_;
};

// The process-wide table, built on first use under the exit-table creation
// lock. Throws procExp 34 when it cannot be built (the next call tries again).
// The table lives until the process ends, so a handle released by a static
// destructor still finds it.
CExitTbl& GetExitTbl() KL_THROWS(procExp);

// The exit-table creation lock, held only while GetExitTbl finds or builds the table.
CFastLock& GetExitTblCreationLock() KL_NOTHROW;

// The SIGCHLD handler: reaps every ended child (waitpid(-1, WNOHANG)) and
// parks its status for the table. Async-signal-safe; keeps errno.
void ChildTerminateHandler(int signo) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PROCESS_EXITTBL_H_
