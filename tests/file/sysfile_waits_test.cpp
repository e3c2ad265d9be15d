// The waits of system files for the other side of a FIFO or pipe, which are
// cancellation points (thread_test CancelledWaits): what a reader and a writer
// see is what waiting opens, reads and writes gave. A FIFO opened for reading
// comes back at once and its first read waits for a writer; one opened for
// writing waits for a reader; a write to a pipe takes every byte however the
// reader drains it; a descriptor the caller made non-blocking answers at once;
// a system that refuses to read or write without waiting is waited for in
// poll; Lock keeps the system's deadlock detection where cancellation is held
// off.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seccomp.h"
#include "file/file_test_util.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"

namespace {

using Kelu::CPipe;
using Kelu::CSysFile;
using Kelu::stringEx;
using Kelu::sysfileExp;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScratchDir;

void OpenFifo(CSysFile& file, const std::string& path, int access, int options = 0) {
  file.Open(stringEx(path.c_str()), access, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666,
            options);
}

// Everything file gives until its end.
std::string ReadToEnd(CSysFile& file) {
  std::string text;
  char block[64];
  for (uint64_t n; (n = file.Read(block, sizeof block)) > 0;) text.append(block, n);
  return text;
}

TEST(SysFileWaits, AFifoReaderOpensAtOnceAndReadsWhatItsWritersWrite) {
  struct Case {
    const char* name;
    const char* written;  // null: the writer leaves without writing
  };
  const Case cases[] = {{"a writer that writes and leaves", "abc"},
                        {"a writer that leaves without writing", nullptr}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::atomic<bool> opened{false};
    std::atomic<bool> writerCame{false};
    std::thread writer([&] {
      // Comes once the open below returned (or, if it waits for a writer,
      // after a bound), and after the read began to wait.
      kelu_test::PollFor(2, [&] { return opened.load(); });
      usleep(20000);
      writerCame = true;
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (c.written != nullptr) {
        EXPECT_EQ(3, write(fd, c.written, 3));
      }
      close(fd);
    });
    CSysFile reader;
    OpenFifo(reader, fifo, Kelu::FILE_ACCESS_READ);
    opened = true;
    EXPECT_FALSE(writerCame.load()) << c.name << ": the open waited for the writer";
    EXPECT_EQ(0, fcntl(static_cast<int>(reader.GetDescriptor()), F_GETFL) & O_NONBLOCK)
        << c.name << ": its reads wait";
    // The read waits for the writer, as it would after a waiting open; the
    // end comes once the writer left.
    EXPECT_EQ(c.written != nullptr ? c.written : "", ReadToEnd(reader)) << c.name;
    writer.join();
  }
}

TEST(SysFileWaits, AFifoWriterWaitsForItsReader) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    CSysFile file;
    OpenFifo(file, fifo, Kelu::FILE_ACCESS_WRITE);
    opened = true;
    file.Write("xyz", 3);
  });
  usleep(50000);
  EXPECT_FALSE(opened.load()) << "opened without a reader";
  const int fd = open(fifo.c_str(), O_RDONLY);  // waits for the writer's open
  char text[4] = {};
  EXPECT_EQ(3, read(fd, text, 3));
  EXPECT_EQ(std::string("xyz"), text);
  writer.join();
  close(fd);
  // The caller who asks for no wait still gets ENXIO at once.
  CSysFile file;
  const Failure f = Catch<sysfileExp>(
      [&] { OpenFifo(file, fifo, Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPTION_NONBLOCK); });
  EXPECT_EQ(4, f.code);
  EXPECT_NE(std::string::npos, f.message.find("error code = " + std::to_string(ENXIO)));
}

// A write to a pipe of 256 KiB, four times its room, beside a reader that
// drains it in small reads: every byte is taken, in order. "" when so.
std::string WholeWriteBesideASlowReader() {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  std::string block(256 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char part[1000];
    for (uint64_t n; (n = in.Read(part, sizeof part, false)) > 0;) got.append(part, n);
  });
  const uint64_t written = out.Write(block.data(), block.size());
  out.Close();
  reader.join();
  if (written != block.size()) return "the write took " + std::to_string(written) + " bytes";
  return got == block ? "" : std::to_string(got.size()) + " bytes came, not the same";
}

TEST(SysFileWaits, AWriteToAPipeTakesEveryByteBesideASlowReader) {
  EXPECT_EQ("", WholeWriteBesideASlowReader());
}

TEST(SysFileWaits, ADescriptorTheCallerMadeNonBlockingAnswersAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int writer = open(fifo.c_str(), O_RDWR);  // a writer that writes nothing
  CSysFile reader;
  OpenFifo(reader, fifo, Kelu::FILE_ACCESS_READ, Kelu::FILE_OPTION_NONBLOCK);
  char c;
  Failure f = Catch<sysfileExp>([&] { reader.Read(&c, 1); });
  EXPECT_EQ(7, f.code);
  EXPECT_NE(std::string::npos, f.message.find("error code = " + std::to_string(EAGAIN)));
  // A full pipe made non-blocking: a short count, then EAGAIN.
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const int fd = static_cast<int>(out.GetDescriptor());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(100 * 1024, 'b');
  const uint64_t taken = out.Write(block.data(), block.size());
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, block.size());
  f = Catch<sysfileExp>([&] { out.Write("b", 1); });
  EXPECT_EQ(9, f.code);
  EXPECT_NE(std::string::npos, f.message.find("error code = " + std::to_string(EAGAIN)));
  close(writer);
}

// Containers refuse calls they do not know (EPERM), older systems answer
// ENOSYS: the pipe's reads and writes wait in poll first, and still carry
// every byte, a read of the end included.
TEST(SysFileWaits, ReadsAndWritesWorkWhereTheSystemRefusesToReadWithoutWaiting) {
  for (const int refusal : {EPERM, ENOSYS}) {
    const int status =
        kelu_test::RunRefusing({{SYS_preadv2, refusal}, {SYS_pwritev2, refusal}}, [] {
          const std::string failure = WholeWriteBesideASlowReader();
          if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
          return failure.empty() ? 0 : 1;
        });
    EXPECT_EQ(0, status) << "refused with " << refusal;
  }
}

// This process holds range 2 and asks for range 1, which a child holds while
// it waits in the system's queue for range 2: with cancellation held off the
// request waits in that queue too, and the system finds the deadlock.
bool LockFindsTheDeadlock() {
  ScratchDir dir;
  const std::string path = dir.File("f");
  kelu_test::WriteFile(path, "0123456789");
  CSysFile file;
  file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
  file.Lock(2, 1, Kelu::FILE_LOCK_EXCLUSIVE);
  int ready[2];
  if (pipe(ready) != 0) return false;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 1;
    range.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    range.l_start = 2;
    fcntl(fd, F_SETLKW, &range);  // waits for this process's range 2
    _exit(0);
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) return false;
  close(ready[0]);
  // The child is queued for range 2 once its wait shows in /proc/locks;
  // until then the system cannot see a cycle.
  const std::string queued = " " + std::to_string(child) + " ";
  const bool queuedSeen = kelu_test::PollFor(20, [&] {
    const std::string locks = kelu_test::ReadFile("/proc/locks");
    for (size_t at = locks.find("->"); at != std::string::npos; at = locks.find("->", at + 2)) {
      const std::string line = locks.substr(at, locks.find('\n', at) - at);
      if (line.find(queued) != std::string::npos) return true;
    }
    return false;
  });
  if (!queuedSeen) return false;
  Failure f;
  {
    Kelu::CNoCancelGuard noCancel;
    f = Catch<sysfileExp>([&] { file.Lock(1, 1, Kelu::FILE_LOCK_EXCLUSIVE); });
  }
  file.Unlock(2, 1);
  int status = 0;
  waitpid(child, &status, 0);
  if (f.code != 20 || f.message.find("deadlock detected") == std::string::npos) {
    fprintf(stderr, "%d: %s\n", f.code, f.message.c_str());
    return false;
  }
  return true;
}

TEST(SysFileWaits, LockWithCancellationHeldOffKeepsTheDeadlockDetection) {
  // In a child of its own: a lock that misses the deadlock would wait for good.
  EXPECT_EQ(0, kelu_test::RunInForkedChild([] { return LockFindsTheDeadlock() ? 0 : 1; }, 10));
}

}  // namespace
