// One process's use of a named between-process object, which keeps the
// object's names exactly as long as some process uses it, whoever created it.
// A use holds a descriptor of a shared-memory object of its own (the named
// mutex's or event's object itself, the named semaphore's users' object) and,
// on it, a shared lock of the object's first byte (an open-file-description
// lock, which the system lets go of when its holder dies, also when it is
// killed). The use that ends and then takes that byte exclusively, so that no
// other use is left, removes the names: the companion's first (the
// semaphore), when there is one, then the object's. The named mutex takes the
// byte and removes the names before it tears its block down, so no name
// leads to a torn-down block, whatever the instant its last user dies. A use
// begun on an object whose names were removed meanwhile (it has no link
// left, or the name leads to another object or none: a maker killed before
// it removed its object's temporary name leaves it a link) begins again on
// the name.
// The use that makes the object makes it whole before it has its name
// (newobject.h): with the space of its block, the block's mark of a fresh
// block (namedblock.h), and its set-up lock held, which it keeps until the
// block is ready (SetUpBlock lets it go). So an object whose block is fresh
// and whose set-up lock is free was left by a set-up that died, and anyone
// may set it up. A maker that cannot have the space, or dies first, leaves no
// name. An object whose block carries none of the marks (an empty one too)
// is of another kind (or another program's); one that carries a mark but is
// not of the block's size is of another layout (another build's): either is
// refused, never locked, written or removed.
// An object may instead have every use begin under its set-up lock (the
// semaphore's users' object, the named mutex's): of the uses that begin
// together, one at a time finds whether it is alone, and sets up what the
// object stands for (or decides who may use it) before the next looks.
// Only users who may write the object may open the objects this makes, so
// only they can hold the locks a beginning use waits for: the set-up lock
// (a set-up under way) and the use byte held alone (an end under way). A use
// waits for such a holder as long as it holds them, stopped (Ctrl-Z, a
// debugger) or slowed by a loaded machine as well; the system lets go of a
// dead one's. Ending never waits.
// A forked child counts as a user of its own: the fork takes a use of every
// object that is set up for the child (a new open file of the object holding
// its shared lock), which the child's copy of that use then holds. When none
// can be had (no descriptor left, the name removed or replaced by hand), the
// child keeps its parent's descriptor instead, and the two share that lock:
// neither changes it, and each, as it ends, trades it for a use of its own
// when it can, else lets go of nothing (the names then stay for the next
// user). So the child is never left using an object without being counted.
// Every descriptor of a use, that of a new object without a name too, is
// listed with the use as it is opened, so no fork copies one the child does
// not know of. Of a use that another thread is beginning (its object made,
// named or not yet, or found), setting up, holding alone or ending when the
// fork is made, the child keeps no descriptor: the object it belongs to is
// being built or torn down by a thread the child does not have. Any number
// of threads may fork at once.
// Thread-safety: one object is used by one thread at a time.
#ifndef KELU_SYNC_INTERNAL_NAMEUSE_H_
#define KELU_SYNC_INTERNAL_NAMEUSE_H_

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/internal/newobject.h"

namespace Kelu {

class CShMem;

namespace sync_internal {

// How a use that cannot begin fails; each throws its owner's exception.
class INameUseFailure {
 public:
  // The object of the system name cannot be made (failed: the call that
  // failed) or opened (flags: those of the open).
  [[noreturn]] virtual void CannotMake(const stringEx& name, const FailedCall& failed) const = 0;
  [[noreturn]] virtual void CannotOpen(const stringEx& name, int flags, int err) const = 0;
  // The use cannot be locked or its object looked at (err, and the call
  // that failed), or its object is of another kind (err 0).
  [[noreturn]] virtual void CannotUse(int err, const char* call) const = 0;
  // The object carries the mark of a named object's block where this
  // build's block has it, but is not of the block's size (expected): a
  // build of another layout made it.
  [[noreturn]] virtual void OfAnotherLayout(off_t size, size_t expected) const = 0;

 protected:
  ~INameUseFailure() = default;
};

// The block an object holds: its size in bytes and the offset of its ready
// word (namedblock.h), which marks the object as a named object's. An object
// with no more to hold (the semaphore's users' object) holds the word alone.
struct BlockShape {
  size_t size;
  size_t readyOffset;
};

class CNameUse {
 public:
  // Removes a companion's system name: 0, or -1 with errno.
  typedef int (*RemoveName)(const char* name);

  // Begins a use of the object of the system name name (with its '/'), whose
  // block has the shape block, and whose companion, of the system name
  // companion, removeCompanion removes (null: no companion). With create,
  // makes the object when it does not exist (a failure to make it, ENOSPC
  // among them, is CannotMake). An object of another kind is refused
  // (CannotUse(0)), one of another layout too (OfAnotherLayout). With
  // setUpEach, the use begins holding the object's set-up lock, waiting for
  // another use's set-up (or beginning) to end. Waits for a use that holds
  // the object alone (ending) to let go. Throws through failure. The waits
  // are cancellation points (objectlock.h, namedblock.h); a cancelled use
  // ends as a failed one does.
  CNameUse(const stringEx& name, const stringEx& companion, RemoveName removeCompanion, bool create,
           const BlockShape& block, const INameUseFailure& failure, bool setUpEach = false)
      KL_THROWS(klExp);
  // Ends the use (End, with its failure dropped).
  ~CNameUse();

  CNameUse(const CNameUse&) = delete;
  CNameUse& operator=(const CNameUse&) = delete;

  // The use's descriptor of the object.
  int Descriptor() const KL_NOTHROW { return fd_; }
  // Whether this use made the object.
  bool Made() const KL_NOTHROW { return made_; }
  // The id of the process whose use this is (a forked child's own once the
  // fork gave it a use).
  pid_t Pid() const KL_NOTHROW { return pid_; }
  // Whether shm maps the object of this use.
  bool Covers(const CShMem& shm) const KL_NOTHROW;
  // Lets go of the set-up lock, once the block is ready, when this use holds
  // it (it made the object, and found the block ready before it set it up;
  // or it began with setUpEach). From then on a fork takes a use for the
  // child.
  void EndSetUp() KL_NOTHROW;

  // Makes the use exclusive when no other use is left: true then, and no
  // other use begins until Share or the use ends (End removes the names
  // without letting another use begin first). False, with the use still
  // shared, otherwise, and always while the use shares its descriptor with a
  // forked child or parent (it first tries to trade it for one of its own).
  // While this use holds the set-up lock of a setUpEach object, no other use
  // begins either, so the answer stands.
  bool TakeAlone() KL_NOTHROW;
  // Makes an exclusive use shared again.
  void Share() KL_NOTHROW;
  // Removes the names now, while the use is exclusive (TakeAlone), so that its
  // owner may tear down what the object holds once nobody can come by it any
  // more: true when the object's name is gone (also when it went before).
  // False when a name cannot be removed (another user's): the owner then
  // leaves the object whole for whoever comes next, and a companion that
  // stays keeps the object's name too, so whoever comes next finds both.
  // companionErr, when given, gets what End reports of the companion.
  bool RemoveNames(int* companionErr = nullptr) KL_NOTHROW;

  // Ends the use now, and removes the names when it was the last: 0, or the
  // error number of the companion's removal (ENOENT, a name gone already, is
  // none, and so are EACCES and EPERM, a name this user may not remove). A
  // use that shares its descriptor with a forked child or parent, and cannot
  // trade it for one of its own, only closes it, and so does a forked child's
  // copy without a use of its own. Later calls do nothing.
  int End() KL_NOTHROW;
  // Ends the use without removing any name.
  void Leave() KL_NOTHROW;

 private:
  struct ForkHandlers;
  friend struct ForkHandlers;

  // Makes the new object whole and gives it its name: its set-up lock and
  // the use's lock, the space and mark of its block; 0 or the error number
  // with *failed (EEXIST: another object got the name first; *refused: an
  // object without a name that the system refuses to link).
  int __Publish(const BlockShape& block, FailedCall* failed, bool* refused) KL_NOTHROW;
  // Whether the object found under the name is of the use's kind: its block
  // carries a mark and it is exactly as big as its block (1); 0 when it
  // carries no mark, 2 when it is of another size; minus the error number
  // when it cannot be read.
  int __IsOfItsKind(const BlockShape& block, off_t* size) const KL_NOTHROW;
  // Whether the use's object (of status, its fstat) is still the one under
  // the name: 1 when it is, 0 when the name was removed (or leads to
  // another object), minus the error number when the name cannot be looked
  // at.
  int __UnderTheName(const struct stat& status) const KL_NOTHROW;
  // Opens the object of the name, or with make makes a new one
  // (OpenNewObject: under a temporary name with temporary), and lists the
  // use with the descriptor, at once for any fork, so that no child copies a
  // descriptor it does not know of; false, with errno (and, making, *failed),
  // when there is none.
  bool __OpenListed(bool make, bool temporary = false, FailedCall* failed = nullptr) KL_NOTHROW;
  // Marks the use ending, so that a fork from now on leaves the child none,
  // trading a shared descriptor for one of its own first when it can;
  // whether the use's lock is then its own to change.
  bool __StartEnding() KL_NOTHROW;
  // Closes the descriptor and takes the use off the list, at once for any
  // fork.
  void __Close() KL_NOTHROW;
  // A new descriptor of the object holding a use of it; -1 when there is
  // none to be had.
  int __NewUse() const KL_NOTHROW;
  // Trades a descriptor shared with a forked child or parent for a new one
  // of the use's own, when it can be had. Requires: the list's lock.
  void __Unshare() KL_NOTHROW;

  int fd_;
  bool made_;
  pid_t pid_;
  stringEx name_;
  // The temporary name of an object in the making, when it has one.
  stringEx temp_;
  stringEx companion_;
  RemoveName removeCompanion_;
  // The process's uses (from the open of the descriptor to its close), and
  // each one's marks, under the list's lock: set up (EndSetUp), held alone
  // (TakeAlone), ending, sharing its descriptor with a forked child or
  // parent; and, while a fork is under way, the descriptor it took for the
  // child (-1: none) or whether the child shares this one.
  CNameUse* prev_;
  CNameUse* next_;
  bool listed_;
  bool begun_;
  bool alone_;
  bool ending_;
  bool shared_;
  int childFd_;
  bool childShares_;
};

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NAMEUSE_H_
