#include "dir/internal/leasebreak.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>

#include "dir/internal/childcopies.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "platform/procfs.h"

namespace Kelu {
namespace internal {
namespace {

// The signals a break may be given on a process's only thread, in the
// order they are tried: each one the process commonly leaves ignored (the
// library's start-up ignores SIGURG, SIGPIPE, SIGXFSZ and SIGXCPU; SIGURG,
// SIGWINCH and SIGCHLD are ignored by default), none a stop signal or
// SIGCONT, which act on the process as they are raised, ignored or not.
const int kDroppable[] = {SIGURG, SIGWINCH, SIGPIPE, SIGCHLD, SIGXFSZ, SIGXCPU};

bool IgnoredByDefault(int sig) { return sig == SIGURG || sig == SIGWINCH || sig == SIGCHLD; }

// Another thread of this process than self, as the process file system
// lists them, into *other (0 where it lists none): 0 or the errno of the
// look.
int AnotherThread(pid_t self, pid_t* other) KL_NOTHROW {
  *other = 0;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/self/task", GetProcFsConfig().root) >=
      static_cast<int>(sizeof path)) {
    return ENAMETOOLONG;
  }
  return ForEachNumbered(path, [&](long n, int, const char*) {
    if (n > 0 && static_cast<pid_t>(n) != self) *other = static_cast<pid_t>(n);
    return *other == 0;
  });
}

}  // namespace

int IgnoredSignalHere() KL_NOTHROW {
  sigset_t blocked;
  if (PosixBlockedSignals(&blocked) != 0) return 0;
  for (const int sig : kDroppable) {
    struct sigaction action;
    if (sigismember(&blocked, sig) == 1 || PosixSignalAction(sig, &action) != 0 ||
        (action.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    if (action.sa_handler == SIG_IGN || (action.sa_handler == SIG_DFL && IgnoredByDefault(sig))) {
      return sig;
    }
  }
  return 0;
}

void CLeaseBreaks::Choose() KL_NOTHROW {
  const pid_t self = PosixThreadId();
  way_ = Way::kGroup;
  id_ = self;
  other_ = false;
  if (self != PosixProcessId()) return;
  // The process's first thread: its id may name a group, its own.
  if (!PosixSingleThreaded()) {
    pid_t other;
    const int err = AnotherThread(self, &other);
    if (err == 0 && other != 0) {
      id_ = other;
      other_ = true;
      return;
    }
    // Where no thread can be listed, the system tells whether one runs.
    if (err != 0 && PosixAloneInProcess() != 0) {
      way_ = Way::kNone;
      err_ = err;
      return;
    }
  }
  // No other thread runs, and none can start before this one does so.
  signal_ = IgnoredSignalHere();
  way_ = signal_ != 0 ? Way::kIgnored : Way::kNone;
  err_ = ENOTSUP;
}

int CLeaseBreaks::Direct(int fd) KL_NOTHROW {
  // Another thread chosen may end before it names the owner: the next one
  // listed is taken then.
  for (int round = 0; round < 8; ++round) {
    if (way_ == Way::kUnchosen) Choose();
    switch (way_) {
      case Way::kNone:
        return err_;
      case Way::kIgnored:
        if (PosixLeaseFcntl(fd, F_SETSIG, signal_) != 0) return errno;
        return PosixLeaseOwner(fd, F_OWNER_TID, id_) == 0 ? 0 : errno;
      case Way::kGroup:
      case Way::kUnchosen:
        break;
    }
    if (PosixLeaseOwner(fd, F_OWNER_PGRP, id_) != 0) {
      if (errno != ESRCH || !other_) return errno;
    } else if (!other_ || PosixThreadAlive(id_) == 0) {
      // Alive now, so alive as it was named.
      return 0;
    }
    way_ = Way::kUnchosen;
  }
  return EAGAIN;
}

}  // namespace internal
}  // namespace Kelu
