// The making of an object that carries the locks of a named object's users
// (a named mutex's or event's object, a named semaphore's users' object): it
// is made without a name, given its permission bits and whatever its maker
// puts in it first, and only then its name. So no process ever comes by a
// name whose object is half-made, and a maker that fails (a full /dev/shm)
// or dies first leaves no name at all. Only the users who may write such an
// object may open it: a user who may only read it could take its locks and
// block those who use it.
#ifndef KELU_SYNC_INTERNAL_NEWOBJECT_H_
#define KELU_SYNC_INTERNAL_NEWOBJECT_H_

#include <sys/types.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// The permission bits mode leaves to the users of a lock-carrying object: a
// class of users that may not write gets no access at all (0644: 0600).
mode_t UsersOnlyMode(mode_t mode) KL_NOTHROW;

// A new object without a name in the shared-memory directory, open for
// reading and writing, whose permission bits are 0666 less the umask, then
// UsersOnlyMode of them; -1 with errno.
int OpenUnnamedObject() KL_NOTHROW;

// Gives the object without a name open at fd the system name of a named
// object (with its leading '/'): 0, or the error number (EEXIST: another
// object has the name; EINVAL: the system takes no such name).
int NameObject(int fd, const stringEx& name) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NEWOBJECT_H_
