// Helpers of the process component for reading memory maps.
#ifndef KELU_PROCESS_INTERNAL_PROCMAP_H_
#define KELU_PROCESS_INTERNAL_PROCMAP_H_

#include <vector>

#include "string/stringex.h"

namespace Kelu {
namespace internal {

// The memory map of pid in the map layout (platform/procfs.h), read with
// ReadProcFile (first size 24576).
stringEx ReadProcMapText(int pid);

// Replaces lines by views of the pieces of text between line feeds; the
// empty piece after a final line feed is one more line.
void SplitLines(const stringEx& text, std::vector<stringEx>& lines);

// A view of the text after the last blank of line (all of it without one).
stringEx LastField(const stringEx& line);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_PROCESS_INTERNAL_PROCMAP_H_
