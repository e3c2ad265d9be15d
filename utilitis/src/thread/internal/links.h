// The thread module's links to services of higher components: the per-thread
// caches a thread clears at its end and the fatal records of the start
// routine. Each is called from here only.
#ifndef KELU_THREAD_INTERNAL_LINKS_H_
#define KELU_THREAD_INTERNAL_LINKS_H_

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace thread_internal {

// Releases what the calling thread keeps cached in other components (its
// text converters and compiled-pattern cache entries); called at the end of
// every thread run.
void ClearThreadCaches() KL_NOTHROW;

// One Fatal record under "util.trd.imp" in the default log (none without one).
void LogThreadFatal(const stringEx& message) KL_NOTHROW;

}  // namespace thread_internal
}  // namespace Kelu

#endif  // KELU_THREAD_INTERNAL_LINKS_H_
