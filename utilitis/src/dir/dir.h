// CDir: a directory object and the static path and file-status services of the
// library. A CDir holds the absolute path of one directory, always ending in
// "/" once opened (empty before and after a failed Open); relative names are
// resolved against it. The static members turn any text into paths: separator
// unification ("\" becomes "/"), conversion to an absolute normalised path,
// splitting into directory, name, stem and extension, the well-known
// directories, directory creation and file status.
//
// Paths are narrow text in the system encoding. Nothing is cached: every call
// asks the file system, the working directory and the environment afresh.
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
//   stringEx p("logs/../data//x.txt");
//   CDir::ConvToFullPath(p);           // "/home/u/data/x.txt" in /home/u
//   CDir dir;
//   dir.Open("data", true, false);     // makes /home/u/data if missing
#ifndef KELU_DIR_DIR_H_
#define KELU_DIR_DIR_H_

#include <stdint.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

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
  // "CDir::Open - error open dir, not exist". An empty path throws dirExp 2.
  // The object is emptied first and stays empty on any failure.
  void Open(const stringEx& path, bool create, bool noCheck) KL_THROWS(dirExp);
  // Re-opens this object on subPath below the held directory (".." climbs, a
  // leading "/" is still taken below). Failures as Open.
  void OpenSubDir(const stringEx& subPath, bool create) KL_THROWS(dirExp);
  // A new object opened on subPath below the held directory; this one is left
  // as it is. Failures as Open (dirExp 2 on a never-opened object).
  CDir GetSubDir(const stringEx& subPath, bool create) const KL_THROWS(dirExp);
  // Re-opens this object on the directory part of filePath (GetPathDir).
  void OpenFileDir(const stringEx& filePath) KL_THROWS(dirExp);

  // ---------------------------------------------------------------------------
  // Paths relative to the held directory
  // ---------------------------------------------------------------------------

  // An empty or absolute name stays as it is (not normalised); a relative one
  // becomes the full form of the held path followed by it.
  //   on "/d/": "f.txt" -> "/d/f.txt", "../e/f" -> "/e/f", "~/f" -> "/d/~/f"
  void MakeFullPath(stringEx& name) const KL_THROWS(dirExp);
  // The longest leading run of whole components shared by the held path and
  // the full form of path; ends in "/" where the two differ.
  //   on "/a/x/y/": "/a/b/c" -> "/a/", "/a/x/y/z" -> "/a/x/y/"
  stringEx GetCommonPath(const stringEx& path) const KL_THROWS(dirExp);
  // A new object opened on GetCommonPath(path).
  CDir GetCommonDir(const stringEx& path) const KL_THROWS(dirExp);
  // Rewrites an absolute path relative to the held directory ("../" climbs);
  // an empty or relative path stays.
  //   on "/a/x/y/": "/a/x/y/z/f" -> "z/f", "/a/b/c" -> "../../b/c"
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
  // taken below the working directory, "~/" below HOME; runs of "/", "." and
  // ".." are resolved on the text (links are not followed, nothing need
  // exist). A trailing "/" is kept; the root is "/". dirExp 2 for an empty
  // path; dirExp 12 when the working directory cannot be read.
  //   "/usr//local/./lib/../bin" -> "/usr/local/bin", "/.." -> "/"
  static void ConvToFullPath(stringEx& path) KL_THROWS(dirExp);

  // Every "\" replaced by "/", a trailing run of "/" cut to one.
  static stringEx __UnifyPath(const stringEx& path);
  // __UnifyPath with "/" appended to a non-empty result that lacks one.
  static stringEx __UnifyDirPath(const stringEx& path);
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
  // HOME in directory form; else the working directory; else "./".
  static stringEx GetHomeDir();
  // "/etc/" when it is a directory; else the working directory; else "./".
  static stringEx GetSysConfigDir();
  // TMPDIR exactly as set; else the first of "/tmp/", "/var/tmp/", "/usr/tmp/"
  // that is a directory; else "./tmp/" (not tested, not made).
  static stringEx GetSysTempDir();

 private:
  stringEx path_;
};

}  // namespace Kelu

#endif  // KELU_DIR_DIR_H_
