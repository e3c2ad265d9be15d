// The failures CShMem reports for an object it cannot make or open, for the
// named mutex and event, which open the object of their name (their use of
// it, CNameUse) before their CShMem does: what they report is then what the
// CShMem would have.
#ifndef KELU_SYNC_INTERNAL_SHMEMERR_H_
#define KELU_SYNC_INTERNAL_SHMEMERR_H_

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/internal/nameuse.h"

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
// The same for a new object whose making failed in another call than
// shm_open: the message names that call ("failed call"), with the flags of
// an open.
[[noreturn]] void ThrowMakeObjectFailure(const stringEx& name, const FailedCall& failed)
    KL_THROWS(shmemExp);
// shmemExp code 2, "OpenSharedMemoryObject - failed create shared memory
// object".
[[noreturn]] void ThrowOpenObjectFailure(const stringEx& name, int flags, int err)
    KL_THROWS(shmemExp);

// The system name of an object name as the caller gives it (CShMem's): with
// its '/', a wide one refused as WideObjectName does.
stringEx ObjectSystemName(const char* name);
stringEx ObjectSystemName(const wchar_t* name, int code) KL_THROWS(shmemExp);

// A use of an object that cannot be made or opened fails as its CShMem
// would; the owner says how a use that cannot begin fails.
class CShMemUseFailure : public INameUseFailure {
 public:
  [[noreturn]] void CannotMake(const stringEx& name, const FailedCall& failed) const override {
    ThrowMakeObjectFailure(name, failed);
  }
  [[noreturn]] void CannotOpen(const stringEx& name, int flags, int err) const override {
    ThrowOpenObjectFailure(name, flags, err);
  }

 protected:
  ~CShMemUseFailure() = default;
};

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_SHMEMERR_H_
