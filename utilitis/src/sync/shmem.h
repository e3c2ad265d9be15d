// CShMem: a named POSIX shared-memory object and one view of it mapped from
// its start, both held for the life of the CShMem. The CShMem whose
// construction created the object removes its name again when it is
// destroyed; one that only opened an existing object never does.
// Names: a name without a leading '/' (or an empty one) gets one in front; a
// wide name is converted to the system encoding first, and one without an
// exact system form is refused (shmemExp code 1 when creating, 2 when
// opening, with the reason), so no other object is opened in its place. The
// named mutex and event, built on this object, refuse such names the same way.
// Thread-safety: one CShMem is used by one thread at a time. What the view
// holds is its users' to synchronise (the named mutex and event keep
// process-shared POSIX objects in it).
// A cancellation of the thread held off while a constructor made or opened
// the object (or as a view was let go of before) acts as the constructor
// ends, which then leaves nothing, as after a failure.
// A view that holds a robust mutex which the thread letting it go still
// holds stays mapped while that thread's list of robust mutexes reaches it:
// the C library's later locks and unlocks of other robust mutexes change the
// list through its entries, and the system walks it at the holder's end to
// hand the mutex on to its next locker. The view is unmapped once the list no
// longer reaches it (the mutex unlocked through another view), at the
// latest as its thread ends (the mutex then handed on as at the thread's
// death); the making or letting go of any view looks (sync/internal/views.h).
// Only the list of the thread that lets the view go is looked at (and, for
// the named mutex, that of the thread holding it through its object): a
// program's own mutex in the view that another of its threads holds is the
// program's to unlock before the view goes.
//
//   CShMem block("my.block", 4096, SHMEM_READ_WRITE, nullptr);   // create, or open
//   CShMem view("my.block", SHMEM_READ, nullptr);                // open, map it all
//   memcpy(out, view.GetAddress(), view.GetSize());
#ifndef KELU_SYNC_SHMEM_H_
#define KELU_SYNC_SHMEM_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

namespace sync_internal {
struct ShMemAccess;
struct ViewAccess;
}  // namespace sync_internal

// Access values of a CShMem. SHMEM_READ and SHMEM_READ | SHMEM_EXECUTE open
// the object read-only; every other value opens it for reading and writing.
// SHMEM_WRITE maps with reading allowed too (a mapping needs a readable
// descriptor). SHMEM_COPY_ON_WRITE maps a private copy, readable and writable,
// whose changes stay in this process. A value with other bits fails to map.
const int SHMEM_READ = 1;
const int SHMEM_WRITE = 2;
const int SHMEM_EXECUTE = 4;
const int SHMEM_READ_WRITE = SHMEM_READ | SHMEM_WRITE;
const int SHMEM_COPY_ON_WRITE = 0x40000000;

// Codes of shmemExp.
const int SHMEM_ERR_CREATE = 1;  // creating or sizing the object
const int SHMEM_ERR_OPEN = 2;    // opening it or reading its state
const int SHMEM_ERR_MAP = 3;     // mapping the view
const int SHMEM_ERR_CLOSE = 4;   // closing, removing the name or unmapping

class CShMem {
 public:
  // Creates the object with size bytes (permission bits 0666 less the umask)
  // and maps size bytes of it, or opens the object when it exists: then its
  // content stays, it grows to size bytes when it is smaller (never shrinks,
  // also while another process sizes it), and this CShMem does not remove
  // it. The space of the size bytes is taken then, so a full file system
  // fails here (code 1, ENOSPC) rather than at a touch of the view. address
  // is a hint for the view's start (null: any). Throws shmemExp codes 1 to
  // 4; a created object is removed again.
  CShMem(const char* name, size_t size, int access, void* address) KL_THROWS(shmemExp);
  CShMem(const wchar_t* name, size_t size, int access, void* address) KL_THROWS(shmemExp);
  // Opens an existing object and maps all of it. Throws shmemExp code 2
  // (code 3 for an empty object, which cannot be mapped).
  CShMem(const char* name, int access, void* address) KL_THROWS(shmemExp);
  CShMem(const wchar_t* name, int access, void* address) KL_THROWS(shmemExp);
  // Unmaps the view (or leaves it until no thread's list of robust mutexes
  // reaches it, above), closes the descriptor and, for the creator, removes
  // the name. Throws shmemExp code 4, except while another exception
  // propagates.
  ~CShMem() KL_THROWS(shmemExp);

  CShMem(const CShMem&) = delete;
  CShMem& operator=(const CShMem&) = delete;

  // The start of the view.
  void* GetAddress() const KL_NOTHROW { return _address; }
  // The view's length in bytes.
  uint64_t GetSize() const KL_NOTHROW { return _size; }
  // Whether this CShMem created the object (and removes its name).
  bool IsCreator() const KL_NOTHROW { return !_name.empty(); }
  // The created object's system name (with its '/'), else empty.
  const stringEx& GetName() const KL_NOTHROW { return _name; }

 private:
  // The named mutex and event lock the object itself while they set it up.
  friend struct sync_internal::ShMemAccess;
  // The named mutex tells which other thread's list reaches the view.
  friend struct sync_internal::ViewAccess;

  void __Create(stringEx& name, size_t size, int access, void* address) KL_THROWS(shmemExp);
  void __Open(stringEx& name, int access, void* address) KL_THROWS(shmemExp);
  // Acts on a cancellation held off meanwhile, letting go of what was made.
  void __TakeUpCancellation() KL_THROWS(shmemExp);

  int _fd;
  void* _address;
  uint64_t _size;
  stringEx _name;
  // The thread of this process whose list of robust mutexes reaches the view
  // (set by the named mutex when another thread holds it there); 0: the
  // thread that lets the view go, whose list is looked at then.
  pid_t _viewHolder;
};

}  // namespace Kelu

#endif  // KELU_SYNC_SHMEM_H_
