// The log file of a run, opened so that another user cannot turn it against
// the caller: a name planted in a shared directory neither redirects the
// log's writes to a file the caller may write nor lets another user read the
// wiped names. The tool runs on one thread; nothing here locks.
#ifndef KELU_TOOL_LOGFILE_H_
#define KELU_TOOL_LOGFILE_H_

#include "file/sysfile.h"
#include "string/stringex.h"
#include "walk.h"

namespace Kelu {

// Opens path (made absolute as CSysFile::Open makes it; links in its
// directory part are followed) for writing with a shared whole-file lock
// and empties it; a missing file is created with mode 0600. Only a regular
// file is taken: anything else at the name (a fifo, a socket, a device, a
// directory), or where a link there leads, is refused without being
// written, and the open never waits (a fifo without a reader) nor makes a
// terminal the process's own. At the last name, a symbolic link is followed
// only when the caller (the effective user) or the directory's owner owns
// it, and in a sticky directory that others may write an entry of any kind
// is taken only when one of them owns it: the rules of the kernel's
// protected_symlinks and protected_regular, the first one kept in every
// directory. The name is looked at and opened relative to a descriptor of
// its directory. Sets *id to the opened file's identity. Throws dirExp (the
// path cannot be made absolute), sysfileExp 4 (the directory, the open, the
// lock) or 23 (emptying), or fileExp 4 (a name refused, nothing written).
CSysFile OpenLogFile(const stringEx& path, FileId* id);

}  // namespace Kelu

#endif  // KELU_TOOL_LOGFILE_H_
