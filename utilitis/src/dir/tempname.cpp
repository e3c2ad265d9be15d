// Temporary file and directory names.
#include "dir/internal/tempname.h"

#include <errno.h>
#include <fcntl.h>

#include <string>

#include "dir/dir.h"
#include "dir/freerename.h"
#include "dir/internal/dirphrases.h"
#include "dir/internal/pathwalk.h"
#include "dir/posix_dir.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "platform/tickcount.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "time/time.h"

namespace Kelu {
namespace {

// The first window of random bits a name is built from.
constexpr uint64_t kFirstMask = 0xFFFFFF;

// Bits from the system's random source, so that no one can foresee a name
// and take it first; the clock's when the source fails.
uint64_t NameBits() KL_NOTHROW {
  uint64_t bits;
  if (PosixGetRandom(&bits, sizeof bits)) return bits;
  return static_cast<uint64_t>(CTime::Now().GetValue()) ^ (GetTickCount() << 32);
}

dirExp CreateFailure(const char* where, const char* field, const stringEx& dir,
                     const klExp& inner) {
  return dirExp(
      CErrMsg(where, "error generate unique temp file name").Field(field, dir).Inner(inner).Text(),
      6);
}

// Makes a new empty file dir + "kl" + hexadecimal random bits + ".tmp" with
// permission, opened with access and options under an exclusive lock, and
// returns its name; dir is in system form (a held path, the system's
// temporary directory), ending in "/". The directory is reached once,
// through the walk (internal::CPathWalk: a link on the way is followed only
// where it is the caller's or root's), and every name is made in it,
// exclusively, never through a link. where and field name the operation in
// its messages. The file is closed again unless keep is given: keep then
// holds the descriptor of the exclusive creation, so that no one can put
// another file under the name between the creation and the caller's use.
stringEx MakeTempFile(const char* where, const char* field, const stringEx& dir,
                      uint32_t maxClashes, int access, int options, int permission, CSysFile* keep)
    KL_THROWS(dirExp) {
  internal::CPathWalk walk;
  const int walked = walk.WalkGiven(dir);
  uint32_t clashes = 0;
  uint64_t mask = kFirstMask;
  for (;;) {
    stringEx name;
    name.reserve_length(dir.size() + 2 + 16 + 4);
    name.append(dir).append("kl");
    NumberAppendTo(NameBits() & mask, name, 16);
    name.append(".tmp");
    const char* leaf = name.c_str() + dir.size();
    CSysFile file;
    bool made = true;
    try {
      // The way not taken fails as the creation would.
      if (walked != 0) ThrowOpenFileFailure(name.c_str(), walked);
      file.OpenAt(walk.Fd(), stringEx(leaf), name, access, FILE_CREATE_NEW, FILE_SHARE_NONE,
                  permission, options);
    } catch (const klExp& e) {
      // A create refused because the name exists is a clash, whatever holds
      // the name: a file, a directory, a link (dangling or not).
      if (errno != EEXIST) throw CreateFailure(where, field, dir, e);
      made = false;
    }
    if (made) {
      // The file is this call's own from here on: a failure removes it again.
      try {
        file.__TakeShareLock(FILE_SHARE_EXCLUSIVE);
        if (keep != nullptr) {
          *keep = file;
        } else {
          file.Close();
        }
        return name;
      } catch (const klExp& e) {
        PosixUnlinkAt(walk.Fd(), leaf, 0);
        throw CreateFailure(where, field, dir, e);
      }
    }
    if (++clashes >= maxClashes) {
      throw dirExp(CErrMsg(where, "error generate unique temp file name")
                       .Field(field, dir)
                       .Field("error", "too many retry time")
                       .Text(),
                   6);
    }
    // The next try takes the window of bits one place higher.
    mask <<= 1;
    if (mask == 0) mask = kFirstMask;
  }
}

}  // namespace

namespace internal {

uint32_t TempSubDirSeed(uint64_t value) KL_NOTHROW {
  const uint32_t t = static_cast<uint32_t>(value);
  return ((t << 16) | 0xDEAD) ^ t;
}

namespace {

// Tries make(name) on new names "kl" + hexadecimal random bits + ".tmp" until
// it succeeds or fails otherwise than with EEXIST (a name taken by anything),
// at most 1000 times; 0 and the name, or the errno of the last try.
template <class Make>
int OnFreeTempName(stringEx* name, Make make, CTempNames* names = nullptr) {
  uint64_t mask = kFirstMask;
  for (uint32_t clashes = 0; clashes < 1000; ++clashes) {
    name->clear();
    name->append("kl");
    NumberAppendTo((names != nullptr ? names->Next() : NameBits()) & mask, *name, 16);
    name->append(".tmp");
    if (make(name->c_str())) return 0;
    if (errno != EEXIST) return errno;
    mask <<= 1;
    if (mask == 0) mask = kFirstMask;
  }
  return EEXIST;
}

}  // namespace

int MakeTempFileAt(int dirFd, int permission, stringEx* name) KL_NOTHROW {
  int fd = -1;
  const int err = OnFreeTempName(name, [&](const char* leaf) {
    // Its own: read back (a move compares it with its source) without
    // moving its access time.
    fd = PosixDirOpenAt(dirFd, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOATIME,
                        static_cast<mode_t>(permission));
    return fd >= 0;
  });
  if (err != 0) return -err;
  try {
    SetShareMode(fd, FILE_SHARE_EXCLUSIVE, name->c_str(), false);
  } catch (const klExp&) {
    const int lockErr = errno != 0 ? errno : EWOULDBLOCK;
    PosixUnlinkAt(dirFd, name->c_str(), 0);
    PosixClosePath(fd);
    return -lockErr;
  }
  return fd;
}

int LinkTempAt(const char* from, int dirFd, stringEx* name) KL_NOTHROW {
  return OnFreeTempName(name, [&](const char* leaf) {
    return PosixLinkAt(AT_FDCWD, from, dirFd, leaf, AT_SYMLINK_FOLLOW) == 0;
  });
}

CTempNames::CTempNames() KL_NOTHROW : next_(NameBits()) {}

uint64_t CTempNames::Next() KL_NOTHROW {
  // splitmix64 over a start drawn once.
  uint64_t z = (next_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int RenameToTempAt(int dirFd, const char* from, stringEx* name, CTempNames* names) KL_NOTHROW {
  return OnFreeTempName(
      name, [&](const char* leaf) { return RenameToFreeName(dirFd, from, dirFd, leaf) == 0; },
      names);
}

int SymlinkTempAt(const char* target, int dirFd, stringEx* name) KL_NOTHROW {
  return OnFreeTempName(name,
                        [&](const char* leaf) { return PosixSymlinkAt(target, dirFd, leaf) == 0; });
}

int MakeTempDirAt(int dirFd, mode_t mode, stringEx* name) KL_NOTHROW {
  const int err = OnFreeTempName(
      name, [&](const char* leaf) { return PosixMkdirAt(dirFd, leaf, mode) == 0; });
  if (err != 0) return -err;
  const int fd =
      PosixDirOpenAt(dirFd, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, 0);
  if (fd >= 0) return fd;
  const int openErr = errno;
  PosixUnlinkAt(dirFd, name->c_str(), AT_REMOVEDIR);
  return -openErr;
}

}  // namespace internal

namespace {

// The held directory of a CDir that makes temporary files in it. Throws
// dirExp 1 when there is none, or it has gone.
const stringEx& HeldTempDir(const stringEx& path) KL_THROWS(dirExp) {
  if (path.empty() || !CDir::IsDirExist(path)) {
    throw dirExp(CErrMsg("CDir::GenTempFileName", "invalid obj, or the base dir has been removed")
                     .Field("base dir", path)
                     .Text(),
                 1);
  }
  return path;
}

}  // namespace

stringEx CDir::GenTempFileName() const KL_THROWS(dirExp) {
  return MakeTempFile("CDir::GenTempFileName", "base dir", HeldTempDir(path_), 1000,
                      FILE_ACCESS_READWRITE, 0, 0666, nullptr);
}

stringEx CDir::GenTempFile(CSysFile& file, int access, int options, int permission) const
    KL_THROWS(dirExp) {
  return MakeTempFile("CDir::GenTempFileName", "base dir", HeldTempDir(path_), 1000, access,
                      options, permission, &file);
}

stringEx CDir::GenTempFileNameInSysTempDir() KL_THROWS(dirExp) {
  const stringEx dir = __UnifyDirPath(GetSysTempDir());
  return MakeTempFile("CDir::GenTempFileNameInSysTempDir", "temp dir", dir, 10000,
                      FILE_ACCESS_READWRITE, 0, 0666, nullptr);
}

CDir CDir::GenTempSubDir(uint16_t permission) const KL_THROWS(dirExp) {
  uint32_t counter = internal::TempSubDirSeed(NameBits());
  // The new directory is made in this one as the walk reaches it, never
  // through another user's link on the way.
  internal::CPathWalk walk;
  const int walked = walk.WalkGiven(path_);
  // A request held off in the walk acts before anything is made: a new
  // directory is one whose name reaches the caller.
  TakeUpCancellation();
  for (;;) {
    stringEx name(path_);
    NumberAppendTo(counter, name, 36);
    int err = walked;
    if (err == 0 && PosixMkdirAt(walk.Fd(), name.c_str() + path_.size(), permission) != 0) {
      err = errno;
    }
    if (err == 0) {
      CDir made;
      made.__OpenListed(name);
      return made;
    }
    if (err != EEXIST) {
      throw dirExp(CErrMsg("CDir::GenTempSubDir", "failed making directory")
                       .Field("dir to create", name)
                       .SysError(err, internal::kMkdirPhrases)
                       .Text(),
                   8);
    }
    ++counter;
  }
}

CDir CDir::GenTempSubDirInSysTempDir() KL_THROWS(dirExp) {
  CDir temp;
  temp.Open(GetSysTempDir(), true, false);
  return temp.GenTempSubDir();
}

}  // namespace Kelu
