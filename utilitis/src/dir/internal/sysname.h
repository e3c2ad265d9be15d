// The directory component's gate for narrow paths: a path holding a NUL would
// reach the system cut at the NUL and name another file, so every operation
// that hands a path to the system refuses it first.
#ifndef KELU_DIR_INTERNAL_SYSNAME_H_
#define KELU_DIR_INTERNAL_SYSNAME_H_

#include <stdint.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// True when path can reach the system as it is (IsSysName).
bool IsSysPath(const stringEx& path) KL_NOTHROW;

// Throws dirExp code (errno EINVAL) naming where, the path shown with its NUL
// written out (SysNameShown) and the reason, unless path can reach the system.
void RequireSysPath(const char* where, int32_t code, const stringEx& path) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_SYSNAME_H_
