#include "string/unicode.h"

namespace Kelu {
namespace internal {

#include "string/internal/unicode_data.inc"

}  // namespace internal
}  // namespace Kelu
