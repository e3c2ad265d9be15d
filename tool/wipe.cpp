// The wipe of one file.
#include "wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "log/modulelog.h"
#include "string/errmsg.h"

namespace Kelu {

uint32_t g_randomPassNumber = 6;

namespace {

const char kModule[] = "vornel";

const ErrPhrase kOpenPhrases[] = {
    {ELOOP, "the file is a symbolic link"},
    {ENXIO, "the file is a fifo or socket without a reader"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENOENT, "the file does not exist"},
    {EISDIR, "the file is a directory"},
    {ETXTBSY, "the file is a running program"},
    {EROFS, "the file system is read-only"},
};

const ErrPhrase kStatusPhrases[] = {
    {ENOENT, "the file does not exist"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path is not a directory"},
};

// What a file that is not regular is, for the refusal message.
const char* FileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown";
}

[[noreturn]] void RefuseNonRegular(const char* where, const stringEx& path, mode_t mode) {
  throw fileExp(CErrMsg(where, "not a regular file, left untouched")
                    .Field("file path", path)
                    .Field("file type", FileKind(mode))
                    .Text(),
                SYSFILE_ERR_OPEN);
}

// The status of path itself (a symbolic link is not followed). dirExp 4.
struct stat LinkStatus(const stringEx& path) {
  struct stat status;
  if (PosixLStat(path.c_str(), &status) != 0) {
    throw dirExp(CErrMsg("WipeFile", "failed retrieve the file status")
                     .Field("file path", path)
                     .SysError(errno, kStatusPhrases)
                     .Text(),
                 4);
  }
  return status;
}

// A system file opened only when it is a regular file reached without a
// symbolic link.
class CWipeTarget : public CSysFile {
 public:
  // Opens path write-only, direct (when the system allows it) and
  // synchronous, with an exclusive lock taken without waiting. A final
  // symbolic link is refused, and the open never waits for a fifo's reader;
  // a descriptor that is not a regular file is closed unwritten. Throws
  // sysfileExp 4 (open, lock) or fileExp 4 (not a regular file).
  void OpenRegular(const stringEx& path) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_SYNC;
    int fd;
    do {
      fd = PosixOpen(path.c_str(), flags | O_DIRECT, 0);
      // Whatever the refusal, the file is tried once more with the cache.
      if (fd < 0) fd = PosixOpen(path.c_str(), flags, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      throw sysfileExp(CErrMsg("CSysFile::Open", "failed open specified file")
                           .Field("file path", path)
                           .SysError(errno, kOpenPhrases)
                           .Text(),
                       SYSFILE_ERR_OPEN);
    }
    struct stat status = {};
    if (PosixFstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      const mode_t mode = status.st_mode;
      PosixClose(fd);
      RefuseNonRegular("CSysFile::Open", path, mode);
    }
    SetShareMode(fd, FILE_SHARE_EXCLUSIVE, path.c_str());
    __Take(fd, true);
    __SetPath(path);
  }
};

// Puts a file's original mode back unless the wipe got as far as writing.
class CModeRestorer {
 public:
  CModeRestorer(const stringEx& path, uint16_t mode) : path_(path), mode_(mode) {}
  ~CModeRestorer() {
    if (armed_) {
      try {
        CDir::SetAttributes(path_, mode_);
      } catch (...) {
        // The failure being reported is the one that stopped the wipe.
      }
    }
  }
  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }

 private:
  const stringEx& path_;
  uint16_t mode_;
  bool armed_ = false;
};

// Moves the file at path through (g_randomPassNumber + 2) new names made in
// dir and returns the name it has at the end. The first failure ends the
// moves; a name made for a move that failed is removed again.
stringEx ObscureName(const CDir& dir, const stringEx& path) {
  stringEx current = path;
  const uint32_t moves = g_randomPassNumber + 2;  // wraps like the pass count
  for (uint32_t i = 0; i < moves; ++i) {
    stringEx next;
    try {
      next = dir.GenTempFileName();
      dir.TransferFileHere(current, next, true, false, false);
    } catch (...) {
      if (!next.empty()) {
        try {
          CDir::RemoveFile(next);
        } catch (...) {
        }
      }
      break;
    }
    current = next;
  }
  return current;
}

}  // namespace

bool WipeFile(const stringEx& path) {
  if (!CDir::IsFileExist(path)) {
    LogErrorF(kModule, "file doesn't exist: %s\n", path.c_str());
    return false;
  }
  try {
    const struct stat status = LinkStatus(path);
    if (!S_ISREG(status.st_mode)) RefuseNonRegular("WipeFile", path, status.st_mode);
    // Only owner write is added, and only when the owner lacks it.
    const uint16_t mode = static_cast<uint16_t>(status.st_mode & 07777);
    CModeRestorer restorer(path, mode);
    if ((mode & S_IWUSR) == 0) {
      CDir::SetAttributes(path, static_cast<uint16_t>(mode | S_IWUSR));
      restorer.Arm();
    }

    CWipeTarget file;
    file.OpenRegular(path);
    const int64_t size = file.GetSize();
    stringEx dirPath = path;
    CDir::GetPathDir(dirPath);
    CDir dir;
    dir.Open(dirPath, false, false);
    uint32_t sectorSize = 0;
    uint32_t clusterSize = 0;
    dir.GetStorageTopology(sectorSize, clusterSize, nullptr);
    Crypto::CRandomPoolGen random;

    restorer.Disarm();
    OverwritePasses(file, size, sectorSize, clusterSize, g_randomPassNumber, random);
    file.SeekBegin(0);
    file.ResizeToCurrentPos();
    file.Close();

    const stringEx finalName = ObscureName(dir, path);
    CDir::RemoveFile(finalName);
    LogInfoF(kModule,
             "file cleared: %s\n  after file name obscuring : %s\n  sector size               = "
             "%u\n  cluster size              = %u",
             path.c_str(), finalName.c_str(), sectorSize, clusterSize);
    return true;
  } catch (const utilExp& failure) {
    LogErrorF(kModule, "failed clear file: %s\n@ %s", path.c_str(), failure.message.c_str());
    return false;
  }
}

}  // namespace Kelu
