// Whole-file read and write.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "dir/internal/fileops.h"
#include "dir/internal/heldname.h"
#include "dir/internal/pathtext.h"
#include "dir/posix_dir.h"
#include "file/cfile.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "platform/procfs.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Closes file, dropping a failure of the close.
void CloseQuietly(CSysFile& file) KL_NOTHROW {
  try {
    file.Close();
  } catch (...) {
  }
}

// The refusal of what is no regular file: ReadFile's (code 7) or, where
// write, WriteFile's (code 9).
fileExp NotRegular(const stringEx& path, const struct stat& st, bool write = false) {
  return fileExp(NotRegularFileText(write ? "CDir::WriteFile" : "CDir::ReadFile", path, st.st_mode),
                 write ? SYSFILE_ERR_WRITE : SYSFILE_ERR_READ);
}

fileExp TooLarge(const stringEx& path, uint64_t size) {
  return fileExp(CErrMsg("CDir::ReadFile", "the file is too large to hold")
                     .Field("file path", path)
                     .Field("file size", size)
                     .Text(),
                 SYSFILE_ERR_READ);
}

// Times a name that became a link between its look and its open is looked
// at again.
constexpr int kMaxRetries = 40;

// Opens the file path names in the directory that holds it, reached through
// the walk (internal::HoldFollowed: a link on the way, or at the name,
// followed only where it is the caller's or root's, another user's refused
// with EACCES; "." and ".." read on the text; a relative name taken in the
// working directory itself, at any depth). open(held) opens the held name,
// never through a link (ELOOP): a name that holds a link, or became one since
// it was looked at, is looked at again. What refuses the way fails as the open
// would (sysfileExp 4, showing shown), and so does a path holding a NUL.
template <class Open>
void OpenThroughWalk(const stringEx& path, const stringEx& shown, Open open)
    KL_THROWS(fileExp, dirExp) {
  RequireSysName<sysfileExp>(path, "CSysFile::Open", "failed open specified file", "file path",
                             SYSFILE_ERR_OPEN);
  const stringEx sys = internal::GivenPath(path);
  for (int tries = 0;; ++tries) {
    // The name is opened as it is first; a link found there (ELOOP) is
    // followed where the walk follows one, and the name looked at again.
    std::unique_ptr<internal::CHeldName> held;
    int err = 0;
    if (tries == 0 && !internal::EndsWithSlash(sys)) {
      held.reset(new internal::CHeldName(sys));
      err = held->Error();
    } else {
      err = internal::HoldFollowed(sys, &held);
    }
    if (err != 0) ThrowOpenFileFailure(shown.c_str(), err);
    try {
      open(*held);
      return;
    } catch (const sysfileExp&) {
      if (errno != ELOOP || tries == kMaxRetries) throw;
    }
  }
}

// Opens the regular file path for reading under a shared lock; returns the
// size it reports. Anything else (a directory, FIFO, socket, device) is
// refused before it is opened, and once more as opened, which never waits:
// a FIFO put in the file's place meanwhile does not stop the caller.
uint64_t OpenToRead(const stringEx& path, CSysFile& file) KL_THROWS(fileExp, dirExp) {
  const stringEx shown = internal::ShownFullPath(path);
  struct stat st;
  OpenThroughWalk(path, shown, [&](const internal::CHeldName& held) {
    const int err = held.Look(&st, false);
    if (err == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) throw NotRegular(path, st);
    // A name of a directory ("d/") that holds no directory.
    if (held.DirOnly()) ThrowOpenFileFailure(shown.c_str(), err);
    if (!internal::OpenRegular(file, held.Fd(), stringEx(held.Name()), shown, &st)) {
      throw NotRegular(path, st);
    }
  });
  return static_cast<uint64_t>(st.st_size);
}

// Makes room for elements in out; a file too large to hold is refused
// (fileExp) instead of ending the process.
template <class Buffer>
void Reserve(Buffer& out, size_t elements, const stringEx& path, uint64_t size) {
  try {
    out.reserve(elements);
  } catch (const std::bad_alloc&) {
    throw TooLarge(path, size);
  }
}

// out = the content of the file path, read in units of sizeof(element); room
// for extra elements is reserved beyond the content. The buffer is sized from
// the size the file reports, and the file is read on to its end: a file
// whose reported size is not its content (those of /proc and /sys) is read
// whole, growing the buffer up to PROC_FILE_MAX_SIZE bytes beyond that size.
template <class Buffer>
void ReadWhole(const stringEx& path, Buffer& out, size_t extra) KL_THROWS(fileExp, dirExp) {
  using Element = typename Buffer::value_type;
  constexpr size_t kUnit = sizeof(Element);
  out.clear();
  if (path.empty()) throw dirExp(CErrMsg("CDir::ReadFile", "read what ?").OneLine(), 2);
  try {
    CSysFile file;
    const uint64_t size = OpenToRead(path, file);
    // Whole elements, with one more for the read that finds the end.
    const uint64_t most = (Buffer::max_size() - extra - 1) * kUnit;
    if (size >= most || size >= PosixMemoryCeiling()) throw TooLarge(path, size);
    const uint64_t bound = size + std::min<uint64_t>(PROC_FILE_MAX_SIZE, most - size);
    size_t room = static_cast<size_t>(size / kUnit) + 1;
    Reserve(out, room + extra, path, size);
    uint64_t got = 0;
    for (;;) {
      if (got == uint64_t(room) * kUnit) {
        // Full: the file goes on beyond the size it reported.
        if (got >= bound) throw TooLarge(path, got);
        const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(got * 2, 4096), bound + kUnit);
        room = static_cast<size_t>(grown / kUnit);
        Reserve(out, room + extra, path, grown);
      }
      char* storage = reinterpret_cast<char*>(const_cast<Element*>(out.data()));
      const uint64_t n = file.Read(storage + got, uint64_t(room) * kUnit - got);
      if (n == 0) break;
      got += n;
      // Kept by a growth of the buffer: the whole elements read.
      out.terminate_at(static_cast<size_t>(got / kUnit));
    }
    out.terminate_at(static_cast<size_t>(got / kUnit));
    CloseQuietly(file);
  } catch (...) {
    out.clear();
    throw;
  }
  TakeUpCancellation();  // held off in the open, the reads and the close
}

// Whether a status looked at before the open for writing is of what
// WriteWhole refuses: all but a regular file, a link (followed by the walk)
// and a directory (refused by the open, EISDIR).
bool RefusedForWriting(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Opens the file path names for writing under an exclusive lock, created
// when missing. A FIFO, socket or device is refused before it is opened, and
// once more as opened, which never waits: a FIFO put at the name meanwhile
// (whose open finds no reader: ENXIO) does not stop the caller.
void OpenToWrite(const stringEx& path, CSysFile& file) KL_THROWS(fileExp, dirExp) {
  const stringEx shown = internal::ShownFullPath(path);
  OpenThroughWalk(path, shown, [&](const internal::CHeldName& held) {
    struct stat st;
    if (held.Look(&st, false) == 0 && RefusedForWriting(st)) throw NotRegular(path, st, true);
    // A name of a directory ("d/") is none to write, as open tells it.
    if (held.DirOnly()) ThrowOpenFileFailure(shown.c_str(), EISDIR);
    bool regular;
    try {
      regular = internal::OpenRegular(file, held.Fd(), stringEx(held.Name()), shown, &st, true);
    } catch (const sysfileExp&) {
      const int err = errno;
      if (err == ENXIO && held.Look(&st, false) == 0 && RefusedForWriting(st)) {
        throw NotRegular(path, st, true);
      }
      errno = err;
      throw;
    }
    if (!regular) throw NotRegular(path, st, true);
  });
}

// The file path's content = size bytes at data (append: added at its end).
void WriteWhole(const stringEx& path, const void* data, size_t size, bool flush, bool append)
    KL_THROWS(fileExp, dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::WriteFile", "write what ?").OneLine(), 2);
  CSysFile file;
  OpenToWrite(path, file);
  if (append) {
    file.SeekEnd(0);
  } else {
    file.SeekBegin(0);
    file.ResizeToCurrentPos();
  }
  WriteWhole(file, data, size);
  if (flush) file.Flush();
  // Where a file system that writes back late (NFS) reports a failed write.
  file.Close();
  TakeUpCancellation();  // held off in the open, the write, the flush and the close
}

}  // namespace

void CDir::ReadFile(const stringEx& path, wstringEx& out) KL_THROWS(fileExp, dirExp) {
  ReadWhole(path, out, 2);
}

void CDir::ReadFile(const stringEx& path, stringEx& out) KL_THROWS(fileExp, dirExp) {
  ReadWhole(path, out, 1);
}

void CDir::ReadFile(const stringEx& path, byteEx& out) KL_THROWS(fileExp, dirExp) {
  ReadWhole(path, out, 0);
}

void CDir::WriteFile(const stringEx& path, const byteEx& data, bool flush, bool append)
    KL_THROWS(fileExp, dirExp) {
  WriteWhole(path, data.data(), data.size(), flush, append);
}

void CDir::WriteFile(const stringEx& path, const wstringEx& data, bool flush, bool append)
    KL_THROWS(fileExp, dirExp) {
  WriteWhole(path, data.data(), data.size() * sizeof(wchar_t), flush, append);
}

void CDir::WriteFile(const stringEx& path, const stringEx& data, bool flush, bool append)
    KL_THROWS(fileExp, dirExp) {
  WriteWhole(path, data.data(), data.size(), flush, append);
}

void CDir::__ReadWholeFile(byteEx& scratch, stringEx& text, const stringEx& path) KL_NOTHROW {
  CNoCancelGuard noCancel;  // the stream's open and reads act on a request
  try {
    CCFile file;
    file.Open(path, stringEx("rb"));
    for (;;) {
      scratch.reserve(1024);
      const size_t n = file.Read(const_cast<unsigned char*>(scratch.data()), 1024);
      scratch.set_size(n);
      if (n == 0) break;
      text.append(reinterpret_cast<const char*>(scratch.data()), n);
    }
  } catch (...) {
    text.clear();
  }
}

// ---------------------------------------------------------------------------
// Instance forms
// ---------------------------------------------------------------------------

void CDir::ReadFileHere(const stringEx& name, wstringEx& out) const KL_THROWS(fileExp, dirExp) {
  ReadFile(__FullPathHere(name), out);
}

void CDir::ReadFileHere(const stringEx& name, stringEx& out) const KL_THROWS(fileExp, dirExp) {
  ReadFile(__FullPathHere(name), out);
}

void CDir::ReadFileHere(const stringEx& name, byteEx& out) const KL_THROWS(fileExp, dirExp) {
  ReadFile(__FullPathHere(name), out);
}

void CDir::WriteFileHere(const stringEx& name, const byteEx& data, bool flush, bool append) const
    KL_THROWS(fileExp, dirExp) {
  WriteFile(__FullPathHere(name), data, flush, append);
}

void CDir::WriteFileHere(const stringEx& name, const wstringEx& data, bool flush, bool append) const
    KL_THROWS(fileExp, dirExp) {
  WriteFile(__FullPathHere(name), data, flush, append);
}

void CDir::WriteFileHere(const stringEx& name, const stringEx& data, bool flush, bool append) const
    KL_THROWS(fileExp, dirExp) {
  WriteFile(__FullPathHere(name), data, flush, append);
}

}  // namespace Kelu
