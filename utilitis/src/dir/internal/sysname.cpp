/*
 * Applies the shared system-name check to directory paths, either as a yes-or-no test or as a
 * demand that throws dirExp carrying the caller's code.
 */
#include "dir/internal/sysname.h"

#include "TextConv/convfuncs.h"

namespace Kelu {
namespace internal {

bool IsSysPath(const stringEx& path) KL_NOTHROW { return IsSysName(path, nullptr); }

void RequireSysPath(const char* where, int32_t code, const stringEx& path) KL_THROWS(dirExp) {
  RequireSysName<dirExp>(path, where, "the path cannot reach the system", "path", code);
}

}  // namespace internal
}  // namespace Kelu
