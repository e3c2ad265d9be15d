// Which process a store's working file belongs to (reg_internal::ThisProcess).
#include <unistd.h>

#include "platform/forkrules.h"
#include "registry/internal/regcore.h"

namespace Kelu {
namespace reg_internal {

uint64_t ThisProcess() KL_NOTHROW {
  // The forks down the line tell apart a child that was given a forebear's
  // number again; the number tells apart a child that a fork without the
  // handlers made.
  return ForksDownTheLine() << 32 | static_cast<uint32_t>(getpid());
}

}  // namespace reg_internal
}  // namespace Kelu
