// The overwriting passes, observed at the system-call seam of the file
// component: what is written where, in which sizes, and when it is flushed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/seam.h"
#include "crypto/randomgen.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using Kelu::byteEx;
using Kelu::CSysFile;
using Kelu::Crypto::CRandomPoolGen;
using kelu_test::ReadFile;
using kelu_test::ScopedSeam;
using kelu_test::ScratchTree;

// One call seen at the seam.
struct Call {
  enum Kind { kSeekStart, kWrite, kFlush } kind;
  std::string data;        // bytes written
  uintptr_t address = 0;   // buffer of a write
  off_t offset = 0;        // where a write began
  off_t sizeBefore = 0;    // the file's size just before it
  bool direct = false;     // whether it went out with O_DIRECT
  bool refused = false;    // a direct write that failed or came back short
};

std::vector<Call>* g_calls = nullptr;
size_t g_writeLimit = 0;  // non-zero: every write takes at most this many bytes

ssize_t RecordingWrite(int fd, const void* buffer, size_t length) {
  if (g_writeLimit != 0) length = std::min(length, g_writeLimit);
  Call call{Call::kWrite, "", reinterpret_cast<uintptr_t>(buffer)};
  struct stat st;
  fstat(fd, &st);
  call.offset = lseek(fd, 0, SEEK_CUR);
  call.sizeBefore = st.st_size;
  call.direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
  const ssize_t n = write(fd, buffer, length);
  call.refused = call.direct && n != static_cast<ssize_t>(length);
  if (n > 0) call.data.assign(static_cast<const char*>(buffer), n);
  if (n > 0 || call.refused) g_calls->push_back(call);
  return n;
}

off_t RecordingSeek(int fd, off_t offset, int whence) {
  if (whence == SEEK_SET && offset == 0) g_calls->push_back({Call::kSeekStart, "", 0});
  return lseek(fd, offset, whence);
}

int RecordingFsync(int fd) {
  g_calls->push_back({Call::kFlush, "", 0});
  return fsync(fd);
}

ssize_t FullDisk(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

ssize_t WritesNothing(int, const void*, size_t) { return 0; }

// Writes the bytes it is given and fails all the same, as a FUSE file
// system may answer (EPERM after the data reached the file).
ssize_t WritesThenRefuses(int fd, const void* buffer, size_t length) {
  if (write(fd, buffer, length) < 0) return -1;
  errno = EPERM;
  return -1;
}

ssize_t IoError(int, const void*, size_t) {
  errno = EIO;
  return -1;
}

// Takes the first 100 bytes written, then the disk is full.
size_t g_taken = 0;
ssize_t FullAfter100Bytes(int fd, const void* buffer, size_t length) {
  if (g_taken >= 100) return FullDisk(fd, buffer, length);
  const ssize_t n = write(fd, buffer, std::min<size_t>(length, 100 - g_taken));
  if (n > 0) g_taken += static_cast<size_t>(n);
  return n;
}

const byteEx kSeed(reinterpret_cast<const unsigned char*>("passes"), 6);

// Draws of an independent generator with the same seed: what each random
// pass must have drawn when it draws one cluster per pass.
std::string Draw(CRandomPoolGen& gen, size_t n) {
  std::string block(n, '\0');
  gen.GenBlock(&block[0], n);
  return block;
}

std::string Repeat(const std::string& block, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += block;
  return out;
}

class OverwritePasses : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    g_writeLimit = 0;
  }
  void TearDown() override { g_calls = nullptr; }

  // A file of size bytes of 'x', opened as the wipe opens it.
  CSysFile Open(size_t size, int options = Kelu::FILE_OPTION_DIRECT | Kelu::FILE_OPTION_SYNC) {
    path_ = dir_ / "victim";
    kelu_test::WriteFile(path_, std::string(size, 'x'));
    CSysFile file;
    file.Open(path_.c_str(), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
              Kelu::FILE_SHARE_EXCLUSIVE, 0666, options);
    return file;
  }

  // Runs the passes with the seam recording, and checks how every write
  // met the file: none reaches past the file's size before every byte within
  // it is overwritten where it lies (a file system may keep a small file's
  // bytes in its own records and move them out as the file grows), and on a
  // file open for direct I/O each write that is a whole number of sectors at
  // a sector boundary goes out direct, each other one through the cache.
  void Run(CSysFile& file, int64_t size, uint32_t sector, uint32_t cluster, uint32_t passes,
           CRandomPoolGen& random) {
    const int fd = static_cast<int>(file.GetDescriptor());
    const bool direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    {
      auto& calls = Kelu::GetFilePosixCalls();
      ScopedSeam<decltype(calls.write)> w(calls.write, RecordingWrite);
      ScopedSeam<decltype(calls.lseek)> s(calls.lseek, RecordingSeek);
      ScopedSeam<decltype(calls.fsync)> f(calls.fsync, RecordingFsync);
      Kelu::ContentWatch watch;
      Kelu::OverwritePasses(file, 0, size, sector, cluster, passes, random, watch);
      EXPECT_EQ(watch.touched, size > 0);
    }
    bool refused = false;  // the rest of the passes went through the cache
    for (const Call& call : calls_) {
      if (call.kind != Call::kWrite) continue;
      const off_t end = call.offset + static_cast<off_t>(call.data.size());
      EXPECT_TRUE(call.offset >= call.sizeBefore || end <= call.sizeBefore)
          << "size " << size << ": a write of " << call.offset << " to " << end
          << " reaches past the file's size " << call.sizeBefore;
      refused = refused || call.refused;
      if (direct && !refused) {
        const bool aligned = call.offset % sector == 0 && call.data.size() % sector == 0;
        EXPECT_EQ(call.direct, aligned) << "size " << size << ": a write of " << call.offset
                                        << " to " << end;
      }
    }
  }

  // The passes as seen: the bytes each wrote between its seek and its flush.
  std::vector<std::string> Passes() const {
    std::vector<std::string> passes;
    bool open = false;
    for (const Call& call : calls_) {
      if (call.kind == Call::kSeekStart) {
        EXPECT_FALSE(open) << "a pass began before the last one was flushed";
        passes.emplace_back();
        open = true;
      } else if (call.kind == Call::kWrite) {
        if (call.refused) continue;
        EXPECT_TRUE(open) << "a write outside a pass";
        passes.back() += call.data;
      } else {
        EXPECT_TRUE(open) << "a flush outside a pass";
        open = false;
      }
    }
    EXPECT_FALSE(open) << "the last pass was not flushed";
    return passes;
  }

  ScratchTree dir_;
  std::string path_;
  std::vector<Call> calls_;
};

TEST_F(OverwritePasses, RandomPassesThenOnesThenZerosEachOneBlockRepeatedAndFlushed) {
  CSysFile file = Open(10000);
  CRandomPoolGen random(kSeed, true);
  Run(file, 10000, 4096, 4096, 2, random);

  CRandomPoolGen reference(kSeed, true);
  const std::string first = Draw(reference, 4096);
  const std::string second = Draw(reference, 4096);
  ASSERT_NE(first, second);
  const std::vector<std::string> passes = Passes();
  ASSERT_EQ(passes.size(), 4u);
  // Three whole clusters: the last one reaches past the end of the file.
  EXPECT_TRUE(passes[0] == Repeat(first, 3));
  EXPECT_TRUE(passes[1] == Repeat(second, 3));
  EXPECT_TRUE(passes[2] == std::string(12288, '\xFF'));
  EXPECT_TRUE(passes[3] == std::string(12288, '\0'));
  file.Close();
  EXPECT_TRUE(ReadFile(path_) == std::string(12288, '\0'));
  // Nothing more was drawn than one block per random pass.
  EXPECT_EQ(Draw(random, 16), Draw(reference, 16));
}

// Files whose size is not a whole number of clusters (Run checks that no
// write reaches past the file's size before the bytes within it are
// written, and that the writes go out direct again once the file is whole
// clusters): every pass covers the whole last cluster all the same.
TEST_F(OverwritePasses, EachPassWritesTheFileWithinItsSizeBeforeExtendingIt) {
  const size_t sizes[] = {1, 320, 512, 4095, 4097, 8192 + 700};
  for (const size_t size : sizes) {
    for (const int options : {Kelu::FILE_OPTION_DIRECT | Kelu::FILE_OPTION_SYNC, 0}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " options " << options);
      calls_.clear();
      CSysFile file = Open(size, options);
      CRandomPoolGen random(kSeed, true);
      Run(file, static_cast<int64_t>(size), 512, 4096, 1, random);
      const size_t whole = (size + 4095) / 4096 * 4096;
      CRandomPoolGen reference(kSeed, true);
      const std::string block = Draw(reference, 4096);
      const std::vector<std::string> passes = Passes();
      ASSERT_EQ(passes.size(), 3u);
      EXPECT_TRUE(passes[0] == Repeat(block, whole / 4096));
      EXPECT_TRUE(passes[1] == std::string(whole, '\xFF'));
      file.Close();
      EXPECT_TRUE(ReadFile(path_) == std::string(whole, '\0'));
    }
  }
}

TEST_F(OverwritePasses, LargeFilesGoOutInAlignedWritesOfAtMostFourMegabytes) {
  const size_t size = 9 * 1024 * 1024 + 1;
  CSysFile file = Open(size);
  CRandomPoolGen random(kSeed, true);
  Run(file, size, 4096, 4096, 1, random);

  CRandomPoolGen reference(kSeed, true);
  const std::string block = Draw(reference, 4096);
  std::vector<size_t> sizes;
  for (const Call& call : calls_) {
    if (call.kind != Call::kWrite) continue;
    sizes.push_back(call.data.size());
    if (call.data.size() % 4096 == 0) {
      EXPECT_EQ(call.address % 4096, 0u);
    }
  }
  // The first pass writes the file's last byte and the rest of its last
  // cluster apart; the file is whole clusters after it.
  std::vector<size_t> expected = {4 << 20, 4 << 20, 1 << 20, 1, 4095};
  const std::vector<size_t> perPass = {4 << 20, 4 << 20, (1 << 20) + 4096};
  for (int pass = 1; pass < 3; ++pass)
    expected.insert(expected.end(), perPass.begin(), perPass.end());
  EXPECT_EQ(sizes, expected);
  const std::vector<std::string> passes = Passes();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_TRUE(passes[0] == Repeat(block, 2305));
}

TEST_F(OverwritePasses, WritesFollowTheSectorAndClusterGiven) {
  // 512-byte sectors, 2048-byte clusters: 4 MiB is 2048 clusters per write.
  const size_t size = (4 << 20) + 2048 * 3 + 10;
  CSysFile file = Open(size);
  CRandomPoolGen random(kSeed, true);
  Run(file, size, 512, 2048, 1, random);
  std::vector<size_t> sizes;
  for (const Call& call : calls_) {
    if (call.kind != Call::kWrite) continue;
    sizes.push_back(call.data.size());
    if (call.data.size() % 512 == 0) {
      EXPECT_EQ(call.address % 512, 0u);
    }
  }
  EXPECT_EQ(sizes,
            std::vector<size_t>({4 << 20, 6144, 10, 2038, 4 << 20, 8192, 4 << 20, 8192}));
}

TEST_F(OverwritePasses, ShortWritesAreContinued) {
  CSysFile file = Open(5000, Kelu::FILE_OPTION_SYNC);
  CRandomPoolGen random(kSeed, true);
  g_writeLimit = 1000;
  Run(file, 5000, 4096, 4096, 1, random);
  const std::vector<std::string> passes = Passes();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[2].size(), 8192u);
  file.Close();
  EXPECT_TRUE(ReadFile(path_) == std::string(8192, '\0'));
}

// How a direct write fails in the test below: with errno g_directErr, or
// (0) coming back short, having written nothing.
int g_directErr = 0;
int g_directWrites = 0;
std::string* g_kinds = nullptr;  // S seek to the start, W a write through the cache, F a flush

ssize_t RefusingDirectWrite(int fd, const void* buffer, size_t length) {
  if ((fcntl(fd, F_GETFL) & O_DIRECT) != 0) {
    ++g_directWrites;
    if (g_directErr == 0) return static_cast<ssize_t>(std::min<size_t>(length, 1000));
    errno = g_directErr;
    return -1;
  }
  *g_kinds += 'W';
  return write(fd, buffer, length);
}

off_t TracedSeek(int fd, off_t offset, int whence) {
  if (whence == SEEK_SET && offset == 0) *g_kinds += 'S';
  return lseek(fd, offset, whence);
}

int TracedFsync(int fd) {
  *g_kinds += 'F';
  return fsync(fd);
}

// A file system that refuses a direct write or takes part of it (a FUSE
// file system answering with fewer bytes, which the kernel may turn into
// EIO): the pass is redone through the cache, still flushed once, and the
// passes after it go through the cache too.
TEST_F(OverwritePasses, ADirectWriteThatFailsOrComesBackShortIsRedoneThroughTheCache) {
  for (const int err : {EIO, EINVAL, 0}) {
    SCOPED_TRACE(err);
    CSysFile file = Open(10000);
    if ((fcntl(static_cast<int>(file.GetDescriptor()), F_GETFL) & O_DIRECT) == 0) {
      GTEST_SKIP() << "the file system of " << path_ << " takes no direct I/O";
    }
    CRandomPoolGen random(kSeed, true);
    std::string kinds;
    g_kinds = &kinds;
    g_directErr = err;
    g_directWrites = 0;
    {
      auto& calls = Kelu::GetFilePosixCalls();
      ScopedSeam<decltype(calls.write)> w(calls.write, RefusingDirectWrite);
      ScopedSeam<decltype(calls.lseek)> s(calls.lseek, TracedSeek);
      ScopedSeam<decltype(calls.fsync)> f(calls.fsync, TracedFsync);
      Kelu::ContentWatch watch;
      EXPECT_EQ(Kelu::OverwritePasses(file, 0, 10000, 4096, 4096, 2, random, watch), 12288);
    }
    g_kinds = nullptr;
    EXPECT_EQ(g_directWrites, 1);
    // The first pass starts again from the start (the whole clusters within
    // the file, its last bytes, the rest of the last cluster), and each pass
    // is flushed once.
    EXPECT_EQ(kinds, "SSWWWFSWFSWFSWF");
    file.Close();
    EXPECT_TRUE(ReadFile(path_) == std::string(12288, '\0'));
  }
}

TEST_F(OverwritePasses, EmptyFileIsSeekedFlushedAndDrawnForButNotWritten) {
  CSysFile file = Open(0);
  CRandomPoolGen random(kSeed, true);
  Run(file, 0, 4096, 4096, 2, random);
  const std::vector<std::string> passes = Passes();
  EXPECT_EQ(passes, std::vector<std::string>(4));
  CRandomPoolGen reference(kSeed, true);
  Draw(reference, 4096);
  Draw(reference, 4096);
  EXPECT_EQ(Draw(random, 16), Draw(reference, 16));
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(OverwritePasses, NoRandomPassLeavesTheOnesAndZerosPasses) {
  CSysFile file = Open(100);
  CRandomPoolGen random(kSeed, true);
  Run(file, 100, 4096, 4096, 0, random);
  const std::vector<std::string> passes = Passes();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0] == std::string(4096, '\xFF'));
  EXPECT_TRUE(passes[1] == std::string(4096, '\0'));
}

// A failed write passes its failure on and tells whether the file's bytes
// may have changed: not while every write was refused or took nothing and
// left the bytes it was to cover reading as before, but after one took
// bytes, or changed them and failed all the same; and, where the file cannot
// be read, after any write.
TEST_F(OverwritePasses, FailedOrStalledWritesThrowTheWriteFailure) {
  struct Case {
    ssize_t (*write)(int, const void*, size_t);
    const char* phrase;
    bool touched;  // with the file readable
  };
  const Case cases[] = {
      {FullDisk, "error code = 28", false},
      {WritesNothing, "takes no more bytes", false},
      {IoError, "error code = 5", false},
      {FullAfter100Bytes, "error code = 28", true},
      {WritesThenRefuses, "error code = 1", true},
  };
  for (const Case& c : cases) {
    for (const size_t size : {200, 8192}) {
      for (const int options : {0, Kelu::FILE_OPTION_DIRECT}) {
        for (const bool readable : {true, false}) {
          SCOPED_TRACE(testing::Message() << c.phrase << ", size " << size << ", options "
                                          << options << ", readable " << readable);
          CSysFile file = Open(size, options);
          const int reader = readable ? open(path_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
          CRandomPoolGen random(kSeed, true);
          g_taken = 0;
          Kelu::ContentWatch watch;
          watch.readFd = reader;
          try {
            ScopedSeam<decltype(Kelu::GetFilePosixCalls().write)> w(
                Kelu::GetFilePosixCalls().write, c.write);
            Kelu::OverwritePasses(file, 0, static_cast<int64_t>(size), 4096, 4096, 1, random,
                                  watch);
            ADD_FAILURE() << "no failure";
          } catch (const Kelu::sysfileExp& failure) {
            EXPECT_EQ(failure.code, Kelu::SYSFILE_ERR_WRITE);
            EXPECT_NE(std::string(failure.message.c_str()).find(c.phrase), std::string::npos)
                << failure.message.c_str();
          }
          if (reader >= 0) close(reader);
          EXPECT_EQ(watch.touched, c.touched || !readable);
          EXPECT_EQ(ReadFile(path_) != std::string(size, 'x'), c.touched);
        }
      }
    }
  }
}

}  // namespace
