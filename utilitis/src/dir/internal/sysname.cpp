#include "dir/internal/sysname.h"

#include <errno.h>

#include "TextConv/convfuncs.h"
#include "string/errmsg.h"

namespace Kelu {
namespace internal {

bool IsSysPath(const stringEx& path) KL_NOTHROW { return IsSysName(path, nullptr); }

void RequireSysPath(const char* where, int32_t code, const stringEx& path) KL_THROWS(dirExp) {
  stringEx reason;
  if (IsSysName(path, &reason)) return;
  ThrowError<dirExp>(CErrMsg(where, "the path cannot reach the system")
                         .Field("path", SysNameShown(path))
                         .Field("reason", reason),
                     EINVAL, code);
}

}  // namespace internal
}  // namespace Kelu
