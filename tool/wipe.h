// The wipe of one file: random passes, one all-ones and one all-zeros pass,
// each forced to the device with direct and synchronous I/O where the system
// allows it; then truncation, renaming through generated names in the file's
// own directory, and deletion. Only regular files are wiped, never through a
// symbolic link. The tool runs on its main thread alone; nothing here locks.
#ifndef KELU_TOOL_WIPE_H_
#define KELU_TOOL_WIPE_H_

#include <stddef.h>
#include <stdint.h>

#include "crypto/randomgen.h"
#include "file/sysfile.h"
#include "string/stringex.h"

namespace Kelu {

// Random overwrite passes per file; 6 unless the command line sets it.
extern uint32_t g_randomPassNumber;

// The longest single write of a pass; each write is a whole number of the
// pass's blocks, so every one starts and ends on a cluster boundary.
constexpr size_t kMaxPassWrite = 1 << 20;

// Wipes and deletes the file at path (a full path) and logs the outcome under
// "vornel". False when the path is missing or a directory, or when a library
// failure (utilExp) stopped the work; the file may then be partly overwritten,
// but a file refused before its first write keeps its content and mode. A
// failure of the random source (Crypto::crrndgenExp) or of an allocation
// leaves the routine.
bool WipeFile(const stringEx& path);

// The overwriting passes on an open file of size bytes: randomPasses times
// one fresh cluster-sized block from random repeated over the file, then all
// 0xFF, then all 0x00, each pass from offset 0 in whole clusters (the last one
// may reach past the end) and flushed to the device. Writes come from a
// sector-aligned buffer, each at most kMaxPassWrite bytes; a short write is
// continued. Throws sysfileExp (write, seek, flush) and crrndgenExp.
// Requires: sectorSize and clusterSize above 0.
void OverwritePasses(CSysFile& file, int64_t size, uint32_t sectorSize, uint32_t clusterSize,
                     uint32_t randomPasses, Crypto::CRandomPoolGen& random);

}  // namespace Kelu

#endif  // KELU_TOOL_WIPE_H_
