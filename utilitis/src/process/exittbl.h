// The child exit table: for every child started through the library, how many
// CProcess handles refer to it and, once it has ended, its recorded status, so
// that waits, exit-code queries and releases agree whichever side reaped the
// child. A process has one table, built by the first GetExitTbl(); building it
// installs ChildTerminateAction for SIGCHLD, which from then on reaps the
// registered children that have ended: a child that other code of the
// program started (popen, its own fork) keeps its status for that code's
// wait.
//
// The library leaves every thread's signal mask as the program set it (a call
// that blocks signals for a moment puts the mask back before it returns): the
// handler runs on a thread that has SIGCHLD unblocked. A program that blocks
// the signal on every thread (to read it through a signalfd or sigwaitinfo)
// gets the notice of every child's end, its own and the library's, and the
// handler never runs: the library's waits reap their child by process id,
// and a registered child that ended with no wait is reaped when the library
// next starts a child.
//
// The handler is installed with SA_RESTART, so the program's own blocking
// calls (read, waitpid, a popen stream) go on when a child ends. The
// disposition the program had before stays in force for the children outside
// the table: a handler of its own (sa_handler, or sa_sigaction with
// SA_SIGINFO) is called after the table's work on every SIGCHLD, with its own
// mask, SA_NODEFER and SA_ONSTACK, its stop notices when it asked for them
// (no SA_NOCLDSTOP) and once only with SA_RESETHAND; under SIG_IGN (or
// SA_NOCLDWAIT) the handler also reaps every ended child outside the table,
// as the system would have, except those the library waits for itself
// (misc/childreap.h), so that they leave no zombie. Such a handler that
// reaps with waitpid(-1) may take the status of a library child that ended
// while the table held its reaping back: that child then reads as ended
// without a status, as one reaped outside the library.
//
// The handler's mask also holds the C library's own signals
// (AddReservedSignals, platform/nocancel.h): a cancellation of the thread it
// interrupted (in a wait's poll, where the cancellation acts at once) acts
// once the handler has returned, in the interrupted call, and so it does
// while the program's handler runs, called from the table's.
//
// A disposition the program sets for SIGCHLD after the table was built
// replaces the table's handler, and the library does not put it back: its
// waits then reap their children themselves, and a child nobody waits for
// stays a zombie until a wait; under SIG_IGN the system reaps every child,
// the library's too, whose waits then answer true at once and whose exit
// codes are lost (GetExitCode throws 15); a handler of the program that
// reaps with waitpid(-1) takes library children's statuses likewise. A
// program handler that keeps the old action and calls it keeps everything
// above.
//
// Every registration is an entry of its own, named by a serial that handles
// keep: once a child has been reaped the system may give its process id to a
// new child, whose registration starts a new entry, while the handles of the
// first keep its status. A pid's current entry is the one of its latest
// registration. Acting on a registered child by process id (signals, waits,
// scheduling) goes through a CChildGuard, under which the id cannot pass to
// another process.
//
// Thread-safety: every member may be called from any thread; the entries (and
// the registration state) are guarded by the table lock, which no member holds
// across a blocking call. A fork waits for the holders of the table lock and
// the creation lock, so a forked child finds the table whole and may use it. The SIGCHLD handler
// never takes a lock: it finds the registered children in lock-free slots, one per running child,
// parks the status of each it reaps in that child's slot, and every member first folds them into
// the entries under the table lock. The slots are added at registration (never inside the handler).
#ifndef KELU_PROCESS_EXITTBL_H_
#define KELU_PROCESS_EXITTBL_H_

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <map>

#include "string/klexp.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

class CExitTbl {
 public:
  // One registration of a child.
  struct ENTRY {
    // CProcess handles registered for the child.
    int32_t handleCount;
    // -1 until the child is seen to end, then its recorded status.
    int32_t status;
    // Names this registration among all of the process; never 0.
    uint64_t serial;
  };

  // An empty table; installs ChildTerminateAction (SA_SIGINFO, SA_RESTART;
  // SA_NOCLDSTOP unless the program's earlier handler wants stop notices;
  // the C library's own signals in its mask), keeping the earlier
  // disposition as the header says; no thread's signal mask
  // changes. Throws procExp 34 when the disposition
  // cannot be read or the handler installed. Requires: used through
  // GetExitTbl, once per process.
  CExitTbl() KL_THROWS(procExp);

  CExitTbl(const CExitTbl&) = delete;
  CExitTbl& operator=(const CExitTbl&) = delete;

  // Child creation calls these two around fork. PrepareFork reaps the
  // registered children that have ended (unless a CReapHold is taken) and
  // purges (below).
  // RegisterChild(pid) in the parent after fork gives pid a new current entry
  // with one handle and status -1 (an earlier entry of pid stays for its
  // handles), hands the child to the SIGCHLD handler and returns the entry's
  // serial; a child that has ended before (the handler leaves it unreaped)
  // is reaped there. After a failed fork pass the negative result: nothing
  // happens (0).
  //   tbl.PrepareFork(); const pid_t pid = fork(); if (pid != 0) tbl.RegisterChild(pid);
  void PrepareFork() KL_THROWS(procExp, syncExp);
  uint64_t RegisterChild(int pid) KL_THROWS(procExp, syncExp);

  // Erases every current entry that has no handle left and a recorded status.
  void Purge() KL_THROWS(procExp, syncExp);

  // One more handle in pid's current entry while its child has not been seen
  // to end; the entry's serial, or 0 (nothing counted).
  uint64_t AddHandle(int pid) KL_THROWS(procExp, syncExp);
  // One handle fewer in the entry of registration serial of pid; the entry
  // goes when no handle is left and its child has ended. Nothing for serial 0
  // or an entry that is gone.
  void ReleaseHandle(int pid, uint64_t serial) KL_THROWS(procExp, syncExp);

  // Records the status of a wait status word (from waitpid) for pid's current
  // entry while it has none; otherwise the child reaped was another one. The
  // caller reaped pid: the handler no longer looks for it.
  void RecordWaitStatus(int pid, int waitStatus) KL_THROWS(procExp, syncExp);

  // Copies pid's current entry to *entry; false when pid has none.
  bool Find(int pid, ENTRY* entry) KL_THROWS(procExp, syncExp);
  // Copies the entry of registration serial of pid, current or not; false
  // when it is gone.
  bool Find(int pid, uint64_t serial, ENTRY* entry) KL_THROWS(procExp, syncExp);

  // The number of entries.
  size_t GetSize() KL_THROWS(procExp, syncExp);

  // Holds back the SIGCHLD handler's reaping for the object's life (the
  // handler leaves ended children unreaped while any hold is taken; the last
  // holder to let go reaps them). A child not yet reaped keeps its process id.
  class CReapHold {
   public:
    explicit CReapHold(CExitTbl& table) KL_NOTHROW;
    ~CReapHold();
    CReapHold(const CReapHold&) = delete;
    CReapHold& operator=(const CReapHold&) = delete;

   private:
    CExitTbl& table_;
  };

  // Keeps the process id of registration serial of pid naming that child for
  // the object's life: the table is locked and no ended child is reaped
  // meanwhile. Ended() tells whether the child has ended: its status is
  // recorded (an ended child not yet reaped is reaped here), a later child
  // has taken its id, or something outside the table reaped it. Serial 0 (a
  // process the table does not know) never reads as ended. Throws procExp 30
  // when the system cannot be asked.
  //   CExitTbl::CChildGuard child(table, pid, serial);
  //   if (!child.Ended()) kill(pid, SIGTERM);
  class CChildGuard {
   public:
    CChildGuard(CExitTbl& table, int pid, uint64_t serial) KL_THROWS(procExp, syncExp);
    bool Ended() const KL_NOTHROW { return ended_; }
    CChildGuard(const CChildGuard&) = delete;
    CChildGuard& operator=(const CChildGuard&) = delete;

   private:
    CReapHold hold_;
    CFastLockGuard lock_;
    bool ended_;
  };

  // Returns once no SIGCHLD handler runs anywhere in the process, so that the
  // status of a child that a handler has reaped is parked for the table.
  static void AwaitHandlers() KL_NOTHROW;

  // The table lock, for the fork rule (platform/forkrules.h): a fork waits
  // for its holder.
  CFastLock& __GetLock() KL_NOTHROW { return lock_; }

  // The status recorded for a wait status word: the exit value of a child that
  // called exit, else the low byte (the signal number, plus 128 when a core
  // image was written).
  static int32_t RecordedStatus(int waitStatus) KL_NOTHROW;

 private:
  // Moves the parked statuses (and, when the handler left ended children
  // unreaped, theirs) into the entries. Requires: lock_.
  void __Fold();
  // Gives pid's current entry status when it has none yet; otherwise, and for
  // a pid without entry, drops it. Requires: lock_.
  void __Store(int pid, int32_t status);
  // Hands the running child pid to the SIGCHLD handler. Requires: lock_.
  void __Watch(int pid);
  // Takes pid from the handler, once something else has reaped it. Requires:
  // lock_, and a CReapHold or a reaped pid (no handler may reap it meanwhile).
  void __Unwatch(int pid);
  // Erases the current entries without handles whose status is recorded.
  // Requires: lock_.
  void __Purge();
  // The entry of registration serial of pid, current or not; null when gone.
  // Requires: lock_.
  ENTRY* __Entry(int pid, uint64_t serial);
  // Makes pid's current entry a former one (kept while it has handles).
  // Requires: lock_.
  void __Retire(int pid);

  // Guards every member below.
  CFastLock lock_;
  // The current entry of each registered pid.
  std::map<int32_t, ENTRY> entries_;
  // Entries whose pid was registered again, by serial; each has handles and
  // an ended child.
  std::map<uint64_t, ENTRY> former_;
  // Serial of the latest registration.
  uint64_t lastSerial_;
};

// The process-wide table, built on first use under the exit-table creation
// lock. Throws procExp 34 when it cannot be built (the next call tries again).
// The table lives until the process ends, so a handle released by a static
// destructor still finds it.
CExitTbl& GetExitTbl() KL_THROWS(procExp);

// The exit-table creation lock, held only while GetExitTbl finds or builds the table.
CFastLock& GetExitTblCreationLock() KL_NOTHROW;

// The SIGCHLD handler's own work: reaps the registered children that have
// ended (each by its own waitpid; waitid(P_ALL, WNOWAIT) names an ended child
// without reaping it) and parks their statuses for the table, unless a
// CReapHold is taken. Other children of the process are left to their
// owners' waits, unless the program had SIGCHLD ignored (see above). Never
// allocates; async-signal-safe; keeps errno.
void ChildTerminateHandler(int signo) KL_NOTHROW;
// The SIGCHLD handler installed: ChildTerminateHandler, then the program's
// earlier handler when it had one. Async-signal-safe as far as that handler
// is; keeps errno.
void ChildTerminateAction(int signo, siginfo_t* info, void* context) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PROCESS_EXITTBL_H_
