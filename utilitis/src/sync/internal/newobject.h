// The making of an object that carries the locks of a named object's users
// (a named mutex's or event's object, a named semaphore's users' object): it
// is made without a name, given its permission bits and whatever its maker
// puts in it first, and only then its name. So no process ever comes by a
// name whose object is half-made, and a maker that fails (a full /dev/shm)
// or dies first leaves no name at all. Only the users who may write such an
// object may open it: a user who may only read it could take its locks and
// block those who use it.
// Where the system refuses to make a file without a name (O_TMPFILE), or to
// link one, the object is made under a random name in a directory of its
// own beside the names (mode 0700, so nobody else reaches it meanwhile), and
// renamed or linked to its name without replacing anything; the maker
// removes that directory, and only that, again. A maker killed meanwhile
// leaves the directory (".kelu-new-", its process id, '-' and random
// letters) but no name; one killed between the link and the removal of the
// temporary name leaves the object under its name, the directory holding a
// second link of it.
#ifndef KELU_SYNC_INTERNAL_NEWOBJECT_H_
#define KELU_SYNC_INTERNAL_NEWOBJECT_H_

#include <sys/types.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// A system call that failed: its name as a message shows it, the open flags
// it was given (-1: it opens nothing), and its error number.
struct FailedCall {
  const char* call;
  int flags;
  int err;
};

// Whether err is how a system, a container profile or a file system refuses
// a call or a flag it lacks (ENOSYS, EPERM, EINVAL, EOPNOTSUPP), for which
// an equally safe older way is taken.
bool IsRefusal(int err) KL_NOTHROW;

// The permission bits mode leaves to the users of a lock-carrying object: a
// class of users that may not write gets no access at all (0644: 0600).
mode_t UsersOnlyMode(mode_t mode) KL_NOTHROW;

// A new object in the shared-memory directory, open for reading and writing,
// whose permission bits are 0666 less the umask, then UsersOnlyMode of them:
// without a name, or, with named or where the system refuses that, under a
// temporary name whose path goes to *temp (else emptied). -1 with *failed
// (and nothing left behind) when it cannot be made.
int OpenNewObject(bool named, stringEx* temp, FailedCall* failed) KL_NOTHROW;

// Gives the new object open at fd (made by OpenNewObject, with its *temp)
// the system name of a named object (with its leading '/'), never replacing
// another; the temporary name and its directory are gone (*temp emptied)
// once it has its name. 0, or the error number with *failed (EEXIST: another
// object has the name; EINVAL: the system takes no such name). *refused
// tells an object without a name that the system refuses to link at all: it
// is made again with a temporary name.
int NameObject(int fd, stringEx* temp, const stringEx& name, FailedCall* failed,
               bool* refused) KL_NOTHROW;

// The path of the file that shm_open finds for the system name of a named
// object (with its leading '/'): false where shm_open takes no such name
// (none, or more than one component, or too long). Throws std::bad_alloc.
bool ObjectPath(const stringEx& name, stringEx* path);

// Removes the temporary name of an object whose making failed, and its
// directory: only what OpenNewObject made. Empties temp.
void DropTemporary(stringEx* temp) KL_NOTHROW;

// Gives the new object open at fd the space of its first size bytes, so a
// full file system fails here (ENOSPC) rather than at a touch of a view:
// allocated, or written with zeros where the system refuses to allocate.
// Requires: nobody else has the object yet. 0, or the error number with
// *failed.
int GiveSpace(int fd, off_t size, FailedCall* failed) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NEWOBJECT_H_
