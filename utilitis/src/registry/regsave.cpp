// Saving a store to a file.
#include "registry/internal/regcore.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

void CFakeRegistry::Save(const stringEx& file, int32_t offset) KL_THROWS(regExp) {
  CFastLockGuard handleGuard(HandleLock, reg_internal::Spin());
  if (Node == nullptr) throw reg_internal::InvalidObject("Save");
  (void)offset;
  // The binary image has no writer in this build yet: a save fails, and no
  // file is touched, so nothing on disk is ever overwritten with less.
  throw regExp(CErrMsg("CFakeRegistry::Save", "failed open file")
                   .Label("  file name = ", file)
                   .Inner(stringEx("the binary image writer is not available"))
                   .Text(),
               5);
}

}  // namespace Kelu
