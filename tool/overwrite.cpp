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

// Writes length bytes of data through the file opened for direct I/O: true
// when the write took them all; false when the file system refused it
// (EINVAL, or EIO, into which the kernel may turn a short direct write of a
// FUSE file system) or took fewer, for the pass to be redone through the
// cache. Sets touched when the file's bytes may have changed. Throws the
// write's other failures (sysfileExp).
bool WriteDirect(CSysFile& file, const unsigned char* data, uint64_t length, bool& touched) {
  uint64_t written;
  try {
    written = file.Write(data, length);
  } catch (const sysfileExp&) {
    const int err = errno;  // the write's, set again just before the throw
    touched = touched || MayHaveWritten(err);
    if (err == EINVAL || err == EIO) return false;
    throw;
  }
  touched = touched || written > 0;
  return written == length;
}

// Writes length bytes of data whole, continuing after short writes, and sets
// touched once the file's bytes may have changed. A write that takes nothing
// is left to WriteWhole, which fails unless the file then takes them.
// Throws sysfileExp.
void WriteThrough(CSysFile& file, const unsigned char* data, uint64_t length, bool& touched) {
  try {
    while (length > 0) {
      const uint64_t written = file.Write(data, length);
      if (written == 0) {
        WriteWhole(file, data, length);
        touched = true;
        return;
      }
      touched = true;
      data += written;
      length -= written;
    }
  } catch (const sysfileExp&) {
    touched = touched || MayHaveWritten(errno);
    throw;
  }
}

}  // namespace

int64_t OverwritePasses(CSysFile& file, int64_t from, int64_t end, uint32_t sectorSize,
                        uint32_t clusterSize, uint32_t randomPasses, Crypto::CRandomPoolGen& random,
                        bool& touched) {
  const int64_t size = std::max<int64_t>(0, end - from);
  const int64_t blocks = size / clusterSize + (size % clusterSize != 0 ? 1 : 0);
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

  // A direct write the file system refuses or shortens has its pass redone
  // once through the cache, from the pass's start; the passes after it go
  // through the cache too. The descriptor keeps its locks: only its
  // O_DIRECT flag is cleared.
  const int fd = static_cast<int>(file.GetDescriptor());
  const int flags = PosixGetStatusFlags(fd);
  bool direct = flags >= 0 && (flags & O_DIRECT) != 0;

  // The pass's writes; false when a direct one failed as above. The chunk
  // already holds whole copies of the pass's block.
  auto write_blocks = [&] {
    for (int64_t left = blocks; left > 0; left -= perWrite) {
      const uint64_t length = static_cast<uint64_t>(std::min(left, perWrite)) * clusterSize;
      if (!direct) {
        WriteThrough(file, window, length, touched);
      } else if (!WriteDirect(file, window, length, touched)) {
        return false;
      }
    }
    return true;
  };
  // One pass, flushed once.
  auto write_pass = [&] {
    if (!write_blocks()) {
      // Should the flag stay, the redo's writes fail in their turn.
      PosixSetStatusFlags(fd, flags & ~O_DIRECT);
      direct = false;
      file.SeekBegin(from);
      write_blocks();
    }
    file.Flush();
  };

  for (uint32_t pass = 0; pass < randomPasses; ++pass) {
    file.SeekBegin(from);
    random.GenBlock(window, clusterSize);
    for (size_t filled = clusterSize; filled < chunk; filled += clusterSize) {
      memcpy(window + filled, window, clusterSize);
    }
    write_pass();
  }
  static const unsigned char kFills[] = {0xFF, 0x00};
  for (const unsigned char fill : kFills) {
    memset(window, fill, chunk);
    file.SeekBegin(from);
    write_pass();
  }
  return from + blocks * clusterSize;
}

}  // namespace Kelu
