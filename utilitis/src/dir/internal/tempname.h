// The counter that temporary directory names start from.
#ifndef KELU_DIR_INTERNAL_TEMPNAME_H_
#define KELU_DIR_INTERNAL_TEMPNAME_H_

#include <stdint.h>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// ((t << 16) | 0xDEAD) ^ t of the low 32 bits t of value (random bits).
uint32_t TempSubDirSeed(uint64_t value) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_TEMPNAME_H_
