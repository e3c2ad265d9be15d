#include "thread/internal/links.h"

#include "TextConv/sysconv.h"
#include "platform/loghook.h"

namespace Kelu {
namespace thread_internal {

void ClearThreadCaches() KL_NOTHROW { ReleaseThreadConverters(); }

void LogThreadFatal(const stringEx& message) KL_NOTHROW {
  HookLog(HOOK_LOG_FATAL, stringEx("util.trd.imp"), message);
}

}  // namespace thread_internal
}  // namespace Kelu
