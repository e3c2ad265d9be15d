// The overwriting passes of a wipe.
#include <string.h>

#include <algorithm>
#include <memory>

#include "wipe.h"

namespace Kelu {

int64_t OverwritePasses(CSysFile& file, int64_t from, int64_t end, uint32_t sectorSize,
                        uint32_t clusterSize, uint32_t randomPasses,
                        Crypto::CRandomPoolGen& random) {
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

  // One pass: the chunk already holds whole copies of the pass's block.
  auto write_pass = [&] {
    for (int64_t left = blocks; left > 0; left -= perWrite) {
      WriteWhole(file, window, static_cast<uint64_t>(std::min(left, perWrite)) * clusterSize);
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
