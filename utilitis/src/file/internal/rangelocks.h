// A process's own byte-range locks of an open file, as the process file
// system shows them (the locks set through that open file), and their
// undoing. For the wait for a range (F_SETLKW): the C library makes it a
// cancellation point by switching to asynchronous cancellation around the
// call, so a request can act just as the system granted the range; the
// unwinding then sets the range back to what the process held of it before
// the wait began, whether or not the system granted it (setting back what
// is still held changes nothing).
// Thread-safety: the process's locks are shared by its threads; one that
// changes the locks of the same range while another waits for it has them
// changed under it either way.
#ifndef KELU_FILE_INTERNAL_RANGELOCKS_H_
#define KELU_FILE_INTERNAL_RANGELOCKS_H_

#include <fcntl.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// A part of a range: its first and last byte, and what the process holds of
// it (F_RDLCK, F_WRLCK).
struct LockSpan {
  off_t first;
  off_t last;
  short type;
};

// What the process holds of a range of an open file.
class CHeldRange {
 public:
  static const int kMostSpans = 32;

  // The range of record (SEEK_SET) as the system reads it; false for one the
  // system would refuse, for which nothing is read or undone.
  bool SetRange(const struct flock& record) KL_NOTHROW;
  // Reads the process's locks of fd within the range: false where they
  // cannot be read (no process file system, no descriptor left, more spans
  // than kMostSpans). procRoot is the process file system's mount point.
  bool Read(int fd, const char* procRoot) KL_NOTHROW;
  // Sets the range of fd back to what Read found: each span to its type,
  // the rest unlocked, without waiting. What fails is left as it is.
  void Restore(int fd) const KL_NOTHROW;

  int Spans() const KL_NOTHROW { return spans_; }
  const LockSpan& Span(int i) const KL_NOTHROW { return span_[i]; }

 private:
  off_t first_ = 0;
  off_t last_ = 0;
  int spans_ = 0;
  LockSpan span_[kMostSpans];
};

// Around a wait for a range that a cancellation may cut: unless the wait
// returned (Returned), leaving the scope (the unwinding) sets the range back
// (CHeldRange::Restore), with cancellation held off.
class CRangeWaitUndo {
 public:
  CRangeWaitUndo(int fd, const CHeldRange& held) KL_NOTHROW : fd_(fd), held_(held) {}
  ~CRangeWaitUndo();
  void Returned() KL_NOTHROW { fd_ = -1; }

  CRangeWaitUndo(const CRangeWaitUndo&) = delete;
  CRangeWaitUndo& operator=(const CRangeWaitUndo&) = delete;

 private:
  int fd_;
  const CHeldRange& held_;
};

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_RANGELOCKS_H_
