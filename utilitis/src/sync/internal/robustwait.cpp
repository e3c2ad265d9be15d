#include "sync/internal/robustwait.h"

#include <errno.h>
#include <linux/futex.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "platform/futex.h"
#include "platform/procident.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

// Counts the calling thread among the lockers that may sleep in a mutex for
// its lifetime. One killed meanwhile stays counted, which costs every later
// unlock a needless wake. One that unwinds (cancelled as it slept) may have
// been the sleeper a holder's unlock woke: it wakes another.
class CSleeper {
 public:
  CSleeper(uint32_t* count, uint32_t* word) : count_(count), word_(word), done_(false) {
    __atomic_add_fetch(count_, 1u, __ATOMIC_SEQ_CST);
  }
  ~CSleeper() {
    __atomic_sub_fetch(count_, 1u, __ATOMIC_SEQ_CST);
    if (!done_) PosixFutexWakeOne(word_);
  }
  void Done() { done_ = true; }
  CSleeper(const CSleeper&) = delete;
  CSleeper& operator=(const CSleeper&) = delete;

 private:
  uint32_t* count_;
  uint32_t* word_;
  bool done_;
};

}  // namespace

int AwaitDeadHolder(uint32_t process, const struct timespec* deadline) KL_CANCELS {
  if (process == 0 || static_cast<pid_t>(process) == getpid()) return 0;
  return AwaitEndingProcess(static_cast<pid_t>(process), deadline);
}

bool DeadHolderEnding(uint32_t process) KL_NOTHROW {
  if (process == 0 || static_cast<pid_t>(process) == getpid()) return false;
  return EndOfProcess(static_cast<pid_t>(process)) == ProcessEnd::kEnding;
}

int WaitForRobustMutex(pthread_mutex_t* mutex, uint32_t* sleepers,
                       const struct timespec* deadline) KL_CANCELS {
  uint32_t* word = MutexFutexWord(mutex);
  CSleeper sleeper(sleepers, word);
  for (;;) {
    int err = PosixMutexTryLock(mutex);
    if (err != EBUSY) {
      sleeper.Done();
      return err;
    }
    uint32_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // Let go of meanwhile: try again. (A word that names no holder and is
    // still not free is none the C library or the system writes: sleep on
    // it, as on any, rather than spin.)
    if (seen == 0) continue;
    // The mark of a sleeper, which makes the holder's unlock (and the
    // system, at its death) wake one.
    if ((seen & FUTEX_WAITERS) == 0) {
      if (!__atomic_compare_exchange_n(word, &seen, seen | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)) {
        continue;
      }
      seen |= FUTEX_WAITERS;
    }
    err = PosixFutexWait(word, seen, deadline);
    if (err == ETIMEDOUT) {
      // A mutex let go of at the deadline is still taken.
      err = PosixMutexTryLock(mutex);
      sleeper.Done();
      return err == EBUSY ? ETIMEDOUT : err;
    }
    if (err != 0 && err != EAGAIN && err != EINTR) {
      sleeper.Done();
      return err;
    }
  }
}

}  // namespace sync_internal
}  // namespace Kelu
