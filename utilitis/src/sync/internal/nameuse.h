// One process's use of a named event, which keeps the event's names exactly
// as long as some process uses it, whoever created it. A use holds a
// descriptor of the event's shared-memory object of its own and, on it, a
// shared lock of the object's first byte (an open-file-description lock,
// which the system lets go of when its holder dies, also when it is killed).
// The use that ends and then takes that byte exclusively, so that no other
// use is left, removes the names: the event's lock's first, then the event's.
// A use begun on an object whose names were removed meanwhile (it has no link
// left) begins again on the name.
// The use that makes the object holds its set-up lock from before the object
// has its size until the block is ready (SetUpBlock lets it go), so that an
// object of full size, not ready, whose set-up lock is free, was left by a
// set-up that died, and anyone may set it up.
// Thread-safety: one object is used by one thread at a time.
#ifndef KELU_SYNC_INTERNAL_NAMEUSE_H_
#define KELU_SYNC_INTERNAL_NAMEUSE_H_

#include <stddef.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CShMem;

namespace sync_internal {

class CNameUse {
 public:
  // Begins a use of the object of the system name name (with its '/'), whose
  // block is size bytes and whose lock is the object of the system name
  // companion. With create, makes the object when it does not exist, and
  // sizes one nobody sized; otherwise waits up to kBlockWaitMs for its size.
  // Throws shmemExp as CShMem does when the object cannot be made (code 1)
  // or opened (code 2), eventExp code 1 when the use cannot be locked.
  CNameUse(const stringEx& name, const stringEx& companion, bool create, size_t size)
      KL_THROWS(eventExp, shmemExp);
  // Ends the use, and removes the names when it was the last. In a process
  // forked from the one that began it, only closes the descriptor: the use is
  // still its parent's.
  ~CNameUse();

  CNameUse(const CNameUse&) = delete;
  CNameUse& operator=(const CNameUse&) = delete;

  // The use's descriptor of the object.
  int Descriptor() const KL_NOTHROW { return fd_; }
  // Whether shm maps the object of this use.
  bool Covers(const CShMem& shm) const KL_NOTHROW;
  // Lets go of the set-up lock, once the block is ready, when this use holds
  // it (it made or sized the object, and found the block ready before it set
  // it up).
  void EndSetUp() KL_NOTHROW;

 private:
  // Makes sure the object has size bytes (see the constructor).
  void __Size(bool create, bool made, size_t size) KL_NOTHROW;

  int fd_;
  pid_t pid_;
  stringEx name_;
  stringEx companion_;
};

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NAMEUSE_H_
