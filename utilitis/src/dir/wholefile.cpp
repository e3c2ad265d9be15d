// Whole-file read and write.
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "dir/dir.h"
#include "dir/internal/fileops.h"
#include "dir/internal/sysname.h"
#include "dir/posix_dir.h"
#include "file/cfile.h"
#include "file/sysfile.h"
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

// The kind of file st describes, for a message.
const char* KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  return "unknown";
}

fileExp NotRegular(const stringEx& path, const struct stat& st) {
  return fileExp(CErrMsg("CDir::ReadFile", "not a regular file")
                     .Field("file path", path)
                     .Field("file type", KindOf(st))
                     .Text(),
                 SYSFILE_ERR_READ);
}

fileExp TooLarge(const stringEx& path, uint64_t size) {
  return fileExp(CErrMsg("CDir::ReadFile", "the file is too large to hold")
                     .Field("file path", path)
                     .Field("file size", size)
                     .Text(),
                 SYSFILE_ERR_READ);
}

// The status of path resolved as CSysFile::Open resolves it; false when it
// cannot be had.
bool StatAsOpened(const stringEx& path, struct stat* st) KL_NOTHROW {
  try {
    stringEx full(path);
    CDir::ConvToFullPath(full);
    return GetDirPosixCalls().stat(full.c_str(), st) == 0;
  } catch (...) {
    return false;
  }
}

// Opens the regular file path for reading under a shared lock; returns the
// size it reports. Anything else (a directory, FIFO, socket, device) is
// refused before it is opened, and once more as opened, which never waits:
// a FIFO put in the file's place meanwhile does not stop the caller.
uint64_t OpenToRead(const stringEx& path, CSysFile& file) KL_THROWS(fileExp, dirExp) {
  // What cannot be looked at (a name holding a NUL among them) is left to the
  // open, which reports why.
  struct stat st;
  if (internal::IsSysPath(path) && StatAsOpened(path, &st) && !S_ISREG(st.st_mode)) {
    throw NotRegular(path, st);
  }
  if (!internal::OpenRegular(file, path, true, &st)) throw NotRegular(path, st);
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
}

// The file path's content = size bytes at data (append: added at its end).
void WriteWhole(const stringEx& path, const void* data, size_t size, bool flush, bool append)
    KL_THROWS(fileExp, dirExp) {
  if (path.empty()) throw dirExp(CErrMsg("CDir::WriteFile", "write what ?").OneLine(), 2);
  CSysFile file;
  file.Open(path, FILE_ACCESS_WRITE, FILE_CREATE, FILE_SHARE_EXCLUSIVE, 0666, 0);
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
