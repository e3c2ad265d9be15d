// The tree below a pattern's directory, reached by descriptors only: the
// listing of the files that match the pattern, and the way back to the
// directory of one of them. No symbolic link below the pattern's directory is
// followed, so a directory swapped for a link after the listing leads nowhere
// outside the tree. The tool runs on one thread; nothing here locks.
#ifndef KELU_TOOL_WALK_H_
#define KELU_TOOL_WALK_H_

#include <sys/types.h>

#include <vector>

#include "dir/mountplace.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// A directory that the walk could not enter or read.
struct UnwalkedDir {
  stringEx path;  // below the walked directory, ending in "/" (empty: that directory)
  int err;        // errno of the call that failed
  // Not entered because nothing could tell whether something is mounted
  // there (err: why, kMountSourceNone where no call failed).
  bool mountUnknown = false;
};

// A file's identity: the device it lives on and its inode there.
struct FileId {
  dev_t dev;
  ino_t ino;
};

// A file the walk leaves out (one that carries the run's report).
struct SkipFile {
  FileId id;
  // Empty unless the file's file system may give the file another inode
  // under another spelling of its name (a FUSE file system that folds case,
  // as exFAT through FUSE): then the file's full path as the system names it
  // and its last name, both folded (FoldName); a name whose path folds the
  // same is taken for the file, unless its directory's listing shows it to
  // be another file: the listing holds ownName (the file's last name as the
  // system names it, not folded) and the other spelling as two entries, which
  // a directory that folds case cannot hold.
  stringEx foldedPath;
  stringEx foldedName;
  stringEx ownName;
};

// The file open at fd, whose identity is id, as the walk leaves it out. On a
// FUSE file system the file's full path as the system names the descriptor's
// file (else path, the full path it was opened by, when not empty) is asked
// under another spelling: unless that names nothing or the same inode, the
// folded path and name are kept. Throws std::bad_alloc only.
SkipFile IdentifyFile(int fd, const FileId& id, const stringEx& path);

// text folded as a file system that folds case compares names: each
// character of a valid UTF-8 sequence by its simple case folding, every other
// byte as it is.
stringEx FoldName(const stringEx& text);

// A matching name of a file the walk was told to leave out.
struct SkippedFile {
  stringEx path;  // as in FileListing::files
  size_t which;   // the file's index in the list of files to leave out
  // Taken for that file by the folded spelling of its path, its inode being
  // another, where the directory's listing could not show it to be another
  // file: the file system cannot tell whether it is the same file.
  bool byName;
};

// What a walk found, in walk order.
struct FileListing {
  // Paths below the walked directory: names joined by "/", exactly as the
  // directory entries hold them.
  std::vector<stringEx> files;
  std::vector<UnwalkedDir> unwalked;
  std::vector<SkippedFile> skipped;
};

// Lists the directory open at dirFd (a descriptor that can be read): every
// entry but a directory whose name matches pattern ("?" stands for one
// UTF-8 character, or one byte where the name is no valid UTF-8 there, "*"
// for any run; hidden names included) and, with recursive, the same in
// every subdirectory, the files of a directory before its subdirectories.
// A pattern without "*" or "?" is a name, looked up as the system looks it
// up (on a file system that folds case, any spelling finds the file) and
// listed as given. Subdirectories that are symbolic links are not entered; a
// link to anything else, or that leads nowhere, is listed as a file. A name of one of the files of
// skip goes to skipped instead. A directory whose entries (or the name
// looked up) cannot be looked at counts as not walked. Depth is bounded by
// the descriptors the process may hold, not by the length of a path. Once a
// signal asked the run to stop (interrupt.h), the walk ends where it is: the
// listing is then not whole. Throws std::bad_alloc only.
void ListFiles(int dirFd, const stringEx& pattern, bool recursive,
               const std::vector<SkipFile>& skip, FileListing& out);

// Opens the directory at path below the directory open at baseFd (names
// joined by "/", none empty, "." or ".."), with open flags flags (O_PATH or
// O_RDONLY; O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added). No symbolic
// link is followed on the way and the walk never leaves baseFd's tree: one
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has
// it, else (the call missing, or refused as by a container profile) one
// openat per component. Returns the descriptor, or -1 with errno (ELOOP or
// ENOTDIR for a link on the way, ENOENT for a missing name).
int OpenDirBeneath(int baseFd, const stringEx& path, int flags) KL_NOTHROW;

// Whether something is mounted on the name of the file open at fd (any
// descriptor, O_PATH included), found in the directory open at dirFd: the
// two lie on different mounts. Their mount ids tell it (dir/mountplace.h),
// never their devices: a file bind-mounted from the same file system keeps
// its device number. kUnknown, with the reason, where no source can tell.
MountAnswer IsMountedOn(int fd, int dirFd) KL_NOTHROW;

// text as the console and the log show a name: every control character and
// every backslash written as an escape (\n, \t, \\, else a backslash
// and three octal digits per byte), so that each shown text maps back to
// exactly one byte string. Controls are the bytes below 0x20 and 0x7F, U+0080
// to U+009F in UTF-8 (bytes C2 80 to C2 9F), the bytes 0x80 to 0x9F that are
// no part of a valid UTF-8 sequence, the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators (U+2028, U+2029): a file name can neither start a line
// of its own, nor reorder what a terminal shows, nor drive the terminal from
// the console or the log.
stringEx EscapeControls(const stringEx& text);

}  // namespace Kelu

#endif  // KELU_TOOL_WALK_H_
