// CDir: a directory object and the static path and file-status services of the
// library. A CDir holds the absolute path of one directory, always ending in
// "/" once opened (empty before and after a failed Open); relative names are
// resolved against it. The static members turn any text into paths: separator
// unification ("\" becomes "/"), conversion to an absolute normalised path,
// splitting into directory, name, stem and extension, the well-known
// directories, directory creation and file status.
//
// Paths are narrow text in the system encoding. Nothing is cached: every call
// asks the file system, the working directory and the environment afresh. A
// path holding a NUL names no file (the system would take the part before
// it): an operation that would hand it to the system throws its own code with
// errno EINVAL, and the status queries answer false.
//
// One reading of "." and ".." holds for every operation that takes a name
// (the file and tree operations, their forced forms, whole files, backups,
// attributes, links, directory creation and the status queries): the one of
// ConvToFullPath, on the text. ".." takes away the name before it, so that
// "d/lnk/../f" is "d/f" wherever the link d/lnk leads; a relative path
// climbs above the working directory as the system climbs. Only the text of
// a symbolic link itself is read as the system reads it, from the link's
// directory. A relative name is taken in the working directory itself (by
// its descriptor, not a text of it), so it works at any depth, also below
// PATH_MAX's reach; messages show it made full where a full path can be had.
//
// A move, copy, backup or restore to a new name never replaces what another
// process puts at that name meanwhile: renames refuse to replace, or where
// the file system refuses that (FUSE servers), go to a name just shown free
// (dir/freerename.h says what holds in between); none of them needs hard
// links, which some file systems (exFAT) lack.
//
// The sharing locks that copies, moves and whole-file reads and writes take
// (whole-file locks, without waiting) end with the operation, also where a
// child that another thread forked meanwhile still holds copies of their
// descriptors until it replaces its image; a temporary file kept open keeps
// its lock while any descriptor of it is open (file/sysfile.h). A move
// whose source was written through a descriptor that such a child still
// holds a copy of waits for the copy to go (up to two seconds) before it
// counts the file as open for writing by another process.
//
// Failures throw dirExp (string/klexp.h) with the codes listed per member. A
// member declared KL_THROWS(dirExp) lets nothing else pass: a failed allocation
// inside it ends the process through the unexpected-exception handler.
//
// Thread-safety: the static members keep no state and may run on any thread,
// but the working directory and the environment are process-wide (SetPwd or a
// change of HOME during a conversion changes its result). One CDir object is
// used by one thread at a time; copies are independent.
//
// Cancellation (pthread_cancel, TThread::Kill): no single step is cut (an
// open, a close, a read, a write, a flush holds the thread's cancellation
// off); the file, tree and backup operations and the listings act on the
// request before they return, and the long ones between steps: a copy
// between blocks, a tree copy, move, removal or recursive listing between
// entries and directories, a restore between backups. The thread then
// unwinds, leaving what a failure at that point leaves: a copy under a
// temporary name goes (a file replaced stays as it was), a move's copy goes
// and its source stays whole, what a tree copy or removal did stays done,
// a listing's output keeps what was appended. A move whose copy has its name
// removes the source to its end first.
//
//   stringEx p("logs/../data//x.txt");
//   CDir::ConvToFullPath(p);           // "/home/u/data/x.txt" in /home/u
//   CDir dir;
//   dir.Open("data", true, false);     // makes /home/u/data if missing
#ifndef KELU_DIR_DIR_H_
#define KELU_DIR_DIR_H_

#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include "dir/dircookie.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CSysFile;

// One mounted file system.
struct MOUNT_ENTRY {
  stringEx mountPoint;  // directory form: "/" or ending in "/"
  stringEx device;      // the table's first field, as written
  stringEx reserved;    // always empty
};

class CDir {
 public:
  // An empty (never opened) object.
  CDir() KL_NOTHROW {}

  // The held path: absolute, ending in "/"; empty when not opened.
  const stringEx& GetPath() const KL_NOTHROW { return path_; }

  // ---------------------------------------------------------------------------
  // Opening
  // ---------------------------------------------------------------------------

  // Holds the full form of path (ConvToFullPath, "/" appended). Unless noCheck,
  // a missing directory is made (with its parents) when create, else dirExp 3
  // "CDir::Open - error open dir, not exist". One that cannot be looked at
  // (EACCES, ENAMETOOLONG, ELOOP...) is no missing one: dirExp 3 "CDir::Open -
  // failed open dir" with the system error, nothing made. An empty path throws
  // dirExp 2. The object is emptied first and stays empty on any failure.
  void Open(const stringEx& path, bool create, bool noCheck) KL_THROWS(dirExp);
  // Re-opens this object on subPath below the held directory (".." climbs, a
  // leading "/" is still taken below). Failures as Open.
  void OpenSubDir(const stringEx& subPath, bool create) KL_THROWS(dirExp);
  // A new object opened on subPath below the held directory; this one is left
  // as it is. Failures as Open (dirExp 2 on a never-opened object).
  CDir GetSubDir(const stringEx& subPath, bool create) const KL_THROWS(dirExp);
  // Re-opens this object on the directory part of filePath (GetPathDir).
  void OpenFileDir(const stringEx& filePath) KL_THROWS(dirExp);
  // Holds the full path of a directory that a listing gave or that was made
  // of a held path and listed names, as it is: its backslashes are never read
  // as separators, so a listed directory that went meanwhile is not taken
  // for another. Failures as Open without create; a relative path is opened
  // as Open opens it.
  void __OpenListed(const stringEx& path) KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Paths relative to the held directory
  // ---------------------------------------------------------------------------

  // An empty or absolute name stays as it is (not normalised); a relative one
  // becomes the full form of the held path followed by it.
  //   on "/d/": "f.txt" -> "/d/f.txt", "../e/f" -> "/e/f", "~/f" -> "/d/~/f"
  void MakeFullPath(stringEx& name) const KL_THROWS(dirExp);
  // A copy of name made full with MakeFullPath: the "Here" forms' resolution.
  stringEx __FullPathHere(const stringEx& name) const KL_THROWS(dirExp);
  // The longest leading run of whole components shared by the held path and
  // the full form of path; ends in "/" where the two differ.
  //   on "/a/x/y/": "/a/b/c" -> "/a/", "/a/x/y/z" -> "/a/x/y/"
  stringEx GetCommonPath(const stringEx& path) const KL_THROWS(dirExp);
  // A new object opened on GetCommonPath(path).
  CDir GetCommonDir(const stringEx& path) const KL_THROWS(dirExp);
  // Rewrites an absolute path relative to the held directory ("../" climbs);
  // an empty or relative path stays. The held directory itself, with or
  // without its final "/", gives the empty string; MakeFullPath of the result
  // names the place the path names.
  //   on "/a/x/y/": "/a/x/y/z/f" -> "z/f", "/a/b/c" -> "../../b/c", "/a/x" -> "../"
  void MakeRelativePath(stringEx& path) const KL_THROWS(dirExp);
  // True when the full form of path lies in the held directory (which must
  // exist); the directory itself counts only when written with a final "/".
  // Never throws: any failure gives false.
  bool IsSubPath(const stringEx& path) const KL_NOTHROW;
  // True for "./", "../" (and "." and ".."), else IsDirExist(held path + name).
  bool IsSubDirExist(const stringEx& name) const;
  // IsFileExist(held path + unified name); false for an empty name.
  bool IsSubFileExist(const stringEx& name) const;
  // The instance forms of the static file operations resolve each name with
  // MakeFullPath first; they carry the suffix "Here" (a member cannot share a
  // static member's name and arguments).
  // MakeDir on the name made full with MakeFullPath.
  void MakeDirHere(const stringEx& name, bool recursive) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Storage of the held directory
  // ---------------------------------------------------------------------------

  // Fragment size (sector), block size (cluster) and, when readOnly is not
  // null, whether the file system is mounted read-only. dirExp 21; the
  // out-values are then left as they were.
  void GetStorageTopology(uint32_t& sectorSize, uint32_t& clusterSize, bool* readOnly) const
      KL_THROWS(dirExp);
  // Available and total bytes (block counts times the fragment size). dirExp 21.
  void GetSpaceInfo(int64_t& available, int64_t& total) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Path conversion (static)
  // ---------------------------------------------------------------------------

  // Replaces path by its absolute form: "./" and other relative paths are
  // taken below the working directory, "~/" below HOME; separators are
  // unified as __UnifyPath does (a "\" after "~/" looked at below HOME);
  // runs of "/", "." and ".." are resolved on the text (links are not
  // followed, nothing need exist). A trailing "/" is kept; the root is "/".
  // dirExp 2 for an empty path; dirExp 12 when the working directory cannot
  // be read.
  //   "/usr//local/./lib/../bin" -> "/usr/local/bin", "/.." -> "/"
  static void ConvToFullPath(stringEx& path) KL_THROWS(dirExp);

  // path with its separators unified: a "\" is part of a name where the path
  // as given names something, a separator only where it names nothing. The
  // longest part of the path, up to a "/" or the whole of it, that holds a
  // "\" and names an existing file or directory as given (a relative path
  // seen from the working directory) is kept byte for byte; every "\" after
  // it becomes "/"; a trailing run of "/" is cut to one. So a name a listing
  // returned names the same file when handed back. A path without "\" makes
  // no system call.
  //   "a\b//" -> "a/b/" where no "a\b" exists; "d/a\b.log" kept where it does
  static stringEx __UnifyPath(const stringEx& path);
  // __UnifyPath with "/" appended to a non-empty result that lacks one.
  static stringEx __UnifyDirPath(const stringEx& path);
  // __UnifyPath of path as seen from the directory dir (a relative path
  // looked at below dir, as the target of a link in dir or a level made
  // below it); an absolute path or an empty dir as __UnifyPath.
  static stringEx __UnifyPathBelow(const stringEx& dir, const stringEx& path);
  // HOME in directory form, "/" when HOME is unset or empty.
  static stringEx __GetHomePath();
  // True when the unified path starts with "/".
  static bool IsAbsolutePath(const stringEx& path);
  // True when the unified path is not empty and does not start with "/".
  static bool IsRelativePath(const stringEx& path);
  // '/'.
  static char GetPathSeparator() KL_NOTHROW { return '/'; }
  // '/' as a wide character.
  static wchar_t GetWidePathSeparator() KL_NOTHROW { return L'/'; }
  // True: names on this system compare with case.
  static bool IsPathCaseSensitive() KL_NOTHROW { return true; }

  // ---------------------------------------------------------------------------
  // Splitting (static, in place, on the unified text). A path that names an
  // existing directory counts as a directory even without a final "/".
  // ---------------------------------------------------------------------------

  // The directory part, ending in "/"; a bare name gives "./".
  //   "/tmp/a/*.log" -> "/tmp/a/", "*.txt" -> "./". dirExp 2 for an empty path.
  static void GetPathDir(stringEx& path) KL_THROWS(dirExp);
  // The last component; empty for a directory. dirExp 2 for an empty path.
  //   "/tmp/a/*.log" -> "*.log", "/tmp/a/" -> ""
  static void GetPathFilename(stringEx& path) KL_THROWS(dirExp);
  // The text after the last "." of the file name; empty without one.
  //   "/d/archive.tar.gz" -> "gz". dirExp 2 for an empty path.
  static void GetPathExt(stringEx& path) KL_THROWS(dirExp);
  // The file name without its last extension.
  //   "/d/archive.tar.gz" -> "archive.tar". dirExp 2 for an empty path.
  static void GetPathStem(stringEx& path) KL_THROWS(dirExp);
  // Cuts the last extension off the file name, keeping the directory part.
  //   "/d/archive.tar.gz" -> "/d/archive.tar", "/a/b.c/name" unchanged
  static void RemovePathExt(stringEx& path) KL_THROWS(dirExp);
  // Removes one final "/" of the unified path ("/" becomes "").
  static void TrimPathSeparator(stringEx& path);
  // True when the file name of path has an extension ("b.txt", ".profile"; not
  // "b", "b." or a directory). dirExp 2 for an empty path.
  static bool HasPathExt(const stringEx& path) KL_THROWS(dirExp);
  // True when any execute bit (0111) of path's mode is set; any failure gives
  // false.
  static bool IsExecutable(const stringEx& path) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // File status (static; paths are unified first). Links are followed.
  // ---------------------------------------------------------------------------

  // True for an existing path that is not a directory; false on any failure.
  static bool IsFileExist(const stringEx& path) KL_NOTHROW;
  // True for an existing directory; false on any failure.
  static bool IsDirExist(const stringEx& path) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Search in the command path (static; dirpathsearch.cpp)
  // ---------------------------------------------------------------------------

  // The first existing file (not a directory) named like the last component
  // of name: "./" + it (returned relative), then each directory of PATH in
  // order (a list separated by ':', or by blanks when the whole value is in
  // parentheses; empty pieces and "." skipped). dirExp 2 for an empty name
  // ("CDir::GetPathFilename - nothing to match") or an empty last component
  // ("CDir::FindInPath - nothing to search"); dirExp 7 when no candidate
  // exists.
  //   FindInPath("/opt/x/ls") -> "/bin/ls" with PATH=/usr/local/bin:/bin
  static stringEx FindInPath(const stringEx& name) KL_THROWS(dirExp);
  // Whether FindInPath finds name; every failure gives false.
  static bool IsFileInPath(const stringEx& name) KL_NOTHROW;
  // The st_mode of path (type and permission bits). dirExp 4 wrapping the
  // PosixStat failure.
  static uint16_t GetAttributes(const stringEx& path) KL_THROWS(dirExp);
  // chmod of path to mode. dirExp 5.
  static void SetAttributes(const stringEx& path, uint16_t mode) KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Directory creation (static)
  // ---------------------------------------------------------------------------

  // Makes the directory path (mode 0777 less the umask), and with recursive its
  // missing parents first. An existing directory is no error. dirExp 2 for an
  // empty path; dirExp 8 when mkdir fails, also (ENOTDIR) when a file that is
  // not a directory holds the name.
  static void MakeDir(const stringEx& path, bool recursive) KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Well-known directories (static)
  // ---------------------------------------------------------------------------

  // The working directory, ending in "/". dirExp 12.
  static stringEx GetPwd() KL_THROWS(dirExp);
  // Changes the process's working directory to dir, as given. dirExp 13.
  static void SetPwd(const stringEx& dir) KL_THROWS(dirExp);
  // The dirExp 13 that SetPwd throws when chdir to dir fails with err (a
  // forked child changes directory with the bare call; its parent reports).
  static dirExp __SetPwdFailure(const stringEx& dir, int err);
  // HOME in directory form; else the working directory; else "./".
  static stringEx GetHomeDir();
  // "/etc/" when it is a directory; else the working directory; else "./".
  static stringEx GetSysConfigDir();
  // TMPDIR exactly as set; else the first of "/tmp/", "/var/tmp/", "/usr/tmp/"
  // that is a directory; else "./tmp/" (not tested, not made).
  static stringEx GetSysTempDir();

  // ===========================================================================
  // Listings, file operations, temporary names, whole files and trees
  // (dirlist.cpp, fileops.cpp, tempname.cpp, wholefile.cpp, dirtree.cpp).
  // Results are absolute paths built from the held path; directories come
  // without a final "/".
  // ===========================================================================

  // ---------------------------------------------------------------------------
  // Enumeration and wildcard listings. Patterns: "?" is one byte, "*" any run,
  // every other byte itself (with case); the whole name must match. Nothing is
  // sorted: entries come in the order the system gives them.
  // ---------------------------------------------------------------------------

  // Closes a directory stream (retried on EINTR). dirExp 18.
  static void __ReleaseCookie(DIR* dir) KL_THROWS(dirExp);
  // The next entry of the held directory that is not a directory (symbolic
  // links followed), as held path + name; names starting with "." only with
  // includeHidden. Starts with a null cookie; false (cookie null again) at the
  // end, or at once when the directory cannot be opened. Entries whose status
  // cannot be read are skipped. dirExp 18 when reading the directory fails.
  bool FindNextFile(DIR_COOKIE& cookie, stringEx& path, bool includeHidden) const KL_THROWS(dirExp);
  // As FindNextFile for the entries that are directories; "." and ".." only
  // with includeDotDirs.
  bool FindNextSubDir(DIR_COOKIE& cookie, stringEx& path, bool includeHidden,
                      bool includeDotDirs) const KL_THROWS(dirExp);
  // Appends to out the full path of every file of the held directory whose
  // name matches pattern ("" becomes "*"; a pattern with a directory part lists
  // in that directory), with recursive also in every subdirectory (files of a
  // directory before those of its subdirectories, depth first). Returns
  // out.size(). A directory that cannot be opened gives nothing; ignoreErrors
  // drops the failures of subdirectories. A directory already on the path
  // walked down is never entered again (a link to an ancestor cannot loop);
  // descendLinks false leaves symbolically linked subdirectories out of the
  // walk. The walk goes by descriptors, each subdirectory opened relative to
  // the one above it: with descendLinks false never through a link, also
  // one another user swaps in meanwhile, and at any depth with a few
  // descriptors. dirExp 19 (wrapping), or 20 from the subdirectory walk.
  //   dir.GetAllFiles(files, pattern = "*.log", true, true, true);
  uint32_t GetAllFiles(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                       bool includeHidden, bool ignoreErrors, bool descendLinks = true) const
      KL_THROWS(dirExp);
  // Appends the full path of every subdirectory whose name matches pattern,
  // with recursive depth first (a directory before its own subdirectories).
  // "." and ".." only with includeDotDirs and never entered. Returns
  // out.size(). dirExp 20 wrapping the failure: one layer, with the failing
  // directory and its depth below the held one where it lies below.
  uint32_t GetAllSubDirs(std::vector<stringEx>& out, stringEx& pattern, bool recursive,
                         bool includeHidden, bool includeDotDirs, bool ignoreErrors,
                         bool descendLinks = true) const KL_THROWS(dirExp);
  // "/".
  static stringEx GetPathSeparatorString();

  // ---------------------------------------------------------------------------
  // Regular-expression listings (dirregex.cpp): the paths of the files (not
  // directories), or of the subdirectories, whose name (the last component)
  // holds a match of an expression anywhere; anchor it with ^ and $ for a
  // whole-name match. Text forms compile pattern through the string classes'
  // per-thread cache as an extended expression in which a line feed is an
  // ordinary character (names may hold one; ^ and $ stay the name's ends),
  // case-insensitive when caseSensitive is 0, backslash shorthands expanded
  // with expand; a pattern that does not compile matches nothing. Compiled
  // forms use re (regex/strregex.h). Each returns the number of paths it
  // appended (out is never cleared). Names starting with "." need
  // includeHidden. A directory already on the way down (a link to an
  // ancestor) is not entered again. The walk goes by descriptors, as the
  // wildcard listings' does (links followed).
  // ---------------------------------------------------------------------------

  // The held directory's matching files, then with recursive those of every
  // subdirectory (depth first, each descended into whether it matches or
  // not). A directory that fails at its first entry gives no files; a later
  // failure passes on. A failure while going down stops the search of the
  // remaining subdirectories of that directory with ignoreErrors (what was
  // appended stays), and passes on without. dirExp 2 "CDir::GetAllFilesRegEx
  // - nothing to find" for an empty pattern, "... - invalid regex handle" for
  // an empty re; others from the enumeration and CDir::Open.
  uint32_t GetAllFilesRegEx(std::vector<stringEx>& out, const stringEx& pattern, bool recursive,
                            bool includeHidden, bool expand, bool ignoreErrors,
                            int32_t caseSensitive) const KL_THROWS(dirExp);
  uint32_t GetAllFilesRegEx(std::vector<stringEx>& out, const CSharedHandle<CompiledRegex>& re,
                            bool recursive, bool includeHidden, bool ignoreErrors) const
      KL_THROWS(dirExp);
  // The matching subdirectories, each followed with recursive by what its own
  // subtree gives. "." and ".." only with includeDotDirs and never entered.
  // A failure while going down is dropped with ignoreErrors (the listing goes
  // on with the next entry) and passes on without. As _GetAllSubDirsRegEx
  // with the suffixes "/." and "/..".
  uint32_t GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern, bool recursive,
                              bool includeHidden, bool includeDotDirs, bool expand,
                              bool ignoreErrors, int32_t caseSensitive) const KL_THROWS(dirExp);
  uint32_t GetAllSubDirsRegEx(std::vector<stringEx>& out, const CSharedHandle<CompiledRegex>& re,
                              bool recursive, bool includeHidden, bool includeDotDirs,
                              bool ignoreErrors) const KL_THROWS(dirExp);
  // The subdirectory listing with the suffixes that mark the entries "." and
  // ".." (never entered). dirExp 2 "CDir::_GetAllSubDirsRegEx - nothing to
  // find" or "... - invalid regex handle".
  uint32_t _GetAllSubDirsRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                               bool recursive, bool includeHidden, bool includeDotDirs,
                               bool expand, bool ignoreErrors, int32_t caseSensitive,
                               const stringEx& dotSuffix, const stringEx& dotDotSuffix) const
      KL_THROWS(dirExp);
  uint32_t _GetAllSubDirsRegEx(std::vector<stringEx>& out, const CSharedHandle<CompiledRegex>& re,
                               bool recursive, bool includeHidden, bool includeDotDirs,
                               bool ignoreErrors, const stringEx& dotSuffix,
                               const stringEx& dotDotSuffix) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // File operations (static; paths unified first). Messages show the paths as
  // the caller gave them.
  // ---------------------------------------------------------------------------

  // Removes the file path (unlink). A path that is not an existing file, or
  // that vanishes meanwhile, is left alone. dirExp 14.
  static void RemoveFile(const stringEx& path) KL_THROWS(dirExp);
  // RemoveFile of the full path; when it fails, once more with owner read,
  // write and search added to the parent's mode, which is then restored. A
  // missing parent ends silently. ignoreError drops every failure, else it
  // passes on (dirExp 2 for an empty path, 14, 4, 5).
  static void ForceRemoveFile(const stringEx& path, bool ignoreError) KL_THROWS(dirExp);
  // Closes file and force-removes its path; nothing for a file not open.
  static void ForceRemoveFile(CSysFile& file, bool ignoreError) KL_THROWS(dirExp, sysfileExp);
  // ForceRemoveFile of a full path that a listing gave, taken as it is: its
  // backslashes are never read as separators, so a listed file that went
  // meanwhile leaves every other file alone.
  static void __ForceRemoveListedFile(const stringEx& path, bool ignoreError) KL_THROWS(dirExp);
  // Moves a file: one rename on one file system; across file systems, with
  // allowCopyAndDelete, a copy to a new name beside the destination (made
  // exclusively, never through a link, holes kept), given what mv keeps
  // (owner and group as far as the caller may set them, the mode, setuid and
  // setgid only with both, the group and other bits cleared where the group
  // cannot be kept, the times) through its own descriptor, forced to the
  // device and renamed onto the destination name relative to the
  // destination's directory held open, and only then the removal of the
  // source, while it is still the file copied, unchanged since its bytes
  // were read (its status, the change time included, which any change of
  // content, mode, owner, ACL or attribute moves; a link's text; where a
  // change could keep the change time, within the clock's tick or the file
  // system's second, also its extended attributes against those it had
  // before the copy and its bytes against the copy's, or for a large file
  // the tick or second waited out before the copy), and no
  // other process has it open for writing (its writes would go into the
  // removed file; where that cannot be told on an overlay, or where the
  // calling process's own descriptors cannot be looked at, the file stays
  // too): else it stays and the move fails ("the source changed after its
  // copy was made", "the source is open for writing by another process"),
  // the copy in place. The calling process's own descriptors do not stop
  // the move: what it writes to the source afterwards goes into the removed
  // file, as after mv (and whether another process has it open for writing
  // too cannot be told then). The source is taken out of reach first, under
  // a new name in its directory ("kl" + hexadecimal + ".tmp"), and removed
  // only where no writer came meanwhile; else it takes its name back (a
  // writer that came waits for that, and writes there), or where another
  // file took the name meanwhile stays under the new one ("kept as"). A
  // stop of the process between the two leaves it under that name, the
  // move's copy whole (on an overlay, where that rename would copy a file
  // of the lower layer up whole, the name goes at once, and a writer whose
  // open comes within that call opens the removed file). For those few
  // calls a writer's open of the source
  // waits for them, one that does not wait (O_NONBLOCK) fails with EAGAIN,
  // and the system signals that open to no one: no signal the program is
  // sent is taken, held back or reordered, and no signal mask or
  // disposition changes; nothing is started or left running. (On the
  // process's first thread, where it runs alone, the break is given a
  // signal the process ignores and the thread lets in, which the system
  // drops as it raises it: SIGURG, SIGWINCH, SIGPIPE, SIGCHLD, SIGXFSZ or
  // SIGXCPU; beside other threads, the owner is a group named by one of
  // them, which the process file system lists. Where neither can be had, a
  // single thread catching or blocking every one of those signals, or no
  // process file system to list the others, the removal goes on without a
  // lease, as where leases are refused.) A link at
  // the destination is replaced as a rename replaces it, and a failed move
  // leaves both sides as they were. Another's lock on the file does not stop
  // the move, as it stops no rename. Only a regular file is copied (a FIFO,
  // socket or device moves by rename alone). An existing file destination is
  // replaced with overwrite, else dirExp 16 "dest already exists", as is a
  // destination that is the source itself under another name. With
  // overwrite a link at the destination is replaced itself, also one that
  // leads nowhere or to a directory (as mv -T -f replaces it); without, such
  // a link fails the move ("the target has been exist"). reserved is not
  // used. dirExp 16 (14 never: nothing is removed before the move).
  static void TransferFile(const stringEx& source, const stringEx& destination, bool overwrite,
                           bool reserved, bool allowCopyAndDelete) KL_THROWS(dirExp);
  // TransferFile of the full paths; when it fails (not for an existing
  // destination without overwrite), the move is tried once more with owner
  // read, write and search added to the source's parent (its mode put back
  // afterwards). The destination is never removed first: with overwrite the
  // retried move replaces it as TransferFile does, so a retry that fails
  // leaves it and the source as they were. A source that is not a file ends
  // silently. ignoreError drops every failure.
  static void ForceTransferFile(const stringEx& source, const stringEx& destination,
                                bool ignoreError, bool overwrite, bool reserved,
                                bool allowCopyAndDelete) KL_THROWS(dirExp);
  // Copies a regular file's bytes (holes stay holes) under shared and
  // exclusive locks taken without waiting. A FIFO, socket or device source
  // is refused (dirExp 15) without waiting for it to open. A new destination
  // is made with the source's permission bits under the calling thread's
  // umask (so a copy of a private file is private; where the process file
  // system cannot be read, the umask the system applies to a new file there,
  // or what the directory's default ACL withholds), its ACL (the umask
  // narrowing the mask) and its extended attributes, none of the directory's
  // default ACL (also one set while the copy is made; until the copy has its
  // own, it opens to no one its permission bits keep out). An existing
  // regular file keeps its owner, group, permission bits, ACL and extended
  // attributes (not the file capabilities and integrity digests of its old
  // bytes): where a new file can be given them all, the copy is made beside
  // it, its owner's alone (0600) while its bytes go in, opened just before
  // it takes the name as the old file opens then (its mode, owner, ACL,
  // attributes), so that no reader the old file lets in is refused at any
  // moment, and takes the name only while the name holds the file it
  // replaces (other hard links keep the old bytes; a file the owner saves
  // at the name meanwhile stays, and the copy fails with dirExp 15,
  // EEXIST); what the owner changed on the old file between that look and
  // the exchange of names is then given to the new one (a narrowing holds:
  // the new bytes reach whom the owner shut out only within those few
  // calls), unless the owner changed the new file by name once it had the
  // name; where it cannot (another user's file, a group
  // the caller is not in, an attribute the caller may not read or set, a
  // directory the caller may not write, an append-only one), the bytes are
  // written into the file as cp writes them, over the old ones and the
  // length set last. With flush the copy is forced to the device before it
  // takes the name, and the name after, so a stop of the machine leaves the
  // old file or the whole new one. Without flush nothing is forced: where the
  // file system does not write a file's data before a rename that replaces
  // another with it (ext4 and btrfs do; XFS need not), a stop soon after may
  // leave the name holding an empty or partly written file, and a new copy
  // may be empty. dirExp 15 ("dest already exists" without overwrite or onto
  // itself).
  static void DuplicateFile(const stringEx& source, const stringEx& destination, bool overwrite,
                            bool flush) KL_THROWS(dirExp);

  // Instance forms: each name resolved with MakeFullPath first.
  void RemoveFileHere(const stringEx& name) const KL_THROWS(dirExp);
  void ForceRemoveFileHere(const stringEx& name, bool ignoreError) const KL_THROWS(dirExp);
  void TransferFileHere(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool reserved, bool allowCopyAndDelete) const KL_THROWS(dirExp);
  void ForceTransferFileHere(const stringEx& source, const stringEx& destination, bool ignoreError,
                             bool overwrite, bool reserved, bool allowCopyAndDelete) const
      KL_THROWS(dirExp);
  void DuplicateFileHere(const stringEx& source, const stringEx& destination, bool overwrite,
                         bool flush) const KL_THROWS(dirExp);
  void SetAttributesHere(const stringEx& name, uint16_t mode) const KL_THROWS(dirExp);
  uint16_t GetAttributesHere(const stringEx& name) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Temporary names: "kl" + upper-case hexadecimal of random bits + ".tmp",
  // created empty and exclusively (0666 less the umask), not open. Anything
  // already at a name (a file, directory or link) makes the next try. The
  // directory is reached once, through the walk (a link on the way followed
  // only where it is the caller's or root's, another user's refused with
  // EACCES: dirExp 6), and every name is made in the directory reached.
  // ---------------------------------------------------------------------------

  // A new empty file in the held directory; its full path. dirExp 1 (no held
  // directory), 6 (creation failed, or 1000 names taken).
  stringEx GenTempFileName() const KL_THROWS(dirExp);
  // As GenTempFileName, but the new file stays open in file (which lets go of
  // what it held), with access and options and an exclusive sharing lock
  // (ending with the file's last close, as one an open takes): the
  // descriptor of the exclusive creation itself, so that nothing put under
  // the name afterwards can take the caller's data. It is created with
  // permission (less the umask): 0600 keeps other users from opening a file
  // that will hold data they may not read. Its full path. dirExp 1, 6.
  stringEx GenTempFile(CSysFile& file, int access, int options, int permission = 0666) const
      KL_THROWS(dirExp);
  // As GenTempFileName in GetSysTempDir (10000 tries). dirExp 6.
  static stringEx GenTempFileNameInSysTempDir() KL_THROWS(dirExp);
  // A new subdirectory (mode permission less the umask: 0700 keeps other
  // users out of it) named by a base-36 counter that starts from random bits,
  // opened. dirExp 8.
  CDir GenTempSubDir(uint16_t permission = 0777) const KL_THROWS(dirExp);
  // As GenTempSubDir in GetSysTempDir, made when missing.
  static CDir GenTempSubDirInSysTempDir() KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Whole files: raw bytes (a wide string as its 4-byte units), read under a
  // shared and written under an exclusive lock taken without waiting. The
  // file is opened in its directory reached through the walk: a link on the
  // way, or at the file's name, is followed only where it is the caller's or
  // root's; another user's is refused (sysfileExp 4, EACCES), as CSysFile::Open
  // reports an open that fails. dirExp 2 for an empty path; the file layer's
  // sysfileExp for the rest.
  // ---------------------------------------------------------------------------

  // out = the file's content (emptied first, empty after a failure), read to
  // its end: a file whose reported size is not its content (/proc, /sys) is
  // read whole, at most PROC_FILE_MAX_SIZE bytes beyond that size. What is no
  // regular file (a directory, FIFO, socket, device), and a file larger than
  // this process can hold, are refused with fileExp 7 and the reason.
  static void ReadFile(const stringEx& path, wstringEx& out) KL_THROWS(fileExp, dirExp);
  static void ReadFile(const stringEx& path, stringEx& out) KL_THROWS(fileExp, dirExp);
  static void ReadFile(const stringEx& path, byteEx& out) KL_THROWS(fileExp, dirExp);
  // The file's content = data (created 0666 less the umask when missing), or
  // data appended; flush forces it to the device. A failed close is reported
  // as the file layer reports it (a file system that writes back late, NFS,
  // reports a failed write there). What is no regular file (a FIFO, socket,
  // device) is refused with fileExp 9 and the reason, neither opened nor
  // waited for (a FIFO put at the name as it is opened included); a
  // directory fails the open (sysfileExp 4, EISDIR).
  static void WriteFile(const stringEx& path, const byteEx& data, bool flush, bool append)
      KL_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const wstringEx& data, bool flush, bool append)
      KL_THROWS(fileExp, dirExp);
  static void WriteFile(const stringEx& path, const stringEx& data, bool flush, bool append)
      KL_THROWS(fileExp, dirExp);
  // Appends a small text file to text through standard I/O; on any failure
  // text is left empty. scratch is working room.
  static void __ReadWholeFile(byteEx& scratch, stringEx& text, const stringEx& path) KL_NOTHROW;
  // Instance forms: name resolved with MakeFullPath first.
  void ReadFileHere(const stringEx& name, wstringEx& out) const KL_THROWS(fileExp, dirExp);
  void ReadFileHere(const stringEx& name, stringEx& out) const KL_THROWS(fileExp, dirExp);
  void ReadFileHere(const stringEx& name, byteEx& out) const KL_THROWS(fileExp, dirExp);
  void WriteFileHere(const stringEx& name, const byteEx& data, bool flush, bool append) const
      KL_THROWS(fileExp, dirExp);
  void WriteFileHere(const stringEx& name, const wstringEx& data, bool flush, bool append) const
      KL_THROWS(fileExp, dirExp);
  void WriteFileHere(const stringEx& name, const stringEx& data, bool flush, bool append) const
      KL_THROWS(fileExp, dirExp);

  // ---------------------------------------------------------------------------
  // Directory trees. Entries are taken as they are (lstat): a symbolic link
  // is removed, copied or moved as a link and never entered. The top names
  // are taken as those inside: each relative to its directory held open,
  // walked to one name at a time, where a symbolic link on the way is
  // followed only where it is the caller's (effective user's) or root's, the
  // rule the system applies to links in sticky directories; another user's
  // is refused (EACCES), as someone else who could change a directory on the
  // way could put it there.
  // ---------------------------------------------------------------------------

  // Removes the directory path, with removeSubFiles its non-directory entries
  // first, with removeSubDirs its subdirectories (theirs always, their files
  // with removeSubFiles). A path that is not a directory is left alone; a
  // symbolic link to one (also named with a final "/") is removed as the link,
  // and what it points to is never entered. A path that cannot be looked at
  // is no missing one (dirExp 9 with the system error).
  // dirExp 2 (empty path), 9 (rmdir), or what a removal inside throws.
  static void RemoveDir(const stringEx& path, bool removeSubFiles, bool removeSubDirs)
      KL_THROWS(dirExp);
  // Copies the files of source into destination (made with its parents);
  // with recursive also the subdirectories (copySubFiles false: only the first
  // level, empty). An existing destination without overwrite is left alone.
  // FIFOs, sockets and devices are left out. Nothing is written outside the
  // destination through a link inside it: with overwrite a link (or FIFO,
  // socket, device) at a file's name is replaced by the copy, and one at a
  // subdirectory's name is refused (dirExp 10 "target dir is a symbolic
  // link"); an existing regular file is replaced as DuplicateFile replaces
  // it, new files are made as DuplicateFile makes them; with flush all the
  // files are forced together (a few waits for a whole tree, not one each;
  // where syncfs is refused, each file and directory on its own), each
  // replaced file still only once its copy is whole on the device. A
  // source that is a symbolic link is followed only where the link
  // is the caller's or root's (its text walked as a given path is); another
  // user's link is copied as a link (a new link at destination with its
  // text). Links made keep their source's owner and group where the caller
  // may give them, as cp -a does. A destination that is a
  // symbolic link, dangling or not, is refused as "target dir is a symbolic
  // link", and nothing is made or written through it. With recursive, a
  // destination inside the source, by whatever path (links, ".."), is
  // refused: what the destination lies in is told by its directories'
  // identities. Every refusal comes before anything is made. Directories
  // made take their source's permission bits under the calling thread's
  // umask (as DuplicateFile), its sticky bit, ACLs and extended attributes
  // (none of their parent's default ACL).
  // dirExp 10 (no source; destination inside the source), or what a copy
  // inside throws (what was copied then stays).
  static void DuplicateDir(const stringEx& source, const stringEx& destination, bool overwrite,
                           bool recursive, bool copySubFiles, bool flush) KL_THROWS(dirExp);
  // Moves a directory tree to a new destination: one rename on one file
  // system; only where the rename says EXDEV (another file system, or in an
  // overlay without redirect_dir a directory of its lower layer) and
  // allowCopyAndDelete, every entry is copied (files as TransferFile copies
  // them, also where a rename of the single entry would work) and the source
  // removed once all of it is in place. Any other failure of the rename is
  // reported with nothing changed. A FIFO, socket or device in a tree that is
  // copied is made at the destination as mv makes it (never opened: owner
  // and group as far as the caller may give them, mode, times; no ACL, its
  // group bits what the source's ACL gives the group); one that cannot be
  // made fails the move before anything goes. A file another process holds
  // locked is copied all the same, as a lock stops no rename.
  // A source that is a symbolic link to a directory is moved as the link
  // itself, as mv moves it (with its times): where it points is never
  // entered. Refused before anything is made: a destination that exists, or
  // that is a link, dangling or not ("target dir already exist"); one inside
  // the source, by whatever path; a source that is a mount point (a rename
  // refuses it as busy, EBUSY). Another file system without
  // allowCopyAndDelete is refused as the rename tells it (EXDEV: differing
  // devices alone do not tell it, an overlay's link or a btrfs subvolume
  // renames within its parent), and the parents made for the destination go
  // again. A mount point found inside the tree (a directory, or a single file
  // bound over a file) is refused too: nothing mounted is ever copied out and
  // emptied. Nothing of the source is changed before its removal: a failure
  // before it leaves the source as it was and takes away what the move made
  // (else the message names it as "part copied to"). The copy is built under
  // a temporary name beside the destination ("kl" + hexadecimal + ".tmp"),
  // forced to the device and only then renamed to the destination name, that
  // rename forced too, and the source goes after that (a link moved alone:
  // the new link and its directory forced): a cut of the power or a kill
  // never leaves part of the tree under the destination name, and one before
  // the rename leaves the source whole and only copies under the temporary
  // name (which the caller may remove), so that the move made again moves
  // every file. An entry gone between the listing and its copy is left out.
  // The removal takes only what was copied, as it was copied (file, type,
  // links, mode, owner, size and times, the change time included, from a
  // status taken before anything of it was read, as TransferFile; a link's
  // text; a
  // directory whose change time moved without its modification time, an
  // ACL or attribute of its own changed, is emptied and stays), and no
  // regular file that another process has open for writing (on an overlay,
  // also one whose open for writing copies it up meanwhile, and one where
  // that cannot be told): what another process puts into the tree, changes
  // in it or writes to meanwhile stays under the source name, with the
  // directories that hold it, and the move then fails ("kept" lines name
  // it, a "because" line says where it was written to or could not be told),
  // the destination whole. Each file goes as TransferFile's source goes: a
  // file the calling process itself has open for writing goes too, and for
  // the few calls of its removal writers' opens of it wait (or fail with
  // EAGAIN where they do not wait). dirExp 11.
  static void TransferDir(const stringEx& source, const stringEx& destination,
                          bool allowCopyAndDelete) KL_THROWS(dirExp);
  // Instance forms: names resolved with MakeFullPath first.
  void RemoveDirHere(const stringEx& name, bool removeSubFiles, bool removeSubDirs) const
      KL_THROWS(dirExp);
  void DuplicateDirHere(const stringEx& source, const stringEx& destination, bool overwrite,
                        bool recursive, bool copySubFiles, bool flush) const KL_THROWS(dirExp);
  // TransferDir with allowCopyAndDelete true.
  void TransferDirHere(const stringEx& source, const stringEx& destination) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Links and shortcut scripts (static; paths unified first)
  // ---------------------------------------------------------------------------

  // Makes newPath a second name of oldPath (a symbolic link itself is linked,
  // not what it names). dirExp 24.
  static void MakeHardLink(const stringEx& newPath, const stringEx& oldPath) KL_THROWS(dirExp);
  // Makes a shortcut at linkPath that leads to target: a symbolic link when
  // arguments and workFolder are empty, else a new executable "/bin/sh"
  // script that changes into workFolder and runs target with arguments and
  // its own arguments (each text single-quoted; the description becomes
  // comment lines). An existing linkPath is never replaced. dirExp 23.
  static void MakeSymbolicLink(const stringEx& linkPath, const stringEx& target,
                               const stringEx& arguments, const stringEx& description,
                               const stringEx& workFolder) KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Backups in the held directory: stem + "@" + local time
  // ("%Y%M%d_%H%T%S") + "." + extension
  // ---------------------------------------------------------------------------

  // Copies file as it is now into a new backup in the held directory and
  // removes the oldest backups beyond keep, so that those of the keep latest
  // calls remain; keep 0 makes no copy and removes every backup. A backup
  // name only ever names a whole copy: the copy is made under a temporary
  // name in the held directory, forced to the device (also without flush) and
  // renamed to its backup name, so a backup that fails (a full disk, a file
  // that is no regular file) leaves the held directory as it was and purges
  // nothing. The older backups are purged after the rename, which flush forces
  // first. Without flush a cut of the power soon after the call may take back
  // the new name and then the purge too (ext4 and XFS keep changes of names in
  // their order): the backups are never left without a whole copy. The new name
  // sorts after every earlier backup of the caller's: that of the current
  // second, or of the second after the newest of them when that is later (a
  // burst of calls, a clock set back), and a name already held by anything is
  // passed over for the next second. A backup keeps what a move keeps of
  // the file (owner and group as far as the caller may set them, mode,
  // times). Only the caller's own backups count and are removed: regular
  // files (in a held directory that others may write to, only those of the
  // effective user or of the file's owner), looked at and removed through a
  // descriptor of the held directory without following links; names in the
  // backup form that hold anything else (another user's files, links,
  // directories, fifos) are left alone, and so is every other file: a copy
  // that a backup killed midway leaves in the held directory ("kl" +
  // hexadecimal digits + ".tmp", the form of GenTempFileName's names, which
  // another part of a program may hold open or be about to rename) is never
  // removed; the caller may remove it once nothing uses it. Removal failures
  // are logged under "util.dir.backup".
  // dirExp (the copy, the listing, the held directory).
  void BackupFile(const stringEx& file, uint32_t keep, bool flush) const KL_THROWS(dirExp);
  // Puts the newest usable backup in file's place (the live file is replaced
  // in one step; a failed attempt leaves it as it was) and consumes it; false
  // when there is none or none could be moved (each failure logged under
  // "util.dir.restore"). A backup is usable when it is a regular file whose
  // owner BackupFile counts (also the owner of file's directory where file
  // is gone) and, in a held directory others may write to, that has no other
  // name (another user may have linked it there, to a file that user can
  // write); it is opened without following a link and checked, and what is
  // restored is the checked file, taken through its descriptor whatever its
  // name holds by then: linked beside file where only the caller may write
  // to the held directory, else (a shared directory, another file system)
  // copied there with what a move keeps, so that the live file never shares
  // its inode with a name another user made; then forced to the device and
  // renamed over file relative to file's directory held open, and the rename
  // forced. The backup's name is removed only then, and only while it still
  // holds the checked file, and its removal is forced, so that a cut of the
  // power cannot bring the consumed backup back. dirExp (the listing).
  bool RestoreFile(const stringEx& file) const KL_THROWS(dirExp);
  // The names in the backup form of file held here (exactly the generated
  // names, whatever they hold and whoever owns them), full paths sorted newest
  // first; the purge and the restore check each before they use it.
  std::vector<stringEx> __ListBackups(const stringEx& file) const KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Mount table and volumes (static; read afresh on every call)
  // ---------------------------------------------------------------------------

  // Fills out with the mounted file systems; returns the count. Never throws:
  // any failure gives an empty table.
  static uint32_t __ReadMountTable(std::vector<MOUNT_ENTRY>& out) KL_NOTHROW;
  // The entries of one table text; mountField is the index of the mount point
  // (1 in table files, 2 in the "mount" command's output).
  static uint32_t __ParseMountTable(std::vector<MOUNT_ENTRY>& out, const stringEx& text,
                                    size_t mountField);
  // Replaces path (made full first) by the mount point of its volume. dirExp
  // from ConvToFullPath; 21 when no volume holds it.
  static void GetPathVolume(stringEx& path) KL_THROWS(dirExp);
  // Whether both paths lie on one volume. As GetPathVolume.
  static bool IsSameVolume(const stringEx& path1, const stringEx& path2) KL_THROWS(dirExp);

 private:
  stringEx path_;
};

}  // namespace Kelu

#endif  // KELU_DIR_DIR_H_
