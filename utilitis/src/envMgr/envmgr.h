// The environment manager's expansion of references in a text. Until a
// process-wide manager can be installed, the expansion is the plain
// environment expansion of ExpandEnvVars (misc/envvar.h).
//
// Thread-safety: as ExpandEnvVars.
#ifndef KELU_ENVMGR_ENVMGR_H_
#define KELU_ENVMGR_ENVMGR_H_

#include "string/stringex.h"

namespace Kelu {

// Replaces the references in text, in place, through the process-wide
// manager, or with ExpandEnvVars when no manager is installed.
void EnvMgrExpandVars(stringEx& text);

}  // namespace Kelu

#endif  // KELU_ENVMGR_ENVMGR_H_
