// The wipe of one file: random passes, one all-ones and one all-zeros pass,
// written with direct I/O where the system allows it, each flushed to the
// device once before the next begins; then truncation, renaming through
// generated names in the file's own directory, and deletion. Only regular
// files are wiped. Every step acts on the file's name exactly as its
// directory holds it, relative to a descriptor of that directory, and on the
// inode that was checked: no symbolic link is followed below the pattern's
// directory, and each rename and the removal are checked just before (a
// rename just after too) against that inode: a name seen to name another
// file ends the wipe with nothing more moved or removed. (On an overlay, the
// copy of a lower-layer file that the open for writing makes in the upper
// layer is that file, under the identity the copy gives it.) Names go by path
// all the same, so a name swapped in the instant between a check and its
// call is acted on. The tool runs on its main thread alone; nothing here
// locks.
#ifndef KELU_TOOL_WIPE_H_
#define KELU_TOOL_WIPE_H_

#include <stddef.h>
#include <stdint.h>

#include <exception>

#include "crypto/randomgen.h"
#include "file/sysfile.h"
#include "string/stringex.h"

namespace Kelu {

// Random overwrite passes per file; 6 unless the command line sets it.
extern uint32_t g_randomPassNumber;

// The longest single write of a pass; each write is a whole number of the
// pass's blocks, so every one starts and ends on a cluster boundary.
constexpr size_t kMaxPassWrite = 4 << 20;

// The directory a pattern names, open for the run: the files of the listing
// are found below it.
struct WipeBase {
  int fd;         // a descriptor of the directory
  stringEx path;  // its full path, ending in "/", for the console and the log
};

// How far a wipe that did not finish got with the file's content.
enum class WipeContent {
  kUntouched,  // no write changed a byte: none was issued, or each one failed and its
               // region reads back as it was
  kPartly,     // a write may have changed bytes, not every pass ended: part of it may be left
  kDestroyed,  // every pass reached the device; a later step failed
  // As kUntouched, but the file was opened for writing, or its mode set, on
  // an overlay: a file of a lower layer was then copied whole to the
  // writable layer, where that copy stays.
  kCopiedUp,
};

// The outcome of one file's wipe.
struct WipeResult {
  bool wiped = false;  // overwritten, truncated, its name obscured and removed
  // When not wiped: why, in a few words for the console (controls escaped),
  // and what became of the content.
  stringEx reason;
  WipeContent content = WipeContent::kUntouched;
  // Set when the failure ends the run (the random source failed): the
  // caller reports the file as any failed one, then rethrows it.
  std::exception_ptr ending;
};

// Wipes and deletes the file at relative (names joined by "/", as the listing
// gave them) below base and logs the outcome under "vornel", with the path
// base.path + relative (control characters escaped). Not wiped when the file
// is missing or a directory, when something is mounted on its name, when a
// library failure (utilExp) stopped the work, or when the file or its
// directory was swapped for another (then nothing outside base's tree is
// touched and nothing is removed); also when its name could not be moved
// through every generated name or the directory could not be flushed after
// a move or the removal (the file is removed all the same). A file
// refused before a write changed any of its bytes keeps its content. A file
// another process locks is refused; on an overlay that lock is looked for
// before the open for writing, which copies a lower-layer file up: through a
// descriptor open for reading, or where the caller may not read the file in
// the system's lock table (locktable.h); a failure after that open with the
// content untouched is reported as kCopiedUp. Its mode
// is widened (owner write added, when the owner lacks it) only when the file
// cannot be opened for writing as it stands; a widened mode is put back
// whenever the file is not removed or another hard link keeps it, and a
// failure to put it back is part of the failed wipe's reason and log record,
// as is, after a later step's failure, a cluster that could not be told (the
// content is then left partly overwritten though every pass ended). A named
// file made to tell the cluster notes its directory for RemoveDeadProbes
// (probe.h).
// A file that grows while it is wiped has each new tail overwritten too, or
// is reported failed when it keeps growing. The random bytes come from
// random, else from a source of the routine's own made once the file is open.
// A failure of the random source (Crypto::crrndgenExp) gives a failed result
// like any other, with the failure in ending; a failed allocation leaves the
// routine. A signal that asks the run to stop (interrupt.h) stops the passes
// before their next write: the file is then not wiped and left as it stands,
// under its name; once every pass ended, the wipe goes on to the removal.
WipeResult WipeFile(const WipeBase& base, const stringEx& relative,
                    Crypto::CRandomPoolGen* random = nullptr);

// The same for a path as given, with a random source of its own: its
// directory part (up to the last "/", else the working directory) is opened
// as given, its last component is the name.
WipeResult WipeFile(const stringEx& path);

// What the passes did to the file's bytes, and how a failed write is told
// from one that changed nothing.
struct ContentWatch {
  // A descriptor of the file open for reading, or -1: then every write that
  // fails is taken to have changed bytes.
  int readFd = -1;
  // Set once the file's bytes may have changed: a write took some, or one
  // that failed or took none left the bytes it was given to cover reading
  // otherwise than before it (or they could not be read).
  bool touched = false;
};

// The overwriting passes on an open file, from offset from (a multiple of
// clusterSize) to end: randomPasses times one fresh cluster-sized block from
// random repeated over the range, then all 0xFF, then all 0x00, each pass from
// from in whole clusters (the last one may reach past end) and flushed to the
// device. No write reaches past the file's size before every byte within it
// is written: a pass over a range that ends inside a cluster writes the
// range's bytes up to end first and the rest of that cluster last (a file
// system may keep a small file's bytes inside its own records, and moves
// them elsewhere, unwritten, as the file grows). Writes come from a
// sector-aligned buffer, each at most kMaxPassWrite bytes; a short write is
// continued, except on a file open for direct I/O: there a write that is not
// whole sectors goes through the cache, and a write refused with EINVAL or
// EIO, or a short one, has its pass redone once through the cache (the
// descriptor's O_DIRECT flag cleared for the rest of the passes) before a
// failure is thrown. Keeps watch.touched. Returns the end of what each pass
// wrote (from when end is not past it). Throws sysfileExp (write, seek,
// flush), crrndgenExp, and interruptExp before a write once a signal asked
// the run to stop (interrupt.h).
// Requires: sectorSize and clusterSize above 0.
int64_t OverwritePasses(CSysFile& file, int64_t from, int64_t end, uint32_t sectorSize,
                        uint32_t clusterSize, uint32_t randomPasses, Crypto::CRandomPoolGen& random,
                        ContentWatch& watch);

}  // namespace Kelu

#endif  // KELU_TOOL_WIPE_H_
