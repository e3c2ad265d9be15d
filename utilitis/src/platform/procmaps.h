// The memory map of a process as this host's /proc lists it
// ("/proc/<pid>/maps"): one range for each line that maps a file.
// Thread-safety: no shared state; call from any thread.
#ifndef KELU_PLATFORM_PROCMAPS_H_
#define KELU_PLATFORM_PROCMAPS_H_

#include <stdint.h>

#include <vector>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// One mapped range of a file: [start, end) and the path as the map lists it.
struct MAPPED_FILE_RANGE {
  uint64_t start;
  uint64_t end;  // exclusive
  stringEx path;
};

// Empties out and appends, in the order of the lines, one range for each line
// of process pid's map whose path field starts with "/" (anonymous, stack and
// other pseudo ranges are skipped). Throws fileExp 4 when the map cannot be
// opened and 7 when it cannot be read.
void ReadMappedFiles(std::vector<MAPPED_FILE_RANGE>& out, int pid) KL_THROWS(fileExp);

// The parser behind ReadMappedFiles: the ranges of a map's whole text.
void ParseMappedFiles(std::vector<MAPPED_FILE_RANGE>& out, const stringEx& text);

}  // namespace Kelu

#endif  // KELU_PLATFORM_PROCMAPS_H_
