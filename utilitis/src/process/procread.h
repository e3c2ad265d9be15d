// Readers of the process file system (platform/procfs.h names its files):
// whole files, the memory map of a process as mapped files and as regions,
// and symbolic links resolved to absolute paths. Every other user of /proc in
// the library goes through them.
//
// The readers let the failures of the layers below through: sysfileExp from
// opening and reading (a process that has ended: code 4), dirExp from the path
// functions, and their own fileExp.
//
// Thread-safety: no shared state; each call works on its own file and buffers.
//
//   std::vector<PROC_MAP_ENTRY> map;
//   ReadProcMap(map, getpid());   // every mapped file with its address range
#ifndef KELU_PROCESS_PROCREAD_H_
#define KELU_PROCESS_PROCREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/procfs.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace Kelu {

// One mapped file of a process.
struct PROC_MAP_ENTRY {
  uint64_t start;  // first address of the region
  uint64_t end;    // first address after the region
  stringEx path;   // absolute path of the mapped file
};

// One region of a process.
struct PROC_REGION_ENTRY {
  uint64_t start;
  uint64_t end;
  uint32_t protection;  // 1 readable, 2 writable, 4 executable
};

// Reads the file at path (opened exactly as given) whole into out, reading
// until its end into a buffer of firstSize bytes that doubles whenever it
// fills (a firstSize of 0 starts at 1). fileExp 7 ("failed read specified
// proc file", "size too big") when the buffer would pass PROC_FILE_MAX_SIZE
// (out is then empty, or untouched when firstSize was already too large);
// sysfileExp 4 or 7 when opening or reading fails.
void ReadProcFile(stringEx& out, const stringEx& path, size_t firstSize);
void ReadProcFile(byteEx& out, const stringEx& path, size_t firstSize);

// Replaces out by the mapped files of process pid, in map order: one entry
// per region that a file backs (a file mapped several times appears several
// times). The path is the rest of the map's line after the inode field,
// blanks included, as the map writes it (its escapes kept); a " (deleted)"
// mark after it is dropped.
void ReadProcMap(std::vector<PROC_MAP_ENTRY>& out, int pid);

// Replaces out by every line of the memory map of pid as a region, the empty
// line after the final line feed included ({0, 0, 0}).
void ReadProcRegions(std::vector<PROC_REGION_ENTRY>& out, int pid);

// The target of the symbolic link at path, whole (a target the system marks
// as removed loses that mark), made absolute against the working directory.
// A relative target that names no existing file is looked up with
// CDir::FindInPath first. fileExp 35 when the link cannot be read (its dirExp
// when the search fails; "path name is too long" for a target of a megabyte
// or more; a path holding a NUL, which would name another link); out is then
// empty.
//   PosixReadLink(path, "/proc/self/exe")  // the running program
void PosixReadLink(stringEx& out, const stringEx& path);

}  // namespace Kelu

#endif  // KELU_PROCESS_PROCREAD_H_
