// The set-up of the blocks that the named mutex and the named event keep in
// shared memory. A block carries a ready word: a mark its maker writes before
// the object has its name (a fresh block), another once it is set up, a third
// once its last user tears it down. The process that finds a block fresh sets
// it up under the object's set-up lock and only then marks it ready; every
// other process waits for the set-up lock for as long as its holder keeps it
// (stopped, or on a loaded machine), so nobody uses a half-made block. Only
// users who may write the object can take that lock (newobject.h), and the
// system lets it go when its holder dies, so a creator killed before its
// block was ready leaves the block to the next process instead of to nobody.
// A block without any of the marks (zeros, or another program's bytes) was
// never made by a named object, and is never set up or written.
#ifndef KELU_SYNC_INTERNAL_NAMEDBLOCK_H_
#define KELU_SYNC_INTERNAL_NAMEDBLOCK_H_

#include <stddef.h>
#include <stdint.h>

#include "string/throws.h"

namespace Kelu {

class CShMem;

namespace sync_internal {

// Writes the fresh block's mark into the object open at fd, whose block has
// its ready word at readyOffset, before the object has its name: 0 or the
// error number.
int MarkBlockMade(int fd, size_t readyOffset) KL_NOTHROW;
// Whether the object open at fd carries one of the marks of a block at
// readyOffset (made, ready or gone): 1 when it does, 0 when it does not
// (another kind's object, or another program's), or minus the error number
// when it cannot be read.
int HasBlockMark(int fd, size_t readyOffset) KL_NOTHROW;
// Marks the block ready (after its set-up), or gone (once its last user has
// removed its name, before it tears the block down; nobody sets it up again).
void MarkBlockReady(uint32_t* ready) KL_NOTHROW;
void MarkBlockGone(uint32_t* ready) KL_NOTHROW;
bool IsBlockReady(const uint32_t* ready) KL_NOTHROW;

// The ready word at readyOffset of shm's view; null when the view is smaller
// than size bytes.
uint32_t* ReadyWordOf(const CShMem& shm, size_t size, size_t readyOffset) KL_NOTHROW;

// The descriptor of shm's object.
int DescriptorOf(const CShMem& shm) KL_NOTHROW;

// Takes the set-up lock of the object open at fd (flock), waiting for as
// long as another open file of it holds it, in the system's queue: 0 or the
// error number. A descriptor that holds it already takes it again at once.
// Where it waits, a cancellation point, as the C library's own waits are; a
// request that acts once the system granted the lock unwinds with the lock
// let go (the open file did not hold it before). A lock free at once is
// taken without one; with the caller's cancellation held off, the same wait,
// never cut.
int TakeSetUpLock(int fd) KL_CANCELS;
// Takes it without waiting: 0 or the error number (EWOULDBLOCK: another open
// file of the object holds it).
int TryTakeSetUpLock(int fd) KL_NOTHROW;
// Lets go of it, when the open file at fd holds it.
void LetGoOfSetUpLock(int fd) KL_NOTHROW;

// Holds the set-up lock of the object open at fd for its lifetime, taken as
// TakeSetUpLock does; not held when the system refuses it.
class CBlockSetUpLock {
 public:
  explicit CBlockSetUpLock(int fd) KL_CANCELS;
  ~CBlockSetUpLock();
  CBlockSetUpLock(const CBlockSetUpLock&) = delete;
  CBlockSetUpLock& operator=(const CBlockSetUpLock&) = delete;
  bool IsHeld() const KL_NOTHROW { return fd_ != -1; }

 private:
  int fd_;
};

// Whether the block of shm is fresh: its ready word the maker's mark and its
// object exactly size bytes long (the size its maker gives it), so an object
// of another kind under the name is never written, and still under its name.
bool IsBlockFresh(const CShMem& shm, size_t size, const uint32_t* ready) KL_NOTHROW;

// Makes sure the block of shm (size bytes, its ready word at readyOffset) is
// set up: a ready block is used at once; otherwise the set-up lock is taken
// (through lockFd, a descriptor of the same object: shm's own by default),
// waiting for a set-up under way, and a block still fresh then is set up by
// setUp() and marked ready. False when the block is gone, is not such a
// block, or the lock is refused. An exception of setUp passes, and the block
// stays fresh; so does a cancellation of the wait for the lock.
template <class SetUp>
bool SetUpBlock(const CShMem& shm, size_t size, size_t readyOffset, SetUp setUp,
                int lockFd = -1) {
  uint32_t* ready = ReadyWordOf(shm, size, readyOffset);
  if (ready == nullptr) return false;
  if (IsBlockReady(ready)) return true;
  CBlockSetUpLock lock(lockFd != -1 ? lockFd : DescriptorOf(shm));
  if (!lock.IsHeld()) return false;
  if (IsBlockReady(ready)) return true;
  if (!IsBlockFresh(shm, size, ready)) return false;
  setUp();
  MarkBlockReady(ready);
  return true;
}

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NAMEDBLOCK_H_
