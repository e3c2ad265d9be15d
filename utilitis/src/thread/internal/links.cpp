#include "thread/internal/links.h"

#include "TextConv/sysconv.h"
#include "platform/loghook.h"

namespace Kelu {
namespace thread_internal {

void ClearThreadCaches() KL_NOTHROW {
  ReleaseThreadConverters();
  // The string classes' compiled-pattern cache entries (defined with the
  // regular-expression engine). Only the first use in the process can throw.
  try {
    stringEx::regex_cache_clear();
    wstringEx::regex_cache_clear();
  } catch (...) {
  }
}

void LogThreadFatal(const stringEx& message) KL_NOTHROW {
  HookLog(HOOK_LOG_FATAL, stringEx("util.trd.imp"), message);
}

}  // namespace thread_internal
}  // namespace Kelu
