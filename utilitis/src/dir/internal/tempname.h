// Temporary names inside the directory component: the counter that
// temporary directory names start from, and new temporary files beside a
// file that is about to be replaced.
#ifndef KELU_DIR_INTERNAL_TEMPNAME_H_
#define KELU_DIR_INTERNAL_TEMPNAME_H_

#include <stdint.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CSysFile;

namespace internal {

// ((t << 16) | 0xDEAD) ^ t of the low 32 bits t of value (random bits).
uint32_t TempSubDirSeed(uint64_t value) KL_NOTHROW;

// A new empty file dir + "kl" + hexadecimal random bits + ".tmp" (dir in
// system form, taken as it is: empty or ending in "/"), created exclusively
// (never through a link) with permission under the umask and held open in
// file for writing under an exclusive lock; its path. dirExp 6 as
// CDir::GenTempFileName.
stringEx MakeTempFileIn(const stringEx& dir, CSysFile& file, int permission) KL_THROWS(dirExp);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_TEMPNAME_H_
