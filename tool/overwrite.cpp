// The overwriting passes of a wipe.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "interrupt.h"
#include "posix_tool.h"
#include "wipe.h"

namespace Kelu {
namespace {

// Reads the length bytes at offset of the file open for reading at fd into
// out, continuing after short reads; out is shorter where the file ends
// first. False when a read fails.
bool ReadRegion(int fd, int64_t offset, uint64_t length, std::string& out) {
  out.resize(length);
  uint64_t got = 0;
  while (got < length) {
    const ssize_t n = PosixPReadFd(fd, &out[got], length - got, static_cast<off_t>(offset + got));
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  out.resize(got);
  return true;
}

// The bytes a write is about to cover, read before it (none with readFd
// -1): should the write fail or take nothing, whether they still read the
// same tells whether it changed any.
class CRegionBefore {
 public:
  CRegionBefore(int readFd, int64_t offset, uint64_t length)
      : fd_(readFd),
        offset_(offset),
        length_(length),
        known_(readFd >= 0 && ReadRegion(readFd, offset, length, bytes_)) {}

  // True unless the region reads back as it was. Sets errno.
  bool MayHaveChanged() const {
    std::string now;
    return !known_ || !ReadRegion(fd_, offset_, length_, now) || now != bytes_;
  }

 private:
  int fd_;
  int64_t offset_;
  uint64_t length_;
  std::string bytes_;
  bool known_;
};

// The writes of the passes on one file, each at the position the last one
// or the last seek left: direct where the descriptor is open for direct I/O
// and the write is whole sectors at a sector boundary, through the cache
// otherwise. Each tells the watch what it may have changed.
class CPassWriter {
 public:
  CPassWriter(CSysFile& file, uint32_t sectorSize, ContentWatch& watch)
      : file_(file),
        fd_(static_cast<int>(file.GetDescriptor())),
        flags_(PosixGetStatusFlags(fd_)),
        direct_(flags_ >= 0 && (flags_ & O_DIRECT) != 0),
        sectorSize_(sectorSize),
        watch_(watch) {}

  void Seek(int64_t offset) {
    file_.SeekBegin(offset);
    position_ = offset;
  }

  // Writes length bytes of data whole. False when a direct write was
  // refused (EINVAL, or EIO, into which the kernel may turn a short direct
  // write of a FUSE file system) or came back short: the pass is to be
  // redone through the cache. Throws the writes' other failures (sysfileExp),
  // and interruptExp, before writing, once a signal asked the run to stop.
  bool Write(const unsigned char* data, uint64_t length) {
    StopIfInterrupted();
    if (!direct_) {
      WriteThrough(data, length);
      return true;
    }
    if (position_ % sectorSize_ == 0 && length % sectorSize_ == 0) return WriteDirect(data, length);
    // Not whole sectors (the file's last bytes, the rest of its last
    // cluster): through the cache, the descriptor direct again afterwards.
    // Should the flag stay, the write fails in its turn.
    PosixSetStatusFlags(fd_, flags_ & ~O_DIRECT);
    WriteThrough(data, length);
    if (PosixSetStatusFlags(fd_, flags_) != 0) direct_ = false;
    return true;
  }

  // The writes from here on go through the cache. The descriptor keeps its
  // locks: only its O_DIRECT flag is cleared.
  void DropDirect() {
    PosixSetStatusFlags(fd_, flags_ & ~O_DIRECT);
    direct_ = false;
  }

 private:
  // One write of up to length bytes (whole: all of them, or a failure), the
  // bytes it was given to cover read before it while nothing may have
  // changed the file yet. Returns the bytes written; errno stays the
  // write's when it throws.
  uint64_t Issue(const unsigned char* data, uint64_t length, bool whole) {
    const CRegionBefore before(watch_.touched ? -1 : watch_.readFd, position_, length);
    uint64_t written = length;
    try {
      if (whole) {
        WriteWhole(file_, data, length);
      } else {
        written = file_.Write(data, length);
      }
    } catch (const sysfileExp&) {
      const int err = errno;
      watch_.touched = watch_.touched || before.MayHaveChanged();
      errno = err;
      throw;
    }
    watch_.touched = watch_.touched || written > 0 || before.MayHaveChanged();
    position_ += static_cast<int64_t>(written);
    return written;
  }

  bool WriteDirect(const unsigned char* data, uint64_t length) {
    try {
      return Issue(data, length, false) == length;
    } catch (const sysfileExp&) {
      if (errno == EINVAL || errno == EIO) return false;
      throw;
    }
  }

  // Continues after short writes; a write that takes nothing is tried once
  // more whole, which fails unless the file then takes them all.
  void WriteThrough(const unsigned char* data, uint64_t length) {
    while (length > 0) {
      const uint64_t written = Issue(data, length, false);
      if (written == 0) {
        Issue(data, length, true);
        return;
      }
      data += written;
      length -= written;
    }
  }

  CSysFile& file_;
  const int fd_;
  const int flags_;
  bool direct_;
  const uint32_t sectorSize_;
  ContentWatch& watch_;
  int64_t position_ = 0;
};

}  // namespace

int64_t OverwritePasses(CSysFile& file, int64_t from, int64_t end, uint32_t sectorSize,
                        uint32_t clusterSize, uint32_t randomPasses, Crypto::CRandomPoolGen& random,
                        ContentWatch& watch) {
  const int64_t size = std::max<int64_t>(0, end - from);
  const int64_t blocks = size / clusterSize + (size % clusterSize != 0 ? 1 : 0);
  const int64_t last = from + blocks * clusterSize;
  // One write carries as many whole copies of the block as fit in
  // kMaxPassWrite (at least one), but no more than the file needs.
  const int64_t perWrite = std::max<int64_t>(
      1, std::min<int64_t>(static_cast<int64_t>(kMaxPassWrite / clusterSize), blocks));
  const size_t chunk = static_cast<size_t>(perWrite) * clusterSize;

  // The chunk starts at the first sector boundary strictly after the start of
  // the allocation, so it lies inside it whatever the allocator returns.
  std::unique_ptr<unsigned char[]> storage(new unsigned char[sectorSize + chunk]);
  const uintptr_t start = reinterpret_cast<uintptr_t>(storage.get());
  unsigned char* const window = storage.get() + (sectorSize - start % sectorSize);

  CPassWriter writer(file, sectorSize, watch);
  // Where the file ends as far as the passes know: inside the last cluster
  // until a pass has written it whole.
  int64_t fileEnd = std::max(from, end);
  // The pass's writes, false when a direct one failed as CPassWriter::Write
  // tells. The chunk already holds whole copies of the pass's block, so each
  // write that starts on a cluster boundary takes its bytes from the
  // chunk's start. The file's own bytes are written first: the whole
  // clusters within it, then the bytes of its last cluster; the rest of
  // that cluster last.
  auto write_blocks = [&] {
    const int64_t whole = fileEnd < last ? from + (fileEnd - from) / clusterSize * clusterSize : last;
    for (int64_t at = from; at < whole; at += static_cast<int64_t>(chunk)) {
      if (!writer.Write(window, static_cast<uint64_t>(std::min<int64_t>(whole - at, chunk)))) {
        return false;
      }
    }
    if (whole == last) return true;
    const uint64_t inside = static_cast<uint64_t>(fileEnd - whole);
    return writer.Write(window, inside) &&
           writer.Write(window + inside, static_cast<uint64_t>(last - fileEnd));
  };
  // One pass, flushed once; a direct write the file system refuses or
  // shortens has its pass redone once through the cache, from the pass's
  // start, and the passes after it go through the cache too.
  auto write_pass = [&] {
    writer.Seek(from);
    if (!write_blocks()) {
      writer.DropDirect();
      writer.Seek(from);
      write_blocks();
    }
    file.Flush();
    fileEnd = std::max(fileEnd, last);
  };

  for (uint32_t pass = 0; pass < randomPasses; ++pass) {
    random.GenBlock(window, clusterSize);
    for (size_t filled = clusterSize; filled < chunk; filled += clusterSize) {
      memcpy(window + filled, window, clusterSize);
    }
    write_pass();
  }
  static const unsigned char kFills[] = {0xFF, 0x00};
  for (const unsigned char fill : kFills) {
    memset(window, fill, chunk);
    write_pass();
  }
  return last;
}

}  // namespace Kelu
