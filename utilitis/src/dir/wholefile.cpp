// Whole-file read and write.
#include "dir/dir.h"
#include "file/cfile.h"
#include "file/sysfile.h"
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

// out = the content of the file path, read in units of sizeof(element); room
// for extra elements is reserved beyond the content.
template <class Buffer>
void ReadWhole(const stringEx& path, Buffer& out, size_t extra) KL_THROWS(fileExp, dirExp) {
  using Element = typename Buffer::value_type;
  out.clear();
  if (path.empty()) throw dirExp(CErrMsg("CDir::ReadFile", "read what ?").OneLine(), 2);
  try {
    CSysFile file;
    file.Open(path, FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_SHARED, 0666, 0);
    const uint64_t size = static_cast<uint64_t>(file.GetSize());
    out.reserve(static_cast<size_t>(size / sizeof(Element)) + extra);
    char* storage = reinterpret_cast<char*>(const_cast<Element*>(out.data()));
    uint64_t got = 0;
    while (got < size) {
      const uint64_t n = file.Read(storage + got, size - got);
      if (n == 0) break;  // the file shrank meanwhile
      got += n;
    }
    out.terminate_at(static_cast<size_t>(got / sizeof(Element)));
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
  CloseQuietly(file);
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
