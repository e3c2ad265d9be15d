// The system's table of held file locks (/proc/locks), read to tell whether
// another process holds a lock on a file without opening it: opening an
// overlay's lower-layer file for writing copies it whole to the writable
// layer first, and a caller that may write a file but not read it has no
// other way to look. The tool runs on one thread; nothing here locks.
#ifndef KELU_TOOL_LOCKTABLE_H_
#define KELU_TOOL_LOCKTABLE_H_

#include <stddef.h>

#include "walk.h"

namespace Kelu {

// Whether the lines of the table in text (length bytes) list a lock held on
// the file id: a whole-file (FLOCK), record (POSIX) or open file
// description's (OFDLCK) lock, of either kind and any range; a lock waited
// for ("->"), a lease and a line of another layout do not count. The table
// names a file by the major and minor number of its file system's device
// and its inode number; a file of an overlay by the overlay's own device
// (the one its directories show) and the inode number the file shows. A
// last line without its line feed counts too.
bool LockTableLists(const char* text, size_t length, const FileId& id);

// Reads the system's table: 1 when it lists a lock held on id, 0 when it
// lists none, -1 with errno set when it cannot be read to its end (no
// /proc, no descriptor left, or a line longer than any the system writes:
// EOVERFLOW).
int LockTableHolds(const FileId& id);

}  // namespace Kelu

#endif  // KELU_TOOL_LOCKTABLE_H_
