#include "log/defaultlog.h"

namespace Kelu {

// No default log can be installed yet, so every call finds none and is skipped.

void LogFatal(const stringEx&, const stringEx&) KL_NOTHROW {}

void LogFatalF(const char*, const char*, ...) KL_NOTHROW {}

void FlushDefaultLog() KL_NOTHROW {}

}  // namespace Kelu
