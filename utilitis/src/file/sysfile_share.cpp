// CSysFile: the end of the whole-file sharing lock.
//
// flock's lock belongs to the open file description, which lives as long as
// any descriptor of it in any process. A child forked by another thread
// holds a copy of every descriptor until it replaces its image (they are
// close-on-exec), so a close of the library's own descriptor would leave the
// lock to it. The library's last descriptor of a description it locked
// therefore ends the lock explicitly before it is closed, in the process
// that took the lock only: a child letting go of its copies of the parent's
// objects must not end the parent's lock.
#include "file/sysfile.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

#include "file/posix_file.h"
#include "platform/forkrules.h"

namespace Kelu {

namespace {

// The calling process's id as the fork handlers keep it, read from the
// system once (0: not read yet). A child forked without the handlers finds
// its parent's here: the locks it takes then count as its parent's, which it
// never ends (their closes end them as before, unless it forks in turn).
std::atomic<int64_t> g_pid(0);

int64_t KnownPid() KL_NOTHROW {
  int64_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void ForgetPidInChild() KL_NOTHROW { g_pid.store(0, std::memory_order_relaxed); }

// The takers of sharing locks are told apart by ForksDownTheLine(), which
// the library's fork handlers count (the row makes sure they are registered
// wherever files are opened), and by their ids: the child reads its own.
const CForkRule shareLockRule("sharing lock takers", ForkRule::kState, fork_rank::kNone,
                              {nullptr, nullptr, nullptr, ForgetPidInChild}, {nullptr, nullptr});

}  // namespace

void EndShareLock(int fd) KL_NOTHROW {
  const int saved = errno;
  while (PosixFlock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int CloseEndingShareLock(int fd) KL_NOTHROW {
  EndShareLock(fd);
  return PosixClose(fd);
}

// The process is told by its forks down the line (a child forked with the
// handlers counts one more) and by its id, read afresh as the lock ends (a
// child forked without them, by a raw system call, has another).
CSysFile::ShareLock::ShareLock() KL_NOTHROW : descriptors(1),
                                              disclaimed(false),
                                              forks(ForksDownTheLine()),
                                              pid(KnownPid()) {}

bool CSysFile::ShareLock::TakenHere() const KL_NOTHROW {
  return forks == ForksDownTheLine() && pid == getpid();
}

CSysFile::Owners::Owners(int64_t n, int shareMode)
    : count(n),
      waits(0),
      share(shareMode == FILE_SHARE_SHARED || shareMode == FILE_SHARE_EXCLUSIVE ? new ShareLock
                                                                                : nullptr) {}

void CSysFile::__LetGo(Owners* owners, int fd, bool quietly) KL_THROWS(sysfileExp) {
  ShareLock* share = owners->share;
  delete owners;
  if (share != nullptr) __DropShare(share, fd, true);
  if (quietly) {
    PosixClose(fd);
  } else {
    __Close(fd);
  }
}

void CSysFile::__DropShare(ShareLock* share, int fd, bool closed) KL_NOTHROW {
  if (!closed) share->disclaimed.store(true);
  if (share->descriptors.fetch_sub(1) != 1) return;
  if (closed && !share->disclaimed.load() && share->TakenHere()) EndShareLock(fd);
  delete share;
}

void CSysFile::__TakeShareLock(int share) KL_THROWS(sysfileExp) {
  SetShareMode(static_cast<int>(_fd), share, _path.c_str(), false);
  const bool locks = share == FILE_SHARE_SHARED || share == FILE_SHARE_EXCLUSIVE;
  if (locks && _owners != nullptr && _owners->share == nullptr) _owners->share = new ShareLock;
}

}  // namespace Kelu
