#include "process/procread.h"

#include <errno.h>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/sysfile.h"
#include "platform/errhnd.h"
#include "platform/procfs.h"
#include "platform/procmaps.h"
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

// The room of the first read of a link, and the most it grows to.
const size_t kLinkBufferSize = 1024;
const size_t kLinkMaxSize = size_t(1) << 20;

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

namespace {

// The memory map of pid in the map layout (platform/procfs.h).
stringEx ReadProcMapText(int pid) {
  stringEx maps;
  ReadProcFile(maps, ProcPidPath(pid, PROC_MAP), 24576);
  return AdaptProcMaps(maps);
}

// Replaces lines by views of the pieces of text between line feeds; the
// empty piece after a final line feed is one more line.
void SplitLines(const stringEx& text, std::vector<stringEx>& lines) {
  RangeList pieces;
  text.split(pieces, stringEx(stringEx::ATTACH, "\n"));
  lines.clear();
  lines.reserve(pieces.size());
  for (const CRange& piece : pieces) lines.push_back(text.substr_view(piece.pos, piece.len));
}

}  // namespace

void ReadProcMap(std::vector<PROC_MAP_ENTRY>& out, int pid) {
  out.clear();
  // The host's own map, read by the parser the file mappings use: a path is
  // all of the line after the inode field, blanks included, with the map's
  // own escapes kept.
  stringEx maps;
  ReadProcFile(maps, ProcPidPath(pid, PROC_MAP), 24576);
  std::vector<MAPPED_FILE_RANGE> ranges;
  ParseMappedFiles(ranges, maps);
  out.reserve(ranges.size());
  for (MAPPED_FILE_RANGE& range : ranges) {
    StripDeletedSuffix(range.path);
    out.push_back(PROC_MAP_ENTRY{range.start, range.end, range.path});
  }
}

void ReadProcRegions(std::vector<PROC_REGION_ENTRY>& out, int pid) {
  out.clear();
  const stringEx text = ReadProcMapText(pid);
  std::vector<stringEx> lines;
  SplitLines(text, lines);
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
  // Cut at a NUL, the path would name another link.
  RequireSysName<fileExp>(path, "PosixReadLink", "failed retrieve the symbol link's origin path",
                          "link path", 35);
  // A target that fills the buffer may have been cut: read again with twice
  // the room until it fits.
  stringEx result;
  for (size_t room = kLinkBufferSize;; room *= 2) {
    result.reserve_discard(room);
    const ssize_t n = PosixReadLink(path.c_str(), const_cast<char*>(result.data()), room);
    int err = errno;
    if (n >= 0 && static_cast<size_t>(n) < room) {
      result.terminate_at(static_cast<size_t>(n));
      break;
    }
    if (n >= 0 && room == kLinkMaxSize) err = ENAMETOOLONG;  // a target of no sane size
    if (n < 0 || room == kLinkMaxSize) {
      throw fileExp(CErrMsg("PosixReadLink", "failed retrieve the symbol link's origin path")
                        .SysError(err, kReadLinkPhrases)
                        .Text(),
                    35);
    }
  }
  StripDeletedSuffix(result);
  if (CDir::IsRelativePath(result) && !CDir::IsFileExist(result)) {
    result = CDir::FindInPath(result);
  }
  CDir::ConvToFullPath(result);
  out = result;
}

}  // namespace Kelu
