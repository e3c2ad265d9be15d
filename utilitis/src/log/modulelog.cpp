#include "log/modulelog.h"

namespace Kelu {

// No default log can be installed yet, so every call finds none and is skipped.

void LogDebugF(const char*, const char*, ...) KL_NOTHROW {}

}  // namespace Kelu
