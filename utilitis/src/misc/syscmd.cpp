// Shell commands run as system(3) runs them, with a clean signal set-up for
// the shell.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>

#include "TextConv/convfuncs.h"
#include "misc/childreap.h"
#include "misc/posix_misc.h"
#include "misc/sysutil.h"
#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"

namespace Kelu {
namespace {

// SIGINT and SIGQUIT are ignored in the process while any thread waits for a
// command: the first waiter sets them, the last one puts back what it found.
// fork rule: shell commands' interrupts
pthread_mutex_t interruptLock = PTHREAD_MUTEX_INITIALIZER;
int interruptWaiters = 0;
struct sigaction savedInt;
struct sigaction savedQuit;

void LockInterrupts() { pthread_mutex_lock(PassForkGate(&interruptLock)); }
void UnlockInterrupts() { pthread_mutex_unlock(&interruptLock); }

// A forked child has no waiting thread: it gets the saved dispositions back.
void AfterForkInChild() {
  if (interruptWaiters > 0) {
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
    interruptWaiters = 0;
  }
  UnlockInterrupts();
}

// A fork waits for the lock's holder, who never waits for anything.
bool TakeInterruptsForFork() { return pthread_mutex_trylock(&interruptLock) == 0; }
void AwaitInterruptsHolder() { AwaitMutexHolder(&interruptLock); }
const CForkRule interruptsRule("shell commands' interrupts", ForkRule::kWaitForHolder,
                               fork_rank::kInterrupts,
                               {TakeInterruptsForFork, AwaitInterruptsHolder, UnlockInterrupts,
                                AfterForkInChild},
                               {LockInterrupts, UnlockInterrupts});

// Sets SIGINT and SIGQUIT to ignored for the first waiter and adds those of
// them that were not ignored before to *shellDefaults, the signals the shell
// starts with at their default.
void IgnoreInterrupts(sigset_t* shellDefaults) {
  LockInterrupts();
  if (interruptWaiters++ == 0) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &savedInt);
    sigaction(SIGQUIT, &ignore, &savedQuit);
  }
  if (savedInt.sa_handler != SIG_IGN) sigaddset(shellDefaults, SIGINT);
  if (savedQuit.sa_handler != SIG_IGN) sigaddset(shellDefaults, SIGQUIT);
  UnlockInterrupts();
}

void RestoreInterrupts() {
  LockInterrupts();
  if (--interruptWaiters == 0) {
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
  }
  UnlockInterrupts();
}

// SIGINT and SIGQUIT ignored for one call's wait, put back as it ends, also by
// a cancellation's unwinding.
class CInterruptsIgnored {
 public:
  explicit CInterruptsIgnored(sigset_t* shellDefaults) { IgnoreInterrupts(shellDefaults); }
  ~CInterruptsIgnored() { RestoreInterrupts(); }
  CInterruptsIgnored(const CInterruptsIgnored&) = delete;
  CInterruptsIgnored& operator=(const CInterruptsIgnored&) = delete;
};

// SIGCHLD blocked in the calling thread for one call, as system(3) blocks it.
class CChildSignalBlocked {
 public:
  CChildSignalBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~CChildSignalBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  CChildSignalBlocked(const CChildSignalBlocked&) = delete;
  CChildSignalBlocked& operator=(const CChildSignalBlocked&) = delete;
  // The mask the caller had.
  const sigset_t& Saved() const { return saved_; }

 private:
  sigset_t saved_;
};

// The shell of one call until it is reaped. A cancellation's unwinding ends
// it and reaps it, as system(3) does: nothing waits for it any more.
class CShell {
 public:
  CShell() : pid_(-1) {}
  ~CShell() {
    if (pid_ <= 0) return;
    CNoCancelGuard noCancel;  // a destructor: nothing unwinds here
    kill(pid_, SIGKILL);
    int status;
    PosixWaitChild(pid_, &status);
  }
  CShell(const CShell&) = delete;
  CShell& operator=(const CShell&) = delete;

  void Hold(pid_t pid) { pid_ = pid; }
  // Waits for the shell to end; the wait is a cancellation point. Then reaps
  // it into *status: false, with errno, when the wait failed.
  bool Await(int* status) KL_CANCELS {
    // Where the system refuses the wait that leaves the child (a filter of
    // system calls), the reaping waits, held off.
    PosixAwaitChildEnd(pid_);
    const pid_t pid = pid_;
    pid_ = -1;
    return PosixWaitChild(pid, status) == pid;
  }

 private:
  pid_t pid_;
};

// Creating a process fails with these; any other error of posix_spawn comes
// from the child, which could not run the shell.
bool ChildNotMade(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

// Runs text with the shell and waits for it: the status, and in *err the
// errno to leave once everything is put back (0: none).
int RunShell(const stringEx& text, int* err) KL_CANCELS {
  // The shell starts with the library's ignored signals at their default.
  sigset_t defaults;
  GetStartupIgnoredSignals(&defaults);
  const CInterruptsIgnored interrupts(&defaults);
  const CChildSignalBlocked childSignal;

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &childSignal.Saved());
  posix_spawnattr_setsigdefault(&attr, &defaults);
  char sh[] = "sh";
  char dashC[] = "-c";
  char endOfOptions[] = "--";  // a command starting with '-' is no option of the shell
  char* argv[] = {sh, dashC, endOfOptions, const_cast<char*>(text.c_str()), nullptr};
  // The shell stays for this wait, also where the library's SIGCHLD handler
  // reaps children outside its table for the program.
  const CForeignReapHold hold;
  CShell shell;
  pid_t child = -1;
  *err = PosixSpawn(&child, "/bin/sh", &attr, argv);
  posix_spawnattr_destroy(&attr);
  if (*err != 0) return ChildNotMade(*err) ? -1 : 127 << 8;  // as a shell that ended with exit(127)
  shell.Hold(child);
  int status;
  if (shell.Await(&status)) return status;
  *err = errno;
  return -1;
}

}  // namespace

int ExecSysCmd(const stringEx& command) KL_CANCELS {
  // A request held off by an earlier call (the last reaping, which acting
  // after would have lost the status) acts before another shell starts.
  TakeUpCancellation();
  if (!IsSysName(command, nullptr)) {
    errno = EINVAL;  // cut at the NUL, another command would run
    return -1;
  }
  const stringEx text(command.data(), command.size());
  int err = 0;
  const int status = RunShell(text, &err);
  if (err != 0) errno = err;
  return status;
}

int ExecSysCmd(const wstringEx& command) KL_CANCELS {
  stringEx sysCommand;
  if (!ConvWStrToSysStrExact(sysCommand, command, nullptr)) {
    errno = EILSEQ;  // no other command runs in its place
    return -1;
  }
  return ExecSysCmd(sysCommand);
}

}  // namespace Kelu
