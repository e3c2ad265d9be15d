// Expansion through the environment manager.
#include "envMgr/envmgr.h"

#include "misc/envvar.h"

namespace Kelu {

void EnvMgrExpandVars(stringEx& text) { text = ExpandEnvVars(text); }

}  // namespace Kelu
