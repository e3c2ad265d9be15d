#include "process/procread.h"

#include <errno.h>

#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/sysfile.h"
#include "platform/errhnd.h"
#include "platform/procfs.h"
#include "process/internal/procmap.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "string/rangelist.h"
#include "time/time.h"

namespace Kelu {

namespace {

// Start-up objects of this unit, in the library's order.
CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CTimeInit timeInit;

const ErrPhrase kReadLinkPhrases[] = {
    {ENOENT, "path does not exits"},
    {EIO, "i/o error"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ELOOP, "loop exists in path"},
    {ENAMETOOLONG, "path name is too long"},
    {EINVAL, "the path does not name a symbolic link"},
};

const size_t kLinkBufferSize = 1024;

fileExp TooBig(size_t size, const stringEx& path) {
  return fileExp(CErrMsg("ReadProcFile", "failed read specified proc file")
                     .Line("  size too big")
                     .Label("  buffer size = ", size)
                     .Label("  file path   = ", path)
                     .Text(),
                 7);
}

// Makes the first n elements the content.
void SetFilled(stringEx& out, size_t n) { out.terminate_at(n); }
void SetFilled(byteEx& out, size_t n) { out.set_size(n); }

// term: the room a terminator takes after the content (1 for text).
template <class Buffer, class Element>
void ReadWhole(Buffer& out, const stringEx& path, size_t firstSize, size_t term) {
  size_t size = firstSize == 0 ? 1 : firstSize;
  if (size > PROC_FILE_MAX_SIZE) throw TooBig(size, path);
  out.clear();
  CSysFile file;
  file.OpenAsGiven(path, FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_NONE, 0666, 0);
  out.reserve(size + term);
  size_t have = 0;
  for (;;) {
    if (have == size) {
      // Full: the file may go on. Grow and read on.
      if (size > PROC_FILE_MAX_SIZE / 2) {
        out.clear();
        throw TooBig(size * 2, path);
      }
      size *= 2;
      out.reserve(size + term);
    }
    Element* storage = const_cast<Element*>(out.data());
    const uint64_t n = file.Read(storage + have, size - have);
    if (n == 0) break;
    have += static_cast<size_t>(n);
    SetFilled(out, have);
  }
  SetFilled(out, have);
}

// Field 0 (up to the first blank) and field 1 of a map line as numbers, "0x"
// read as hexadecimal; 0 for a field that is missing or no number.
void FirstFields(const stringEx& line, uint64_t& start, uint64_t& end) {
  const size_t blank = line.find(' ');
  start = line.to_ulong(0, blank, -1);
  if (blank == stringEx::npos) {
    end = 0;
    return;
  }
  const size_t next = line.find(' ', blank + 1);
  end = line.to_ulong(blank + 1, next == stringEx::npos ? stringEx::npos : next - blank - 1, -1);
}

}  // namespace

void ReadProcFile(stringEx& out, const stringEx& path, size_t firstSize) {
  ReadWhole<stringEx, char>(out, path, firstSize, 1);
}

void ReadProcFile(byteEx& out, const stringEx& path, size_t firstSize) {
  ReadWhole<byteEx, unsigned char>(out, path, firstSize, 0);
}

namespace internal {

stringEx ReadProcMapText(int pid) {
  stringEx maps;
  ReadProcFile(maps, ProcPidPath(pid, PROC_MAP), 24576);
  return AdaptProcMaps(maps);
}

void SplitLines(const stringEx& text, std::vector<stringEx>& lines) {
  RangeList pieces;
  text.split(pieces, stringEx(stringEx::ATTACH, "\n"));
  lines.clear();
  lines.reserve(pieces.size());
  for (const CRange& piece : pieces) lines.push_back(text.substr_view(piece.pos, piece.len));
}

stringEx LastField(const stringEx& line) {
  const size_t blank = line.rfind(' ');
  return blank == stringEx::npos ? line : line.substr_view(blank + 1);
}

}  // namespace internal

void ReadProcMap(std::vector<PROC_MAP_ENTRY>& out, int pid) {
  out.clear();
  const stringEx text = internal::ReadProcMapText(pid);
  std::vector<stringEx> lines;
  internal::SplitLines(text, lines);
  for (const stringEx& line : lines) {
    const stringEx path = internal::LastField(line);
    if (path.empty() || path[0] != '/') continue;
    PROC_MAP_ENTRY entry;
    FirstFields(line, entry.start, entry.end);
    entry.path.assign(path.data(), path.size());
    out.push_back(entry);
  }
}

void ReadProcRegions(std::vector<PROC_REGION_ENTRY>& out, int pid) {
  out.clear();
  const stringEx text = internal::ReadProcMapText(pid);
  std::vector<stringEx> lines;
  internal::SplitLines(text, lines);
  out.reserve(lines.size());
  for (const stringEx& line : lines) {
    PROC_REGION_ENTRY entry;
    FirstFields(line, entry.start, entry.end);
    entry.protection = 0;
    size_t pos = 0;
    size_t len = 0;
    if (line.find_field(stringEx(stringEx::ATTACH, " "), 5, pos, len)) {
      for (size_t i = 0; i < len; ++i) {
        const char c = line[pos + i];
        entry.protection += c == 'r' ? 1 : c == 'w' ? 2 : c == 'x' ? 4 : 0;
      }
    }
    out.push_back(entry);
  }
}

void PosixReadLink(stringEx& out, const stringEx& path) {
  out.clear();
  char target[kLinkBufferSize];
  const ssize_t n = PosixReadLink(path.c_str(), target, sizeof(target));
  if (n < 0) {
    const int err = errno;
    throw fileExp(CErrMsg("PosixReadLink", "failed retrieve the symbol link's origin path")
                      .SysError(err, kReadLinkPhrases)
                      .Text(),
                  35);
  }
  stringEx result(target, static_cast<size_t>(n));
  StripDeletedSuffix(result);
  if (CDir::IsRelativePath(result) && !CDir::IsFileExist(result)) {
    result = CDir::FindInPath(result);
  }
  CDir::ConvToFullPath(result);
  out = result;
}

}  // namespace Kelu
