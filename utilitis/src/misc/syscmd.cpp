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

// Creating a process fails with these; any other error of posix_spawn comes
// from the child, which could not run the shell.
bool ChildNotMade(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

}  // namespace

int ExecSysCmd(const stringEx& command) KL_NOTHROW {
  if (!IsSysName(command, nullptr)) {
    errno = EINVAL;  // cut at the NUL, another command would run
    return -1;
  }
  const stringEx text(command.data(), command.size());
  // The shell starts with the library's ignored signals at their default.
  sigset_t defaults;
  GetStartupIgnoredSignals(&defaults);
  IgnoreInterrupts(&defaults);
  sigset_t childMask;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked, &childMask);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &childMask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  char sh[] = "sh";
  char dashC[] = "-c";
  char endOfOptions[] = "--";  // a command starting with '-' is no option of the shell
  char* argv[] = {sh, dashC, endOfOptions, const_cast<char*>(text.c_str()), nullptr};
  pid_t child = -1;
  int status;
  int waitErr = 0;
  int err;
  {
    // The shell stays for this wait, also where the library's SIGCHLD
    // handler reaps children outside its table for the program.
    CForeignReapHold hold;
    err = PosixSpawn(&child, "/bin/sh", &attr, argv);
    posix_spawnattr_destroy(&attr);
    if (err == 0) {
      if (PosixWaitChild(child, &status) != child) {
        status = -1;
        waitErr = errno;
      }
    } else {
      status = ChildNotMade(err) ? -1 : 127 << 8;  // as a shell that ended with exit(127)
    }
  }
  RestoreInterrupts();
  pthread_sigmask(SIG_SETMASK, &childMask, nullptr);
  if (err != 0) errno = err;
  if (waitErr != 0) errno = waitErr;
  return status;
}

int ExecSysCmd(const wstringEx& command) KL_NOTHROW {
  stringEx sysCommand;
  if (!ConvWStrToSysStrExact(sysCommand, command, nullptr)) {
    errno = EILSEQ;  // no other command runs in its place
    return -1;
  }
  return ExecSysCmd(sysCommand);
}

}  // namespace Kelu
