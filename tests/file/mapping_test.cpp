// File mappings and their views: offsets, sharing, copy-on-write, lifetimes,
// flushing, the file name and the failure texts.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/mapping.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/platforminfo.h"
#include "platform/procmaps.h"

namespace {

using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ReadFile;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::ScratchDir;
using kelu_test::Str;
using kelu_test::WriteFile;

using namespace Kelu;

// The page size from the platform info; every offset and adjust below is measured against it.
int64_t Page() { return GetPlatformInfo().pageSize; }

// True while the page holding address is mapped (msync reports ENOMEM once
// it is gone).
bool IsMapped(const void* address) {
  // Rounds the address down to the start of its page, since msync needs a page-aligned address.
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(Page() - 1);
  return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size check comes first, so the subtraction cannot wrap when text is shorter than tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Mapping : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data");
    // Three pages plus 100 bytes, so views can start in any page; the letters repeat every 23
    // bytes, so different offsets hold different text.
    content_.resize(3 * Page() + 100);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 23);
    WriteFile(path_, content_);
  }
  ScratchDir dir_;
  std::string path_;
  std::string content_;
};

TEST_F(Mapping, ViewsAtAnyOffsetReachTheRequestedBytes) {
  CFileMapping mapping(path_.c_str(), FILE_MAP_READ);
  // The offsets fall on page boundaries, one byte off them, and inside a page.
  const int64_t offsets[] = {0, 1, Page() - 1, Page(), Page() + 7, 2 * Page()};
  for (int64_t offset : offsets) {
    const uint64_t size = 200;
    CFileMapping::CView view = mapping.MapView(offset, size, FILE_MAP_READ, nullptr);
    // The adjust is how far the offset lies into its page, e.g. 7 for Page() + 7; the address
    // minus the adjust must start a page.
    EXPECT_EQ(offset % Page(), view.GetAdjust()) << offset;
    EXPECT_EQ(size, view.GetSize());
    EXPECT_EQ(0u, (reinterpret_cast<uintptr_t>(view.GetAddress()) - view.GetAdjust()) % Page());
    EXPECT_EQ(content_.substr(offset, size),
              std::string(static_cast<const char*>(view.GetAddress()), size))
        << offset;
  }
}

TEST_F(Mapping, SharedWritesReachTheFileAndCopyOnWriteNeverDoes) {
  CFileMapping mapping(S(path_), FILE_MAP_READWRITE);
  {
    // A copy-on-write view keeps its own bytes after Flush, while the file keeps its original
    // content.
    CFileMapping::CView cow = mapping.MapView(Page() + 5, 10, FILE_MAP_COPY, nullptr);
    std::memcpy(cow.GetAddress(), "PRIVATE!!!", 10);
    cow.Flush();
    EXPECT_EQ(0, std::memcmp(cow.GetAddress(), "PRIVATE!!!", 10));
  }
  EXPECT_EQ(content_, ReadFile(path_));

  // A shared, writable view's bytes reach the file at offset Page() + 5 once flushed.
  CFileMapping::CView shared = mapping.MapView(Page() + 5, 6, FILE_MAP_READWRITE, nullptr);
  std::memcpy(shared.GetAddress(), "SHARED", 6);
  shared.Flush();
  std::string expected = content_;
  expected.replace(Page() + 5, 6, "SHARED");
  EXPECT_EQ(expected, ReadFile(path_));
}

TEST_F(Mapping, CopiesShareTheMemoryAndTheLastOneUnmaps) {
  CFileMapping mapping(S(path_), FILE_MAP_READ);
  const void* address;
  {
    // Heap copies let the first two views be destroyed before third, which holds the same share.
    CFileMapping::CView* first = new CFileMapping::CView(mapping.MapView(3, 10, FILE_MAP_READ, nullptr));
    address = first->GetAddress();
    CFileMapping::CView* second = new CFileMapping::CView(*first);
    CFileMapping::CView third = mapping.MapView(0, 1, FILE_MAP_READ, nullptr);
    const void* other = third.GetAddress();
    third = *second;  // releases its own view, shares first's
    // Taking second's share unmapped the one-byte view third held before.
    EXPECT_FALSE(IsMapped(other));
    EXPECT_EQ(address, third.GetAddress());
    // Assignment to itself and between copies releases nothing.
    CFileMapping::CView& self = third;  // self-assignment, spelled so compilers do not object
    // Assigning third to itself must not release its share.
    third = self;
    *second = *first;
    delete first;
    delete second;
    // After first and second are deleted, third still holds the share, so the memory stays mapped.
    EXPECT_TRUE(IsMapped(address));
    EXPECT_EQ(content_.substr(3, 10), std::string(static_cast<const char*>(third.GetAddress()), 10));
  }
  // third has left scope as the last holder, so the view is unmapped.
  EXPECT_FALSE(IsMapped(address));
}

TEST_F(Mapping, ViewsOutliveTheirMapping) {
  CFileMapping* mapping = new CFileMapping(S(path_), FILE_MAP_READWRITE);
  const int fd = mapping->GetDescriptor();
  CFileMapping::CView view = mapping->MapView(0, 4, FILE_MAP_READWRITE, nullptr);
  // Deleting the mapping closes its descriptor, but the view stays mapped and writable.
  delete mapping;
  EXPECT_FALSE(kelu_test::IsOpenDescriptor(fd));
  static_cast<char*>(view.GetAddress())[0] = 'Z';
  EXPECT_EQ('Z', static_cast<char*>(view.GetAddress())[0]);
}

TEST_F(Mapping, OpenModeFollowsTheAccess) {
  const struct {
    int access;
    int mode;
  } cases[] = {{1, O_RDONLY}, {5, O_RDONLY}, {2, O_WRONLY},         {3, O_RDWR},
               {4, O_RDWR},   {0, O_RDWR},   {FILE_MAP_COPY, O_RDWR}};
  for (const auto& c : cases) {
    CFileMapping mapping(S(path_), c.access);
    const int flags = fcntl(mapping.GetDescriptor(), F_GETFL);
    EXPECT_EQ(c.mode, flags & O_ACCMODE) << c.access;
    // The descriptor must be close-on-exec and blocking for every access.
    EXPECT_NE(0, fcntl(mapping.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, flags & O_NONBLOCK) << c.access;
  }
  // Nothing is created, truncated or grown.
  EXPECT_EQ(content_, ReadFile(path_));
}

// A FIFO at the name, which nobody opens at its other end, cannot be mapped:
// the mapping fails at once, by any access, and never waits for a peer.
TEST_F(Mapping, AFifoAtTheNameFailsWithoutWaitingForAPeer) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const int access : {FILE_MAP_READ, FILE_MAP_WRITE, FILE_MAP_READWRITE}) {
    // The child returns 0 only when the mapping or its view throws fmppExp, and 1 when both
    // succeed.
    const int status = kelu_test::RunInForkedChild([&] {
      try {
        CFileMapping mapping(fifo.c_str(), access);
        mapping.MapView(0, 1, access, nullptr);
      } catch (const fmppExp&) {
        return 0;
      }
      return 1;
    });
    EXPECT_EQ(0, status) << access;
  }
}

TEST_F(Mapping, SharedFromAFileAndWideNames) {
  CSysFile file;
  file.Open(S(path_), FILE_ACCESS_READ, 0, 0, 0, 0);
  CSharedHandle<CFileMapping> shared = CFileMapping::CreateShared(file);
  // The shared mapping has a descriptor of its own, separate from file's, and that descriptor is
  // not close-on-exec.
  EXPECT_NE(file.GetDescriptor(), shared->GetDescriptor());
  EXPECT_EQ(0, fcntl(shared->GetDescriptor(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(path_, Str(shared->GetFileName()));

  // Each byte of the path becomes one wide character; the name read back must equal the narrow
  // path.
  const std::wstring wide(path_.begin(), path_.end());
  CFileMapping byWide(wide.c_str(), FILE_MAP_READ);
  EXPECT_EQ(path_, Str(byWide.GetFileName()));
}

TEST_F(Mapping, OpenAndDuplicateFailures) {
  const std::string missing = dir_.File("missing");
  Failure f = Catch<fmppExp>([&] { CFileMapping m(missing.c_str(), FILE_MAP_READ); });
  EXPECT_EQ(25, f.code);
  const std::string head = "CFileMapping::CFileMapping - error open file mapping\n  file path = " +
                           missing + "\n@ ";
  // The mapping's failure text begins with its own header and "@ ", then carries the open's own
  // failure text unchanged.
  EXPECT_EQ(head, f.message.substr(0, head.size()));
  Failure inner = Catch<sysfileExp>(
      [&] { PosixOpenFile(missing.c_str(), FILE_ACCESS_READ, 0, 0, 0, 0); });
  EXPECT_EQ(inner.message, f.message.substr(head.size()));

  // A descriptor number with nothing open behind it gives code 26 and the descriptor-error text.
  f = Catch<fmppExp>([] { CFileMapping m(9999); });
  EXPECT_EQ(26, f.code);
  EXPECT_EQ(
      "CFileMapping::CFileMapping - failed create file mapping\n  error code = 9\n"
      "  error desc = invalid file descriptor",
      f.message);
}

void* g_mmap_protection_flags[2];
int g_mmap_error = 0;
// Records the protection and flags it is given, sets the chosen errno, and always fails.
void* RecordingMmap(void*, size_t, int protection, int flags, int, off_t) {
  g_mmap_protection_flags[0] = reinterpret_cast<void*>(static_cast<intptr_t>(protection));
  g_mmap_protection_flags[1] = reinterpret_cast<void*>(static_cast<intptr_t>(flags));
  errno = g_mmap_error;
  return MAP_FAILED;
}

TEST_F(Mapping, MapFailureTextShowsProtectionAndSharing) {
  CFileMapping mapping(S(path_), FILE_MAP_READWRITE);
  ScopedSeam<void* (*)(void*, size_t, int, int, int, off_t)> seam(GetFilePosixCalls().mmap,
                                                                  RecordingMmap);
  const struct {
    int access;
    int err;
    const char* protection;
    const char* flags;
    const char* phrase;
  } cases[] = {
      {FILE_MAP_COPY, ENOMEM, "0x3", "0x2", "insufficient memory"},
      {FILE_MAP_READ, EACCES, "0x1", "0x1", "access denied"},
      {FILE_MAP_COPY | FILE_MAP_READ, EINVAL, "0x40000001", "0x1",
       "invalid size, address, or flags argument"},
  };
  for (const auto& c : cases) {
    g_mmap_error = c.err;
    Failure f = Catch<fmppExp>([&] { mapping.MapView(0, 77, c.access, nullptr); });
    EXPECT_EQ(27, f.code);
    EXPECT_EQ(std::string("SetupMapView - failed create file view\n  size        = 77\n"
                          "  address arg = (nil)\n  protection  = ") +
                  c.protection + "\n  flags       = " + c.flags + "\n  error code  = " +
                  std::to_string(c.err) + "\n  error desc  = " + c.phrase,
              f.message);
  }
}

// A view that would lie outside the system mapping it makes is refused with
// the mapping's usual failure, before anything is mapped.
TEST_F(Mapping, ViewsOutsideTheirMappingAreRefused) {
  CFileMapping mapping(S(path_), FILE_MAP_READ);
  const struct {
    int64_t offset;
    uint64_t size;
  } cases[] = {
      {-100, 1000},                                  // starts before the mapping
      {-Page(), 10},                                 // a whole page before it
      {100, UINT64_MAX - 95},                        // the length wraps to 4 bytes
      {INT64_MAX - 10, 11},                          // the end passes any file offset
      {1, static_cast<uint64_t>(INT64_MAX)},
  };
  for (const auto& c : cases) {
    Failure f = Catch<fmppExp>([&] { mapping.MapView(c.offset, c.size, FILE_MAP_READ, nullptr); });
    EXPECT_EQ(27, f.code) << c.offset << " " << c.size;
    // Every refusal reports EINVAL together with the size that was asked for.
    EXPECT_EQ("SetupMapView - failed create file view\n  size        = " + std::to_string(c.size) +
                  "\n  address arg = (nil)\n  protection  = 0x1\n  flags       = 0x1\n"
                  "  error code  = " + std::to_string(EINVAL) +
                  "\n  error desc  = invalid size, address, or flags argument",
              f.message);
  }
  // An ordinary view at an odd offset is still mapped as asked.
  CFileMapping::CView view = mapping.MapView(Page() + 5, 10, FILE_MAP_READ, nullptr);
  EXPECT_EQ(0, memcmp(view.GetAddress(), content_.data() + Page() + 5, 10));
}

int FailingMunmap(void*, size_t) {
  errno = EINVAL;
  return -1;
}
int FailingMsync(void*, size_t, int) {
  errno = EBUSY;
  return -1;
}
int FailingFsync(int) {
  errno = EIO;
  return -1;
}
int FailingClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST_F(Mapping, ReleaseFlushAndCloseFailures) {
  CFileMapping mapping(S(path_), FILE_MAP_READWRITE);
  CFileMapping::CView view = mapping.MapView(Page() + 3, 5, FILE_MAP_READWRITE, nullptr);
  char address[32];
  // The view's address is printed the way the failure texts show it.
  snprintf(address, sizeof(address), "%p", view.GetAddress());

  {
    // A failing msync gives code 30 and the text for EBUSY.
    ScopedSeam<int (*)(void*, size_t, int)> seam(GetFilePosixCalls().msync, FailingMsync);
    Failure f = Catch<fmppExp>([&] { view.Flush(); });
    EXPECT_EQ(30, f.code);
    EXPECT_EQ(std::string("CFileMapping::CView::Flush - failed flush view to file\n"
                          "  view addr      = ") +
                  address +
                  "\n  view size      = 5\n  sys error code = 16\n"
                  "  sys error desc = some or all of the addresses range are locked",
              f.message);
  }
  {
    ScopedSeam<int (*)(int)> seam(GetFilePosixCalls().fsync, FailingFsync);
    Failure f = Catch<fmppExp>([&] { view.Flush(); });
    EXPECT_EQ(30, f.code);
    // A failing fsync also gives code 30, with a nested text after "@ ".
    EXPECT_EQ(0u, f.message.find("CFileMapping::CView::Flush - failed flush view to file\n@ "));
    EXPECT_NE(std::string::npos, f.message.find("FreeBSD Mapping View Flush"));
  }

  CFileMapping::CView copy(view);
  {
    ScopedSeam<int (*)(void*, size_t)> seam(GetFilePosixCalls().munmap, FailingMunmap);
    // copy is not the last share, so its release does not call the failing munmap.
    copy._Release();  // not the last share: no unmap
    // view is the last share, so the failing munmap throws code 28.
    Failure f = Catch<fmppExp>([&] { view._Release(); });
    EXPECT_EQ(28, f.code);
    EXPECT_EQ(std::string("CFileMapping::CView::_Release - failed unmap file view\n"
                          "  address    = ") +
                  address + "\n  size       = 5\n  error code = 22\n"
                  "  error desc = invalid address or size",
              f.message);
  }
  // The failed view holds no share any more: releasing again touches nothing.
  view._Release();
  EXPECT_TRUE(IsMapped(copy.GetAddress()));
  // The view starts 3 bytes into its page, so unmapping from 3 bytes earlier for 8 bytes (3 + 5)
  // covers it.
  munmap(static_cast<char*>(copy.GetAddress()) - 3, 8);  // the unmap the seam refused

  CFileMapping* closing = new CFileMapping(S(path_), FILE_MAP_READ);
  {
    ScopedSeam<int (*)(int)> seam(GetFilePosixCalls().close, FailingClose);
    // The failing close still closes the descriptor, and the mapping's deletion throws code 29.
    Failure f = Catch<fmppExp>([&] { delete closing; });
    EXPECT_EQ(29, f.code);
    EXPECT_EQ(
        "CFileMapping::__Close - error close file descriptor\n  sys error  = 5\n"
        "  error desc = io error occurred",
        f.message);
  }
}

TEST_F(Mapping, FileNameComesFromTheMemoryMap) {
  CFileMapping mapping(S(path_), FILE_MAP_READ);
  EXPECT_EQ(path_, Str(mapping.GetFileName()));

  // A write-only mapping cannot be mapped for reading the name, so GetFileName throws code 27 with
  // "access denied".
  CFileMapping writeOnly(S(path_), FILE_MAP_WRITE);
  Failure f = Catch<fmppExp>([&] { writeOnly.GetFileName(); });
  EXPECT_EQ(27, f.code);
  EXPECT_TRUE(EndsWith(f.message, "error desc  = access denied")) << f.message;
}

TEST(MappedFiles, ParserKeepsFileLinesOnly) {
  std::vector<MAPPED_FILE_RANGE> ranges;
  // Only lines that name a file are kept: [stack] and the line with no path are dropped, while
  // spaces and " (deleted)" stay part of the path.
  ParseMappedFiles(ranges, S("55d0-55e0 r--p 00000000 08:01 123   /usr/bin/a b\n"
                             "7ff0-7ff8 rw-p 00000000 00:00 0     [stack]\n"
                             "8000-9000 rw-p 00000000 00:00 0\n"
                             "a000-b000 r--s 00001000 08:01 77    /tmp/x (deleted)"));
  ASSERT_EQ(2u, ranges.size());
  EXPECT_EQ(0x55d0u, ranges[0].start);
  EXPECT_EQ(0x55e0u, ranges[0].end);
  EXPECT_EQ("/usr/bin/a b", Str(ranges[0].path));
  EXPECT_EQ("/tmp/x (deleted)", Str(ranges[1].path));
}

}  // namespace
