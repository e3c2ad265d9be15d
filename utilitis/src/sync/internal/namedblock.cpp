#include "sync/internal/namedblock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <new>

#include "platform/tickcount.h"
#include "string/stringex.h"
#include "sync/internal/links.h"
#include "sync/internal/names.h"
#include "sync/posix_named.h"
#include "sync/shmem.h"
#include "thread/threadutil.h"

namespace Kelu {
namespace sync_internal {

namespace {

// The mark of a ready block; a zero-filled new object does not carry it.
const uint32_t kReady = 0x4B4C5244;

bool IsReady(const uint32_t* ready) KL_NOTHROW {
  return __atomic_load_n(ready, __ATOMIC_ACQUIRE) == kReady;
}

// Calls done() until it is true or kBlockWaitMs have passed; the last answer.
template <class Done>
bool WaitFor(Done done) KL_NOTHROW {
  if (done()) return true;
  const uint64_t start = GetTickCount();
  while (GetTickCount() - start < kBlockWaitMs) {
    Sleep(1);
    if (done()) return true;
  }
  return false;
}

// The size of the object of that system name; -1 when it cannot be read.
int64_t ObjectSize(const stringEx& name) KL_NOTHROW {
  int fd;
  do {
    fd = PosixShmOpen(name.c_str(), O_RDONLY, 0);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return -1;
  struct stat status;
  const int64_t size = PosixShmFStat(fd, &status) == 0 ? status.st_size : -1;
  PosixShmClose(fd);
  return size;
}

void AwaitSize(stringEx name, size_t size) KL_NOTHROW {
  try {
    CompleteName(name);
  } catch (const std::bad_alloc&) {
    return;  // The constructor that follows meets the same shortage and reports it.
  }
  WaitFor([&] {
    const int64_t now = ObjectSize(name);
    return now < 0 || static_cast<uint64_t>(now) >= size;
  });
}

}  // namespace

void MarkBlockReady(uint32_t* ready) KL_NOTHROW { __atomic_store_n(ready, kReady, __ATOMIC_RELEASE); }

void MarkBlockGone(uint32_t* ready) KL_NOTHROW { __atomic_store_n(ready, 0u, __ATOMIC_RELEASE); }

bool AwaitBlock(const CShMem& shm, size_t size, size_t readyOffset) KL_NOTHROW {
  if (shm.GetSize() < size) return false;
  const uint32_t* ready = reinterpret_cast<const uint32_t*>(
      static_cast<const char*>(shm.GetAddress()) + readyOffset);
  return WaitFor([&] { return IsReady(ready); });
}

const char* AwaitObjectSize(const char* name, size_t size) KL_NOTHROW {
  try {
    AwaitSize(NarrowName(name), size);
  } catch (const std::bad_alloc&) {
  }
  return name;
}

const wchar_t* AwaitObjectSize(const wchar_t* name, size_t size) KL_NOTHROW {
  AwaitSize(WideToSystemName(name), size);
  return name;
}

}  // namespace sync_internal
}  // namespace Kelu
