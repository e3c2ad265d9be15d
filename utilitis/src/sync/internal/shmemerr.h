// The failures CShMem reports for an object it cannot make or open, for the
// named event, which opens the object of its name before its CShMem does:
// what it reports is then what the CShMem would have.
#ifndef KELU_SYNC_INTERNAL_SHMEMERR_H_
#define KELU_SYNC_INTERNAL_SHMEMERR_H_

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// The system form of a wide object name; a name without an exact one is
// refused with shmemExp code (1 creating, 2 opening), so that no other object
// is opened in its place.
stringEx WideObjectName(const wchar_t* name, int code) KL_THROWS(shmemExp);
// shmemExp code 1, "CreateSharedMemoryObject - failed create shared memory
// object", for the system name and the open flags of the creation.
[[noreturn]] void ThrowCreateObjectFailure(const stringEx& name, int flags, int err)
    KL_THROWS(shmemExp);
// shmemExp code 2, "OpenSharedMemoryObject - failed create shared memory
// object".
[[noreturn]] void ThrowOpenObjectFailure(const stringEx& name, int flags, int err)
    KL_THROWS(shmemExp);

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_SHMEMERR_H_
