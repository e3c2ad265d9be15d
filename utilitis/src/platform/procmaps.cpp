#include "platform/procmaps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// Reads every byte of path; throws fileExp 4 (open) or 7 (read). No
// cancellation point, and the descriptor is closed on every way out.
stringEx ReadWhole(const stringEx& path) {
  CNoCancelGuard noCancel;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    const int err = errno;
    ThrowError<fileExp>(CErrMsg("ReadMappedFiles", "failed open the memory map")
                            .Field("file path", path)
                            .SysError(err, nullptr, 0),
                        err, 4);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  stringEx text;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof(block));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ThrowError<fileExp>(CErrMsg("ReadMappedFiles", "failed read the memory map")
                              .Field("file path", path)
                              .SysError(err, nullptr, 0),
                          err, 7);
    }
    text.append(block, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

void ParseMappedFiles(std::vector<MAPPED_FILE_RANGE>& out, const stringEx& text) {
  out.clear();
  const char* p = text.c_str();
  const char* const end = p + text.size();
  while (p < end) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    // "start-end perms offset dev inode   path": the path is the rest of the
    // line from the first "/" after the five leading fields.
    const char* q = p;
    for (int field = 0; field < 5 && q < eol; ++field) {
      while (q < eol && *q != ' ') ++q;
      while (q < eol && *q == ' ') ++q;
    }
    if (q < eol && *q == '/') {
      char* after = nullptr;
      const unsigned long long start = strtoull(p, &after, 16);
      if (after != nullptr && *after == '-') {
        const unsigned long long stop = strtoull(after + 1, nullptr, 16);
        MAPPED_FILE_RANGE range;
        range.start = start;
        range.end = stop;
        range.path.assign(q, static_cast<size_t>(eol - q));
        out.push_back(range);
      }
    }
    p = eol + 1;
  }
}

void ReadMappedFiles(std::vector<MAPPED_FILE_RANGE>& out, int pid) KL_THROWS(fileExp) {
  out.clear();
  stringEx path("/proc/");
  path.append_integer(pid);
  path.append("/maps");
  const stringEx text = ReadWhole(path);
  // The reading held cancellation off: a request made meanwhile acts here.
  TakeUpCancellation();
  ParseMappedFiles(out, text);
}

}  // namespace Kelu
