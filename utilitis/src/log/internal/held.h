// The logging thread's side of holding lines back (CLogLineWriter,
// log/logger.h): it says, around the writing of each record, whether more
// records wait behind it, and learns whether a logger held lines back.
// Both flags belong to the calling thread.
#ifndef KELU_LOG_INTERNAL_HELD_H_
#define KELU_LOG_INTERNAL_HELD_H_

#include "string/throws.h"

namespace Kelu {
namespace log_internal {

// Lets the line writers of the calling thread hold lines back (true) or not.
void SetRecordsFollow(bool follow) KL_NOTHROW;
// True when a line writer held a line back on this thread since the last
// call; clears the flag.
bool TakeLinesHeld() KL_NOTHROW;

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_HELD_H_
