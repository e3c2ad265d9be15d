// Where the break of a move's lease is signalled: to no one. The system
// signals a lease's break to the owner of the leased file's descriptor (or,
// where it has none, to the process that took the lease), so each lease of
// a removal is first given an owner that no signal of the break can reach:
// - On any thread but its process's first, the process group named by the
//   thread's own id. A process group takes its id from the process that
//   made it, so none has the id of such a thread, and none can take it
//   later; the owner holds the thread's id itself, not its number, so the
//   thread's end changes nothing.
// - On a process's first thread, the group named likewise by another
//   thread of the process where one runs (the process file system lists
//   it, and it is alive once it was named); where none does (the C library
//   started none, the process file system lists none, or where it cannot
//   be read, the system says the thread is alone and shares its signal
//   dispositions with no other process), the thread itself, with a signal
//   that the process ignores and the thread lets in (SIGURG, SIGWINCH,
//   SIGPIPE, SIGCHLD, SIGXFSZ or SIGXCPU, the first that is so): the system
//   drops such a signal where it raises it, before it is queued for anyone,
//   and no other thread is there to change the disposition meanwhile.
// Nothing is started and nothing is kept, no signal mask or disposition is
// changed. Where no such owner can be had (a single thread that catches or
// blocks every one of those signals, threads beside it that the process
// file system cannot list), no lease may be taken: the removal goes on as
// where leases are refused.
// One object per removal, on one thread.
#ifndef KELU_DIR_INTERNAL_LEASEBREAK_H_
#define KELU_DIR_INTERNAL_LEASEBREAK_H_

#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace internal {

class CLeaseBreaks {
 public:
  CLeaseBreaks() KL_NOTHROW = default;
  CLeaseBreaks(const CLeaseBreaks&) = delete;
  CLeaseBreaks& operator=(const CLeaseBreaks&) = delete;

  // Directs the signal of a break of a lease on fd (taken afterwards) at no
  // one, as above: 0, or the errno (no lease may be taken then; ENOTSUP
  // where no owner can be had on this thread).
  int Direct(int fd) KL_NOTHROW;

 private:
  enum class Way { kUnchosen, kGroup, kIgnored, kNone };
  // Chooses the way for the calling thread.
  void Choose() KL_NOTHROW;

  Way way_ = Way::kUnchosen;
  pid_t id_ = 0;        // kGroup: the thread that names the group; kIgnored: this one
  bool other_ = false;  // kGroup: id_ is another thread, alive when it was chosen
  int signal_ = 0;      // kIgnored: the signal dropped
  int err_ = 0;         // kNone: why
};

// The first of the signals a break may be given on the calling thread (see
// above) that the process ignores and the thread does not block, or 0.
int IgnoredSignalHere() KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_LEASEBREAK_H_
