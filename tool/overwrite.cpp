// The overwriting passes of a wipe.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "posix_tool.h"
#include "wipe.h"

namespace Kelu {
namespace {

// Whether a write that failed with err may have changed bytes of the file
// all the same: an I/O error may come after part of a direct write reached
// the device.
bool MayHaveWritten(int err) { return err == EIO; }

// The writes of the passes on one file, each at the position the last one
// or the last seek left: direct where the descriptor is open for direct I/O
// and the write is whole sectors at a sector boundary, through the cache
// otherwise. Each sets touched once the file's bytes may have changed.
class CPassWriter {
 public:
  CPassWriter(CSysFile& file, uint32_t sectorSize, bool& touched)
      : file_(file),
        fd_(static_cast<int>(file.GetDescriptor())),
        flags_(PosixGetStatusFlags(fd_)),
        direct_(flags_ >= 0 && (flags_ & O_DIRECT) != 0),
        sectorSize_(sectorSize),
        touched_(touched) {}

  void Seek(int64_t offset) {
    file_.SeekBegin(offset);
    position_ = offset;
  }

  // Writes length bytes of data whole. False when a direct write was
  // refused (EINVAL, or EIO, into which the kernel may turn a short direct
  // write of a FUSE file system) or came back short: the pass is to be
  // redone through the cache. Throws the writes' other failures (sysfileExp).
  bool Write(const unsigned char* data, uint64_t length) {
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
  // One write of up to length bytes (whole: all of them, or a failure).
  // Returns the bytes written; errno stays the write's when it throws.
  uint64_t Issue(const unsigned char* data, uint64_t length, bool whole) {
    uint64_t written = length;
    try {
      if (whole) {
        WriteWhole(file_, data, length);
      } else {
        written = file_.Write(data, length);
      }
    } catch (const sysfileExp&) {
      touched_ = touched_ || MayHaveWritten(errno);
      throw;
    }
    touched_ = touched_ || written > 0;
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
  bool& touched_;
  int64_t position_ = 0;
};

}  // namespace

int64_t OverwritePasses(CSysFile& file, int64_t from, int64_t end, uint32_t sectorSize,
                        uint32_t clusterSize, uint32_t randomPasses, Crypto::CRandomPoolGen& random,
                        bool& touched) {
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

  CPassWriter writer(file, sectorSize, touched);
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
