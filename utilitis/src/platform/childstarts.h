// The starts of children that the library makes (CProcess and the calls
// built on it). A child holds a copy of every descriptor its parent had open
// as it was made, and with the copies the open files' sharing locks, until
// it drops them: a start lasts from just before the child is made until it
// holds no close-on-exec descriptor of its parent's (the child closes them
// first thing; or it replaced its image, or ended). A sharing lock or a
// lease refused meanwhile may be refused for such a copy alone: the caller
// waits for the starts under way (AwaitChildStarts) and asks once more.
// Starts are made one at a time (process/create.cpp's start lock).
//
// Thread-safety: any thread may call each; a forked child finds no start
// under way (its fork rule, "child starts").
#ifndef KELU_PLATFORM_CHILDSTARTS_H_
#define KELU_PLATFORM_CHILDSTARTS_H_

#include <stdint.h>

#include "string/throws.h"

namespace Kelu {

// A start begins (before the child is made) and ends (once it holds no copy;
// also where no child was made). Every BeginChildStart is ended once.
void BeginChildStart() KL_NOTHROW;
void EndChildStart() KL_NOTHROW;

// A start under way for the scope of the object. One made atFork begins
// with the calling thread's next fork (fork(2) through the C library), once
// the fork has waited for what its fork rules wait for: a thread that holds
// a lock the fork waits for may meet a refusal meanwhile, which then waits
// for no start.
class CChildStart {
 public:
  explicit CChildStart(bool atFork = false) KL_NOTHROW;
  ~CChildStart();
  CChildStart(const CChildStart&) = delete;
  CChildStart& operator=(const CChildStart&) = delete;

 private:
  bool atFork_;
};

// The descriptors that library objects own under a sharing lock (CSysFile),
// a lock that ends only with the last descriptor of the file: counted from
// just before the open that takes it (true) until just after the close (or
// the hand-over) that lets it go (false), and listed by number from just
// after the open (NoteShareLockFd true) until just before that close
// (false). A start's child closes its copies of such descriptors:
// ShareLocksState() as the parent read it before the child was made
// (before) and as the child reads it (now) tell, with the list, which.
void NoteShareLockHeld(bool held) KL_NOTHROW;
void NoteShareLockFd(int fd, bool listed) KL_NOTHROW;
uint64_t ShareLocksState() KL_NOTHROW;
// Whether the child may hold copies of such descriptors: counted then, or
// one came or went since.
inline bool ShareLocksMayBeCopied(uint64_t before, uint64_t now) KL_NOTHROW {
  return (before & 0xffffffffu) != 0 || now != before;
}
// The listed descriptors into out (room for max), their number into *n,
// where they are all that were counted both before and now, nothing changed
// in between nor while they were read; false where they may not be (a
// count changed, an open has not listed its descriptor yet, more are
// counted than can be listed): then any descriptor may be one.
// Async-signal-safe.
bool ListedShareLocks(uint64_t before, uint64_t now, int* out, int max, int* n) KL_NOTHROW;

// Waits until the start under way as it is called has ended, up to two
// seconds (a child that hangs before it drops its copies), and says whether
// one was under way: false at once where none is. Not a cancellation point;
// never waits for a lock.
bool AwaitChildStarts() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_CHILDSTARTS_H_
