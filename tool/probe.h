// The mark of a probe file, and the removal of probes that runs which died in
// them left behind. Where the system makes no nameless files, the cluster of
// a file system is told by a file made for an instant beside the wiped one
// under a generated name "kl<hex>.tmp"; a run killed in that instant leaves
// it there. Each such file holds a mark only the tool writes: a fixed text
// and its maker's identity (the boot, the PID namespace, the pid and its
// start time), so that a later run can prove it a probe whose maker is gone,
// and leave alone anything else of that name (the library's temporary files
// look the same). The tool runs on one thread; nothing here locks.
#ifndef KELU_TOOL_PROBE_H_
#define KELU_TOOL_PROBE_H_

#include <stddef.h>

#include "string/stringex.h"
#include "wipe.h"

namespace Kelu {

// The most bytes a mark takes: far below the smallest block of any file
// system, so that a probe holding it holds what it would for one byte.
constexpr size_t kMaxProbeMark = 256;

// Writes this process's mark whole into the empty probe file open for
// writing at fd. False, with errno set, where a write failed.
bool WriteProbeMark(int fd);

// Notes the directory open at dirFd, at relativeDir below the run's base
// directory (names joined by "/", "" for the base itself), as one where this
// run made a probe file. At most 16 directories are noted.
void NoteProbeDirectory(int dirFd, const stringEx& relativeDir);

// Removes, from each directory noted below base (reached again as the wipe
// reaches a file's directory, and only where it is still the directory
// noted), the probe files that runs which died in them left, and forgets the
// directories: a regular file of a generated name ("kl", upper-case
// hexadecimal, ".tmp"), owned by the caller, of one link, whose whole content
// is a mark whose maker is proven gone: it was made before the machine last
// started, or by a process of the caller's PID namespace that is no longer
// there (no process has its pid, or one started at another time). A probe of
// a live maker, one whose maker lived in another PID namespace, and whatever
// cannot be looked at are left. Each is removed once the name is seen to
// hold still the file that was read, unchanged, and an Info record under
// "vornel" says so. At most kMaxProbeNames names of that form are looked at
// in a directory. Throws std::bad_alloc only.
void RemoveDeadProbes(const WipeBase& base);

constexpr size_t kMaxProbeNames = 256;

// Whether name has the form of a generated name: "kl", one to sixteen
// upper-case hexadecimal digits, ".tmp".
bool IsGeneratedName(const char* name);

}  // namespace Kelu

#endif  // KELU_TOOL_PROBE_H_
