// Pipes: pairs, reading to the end, polling with a time limit, duplication.
#include "file/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CPipe;
using Kelu::CTimeSpan;
using Kelu::pipeExp;
using Kelu::SystemPoll;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::Str;

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool CloseOnExec(const CPipe& end) {
  return (fcntl(static_cast<int>(end.GetDescriptor()), F_GETFD) & FD_CLOEXEC) != 0;
}

// A pair whose ends the test drops as it likes (the destructors may throw, so
// the ends are not fixture members).
struct Pair {
  Pair() { CPipe::CreatePair(in, out, 0, false); }
  CPipe in, out;
};

TEST(Pipe, PairsAreCloseOnExecUnlessInheritable) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  EXPECT_TRUE(CloseOnExec(in));
  EXPECT_TRUE(CloseOnExec(out));
  EXPECT_EQ("unnamed pipe for receiving", Str(in.GetFilePath()));
  EXPECT_EQ("unnamed pipe for sending", Str(out.GetFilePath()));
  const int oldIn = static_cast<int>(in.GetDescriptor());
  CPipe::CreatePair(in, out, 0, true);  // the old ends are let go
  EXPECT_FALSE(CloseOnExec(in));
  EXPECT_FALSE(CloseOnExec(out));
  EXPECT_FALSE(kelu_test::IsOpenDescriptor(oldIn));
}

TEST(Pipe, ReadAllWaitsForTheFullBufferOrTheEnd) {
  Pair p;
  char buffer[10] = {};
  p.out.Write("abc", 3);
  EXPECT_EQ(3u, p.in.Read(buffer, 10, false));

  std::thread writer([&] {
    p.out.Write("abc", 3);
    Sleep(10);
    p.out.Write("defgh", 5);
    Sleep(10);
    p.out.Write("ij", 2);
    Sleep(10);
    p.out.Close();
  });
  EXPECT_EQ(8u, p.in.Read(buffer, 8, true));
  EXPECT_EQ("abcdefgh", std::string(buffer, 8));
  EXPECT_EQ(2u, p.in.Read(buffer, 10, true)) << "the writer went away";
  EXPECT_EQ("ij", std::string(buffer, 2));
  writer.join();
  EXPECT_EQ(0u, p.in.Read(buffer, 10, true));
  EXPECT_EQ(0u, p.in.Read(buffer, 0, true));
}

TEST(Pipe, PollWithoutWaiting) {
  Pair p;
  char buffer[8];
  EXPECT_EQ(0, SystemPoll(p.in, buffer, 0, CTimeSpan(-1000), false)) << "nothing to read into";
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan(-1), false));
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan(999), true));
  EXPECT_LT(MsSince(start), 50);
  p.out.Write("xyz", 3);
  EXPECT_EQ(3, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
  p.out.Close();
  EXPECT_EQ(0, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
}

TEST(Pipe, PollGathersUntilTheTimeIsUp) {
  Pair p;
  char buffer[8];
  std::thread writer([&] {
    Sleep(10);
    p.out.Write("hi", 2);
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(2, SystemPoll(p.in, buffer, 8, CTimeSpan(100000), false));
  const long elapsed = MsSince(start);
  writer.join();
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ("hi", std::string(buffer, 2));
}

TEST(Pipe, PollWithReadAllIsBoundOnlyUntilTheFirstBytes) {
  Pair p;
  char buffer[6];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 6, CTimeSpan(30000), true));
  EXPECT_GE(MsSince(start), 25);

  std::thread writer([&] {
    p.out.Write("abc", 3);
    Sleep(60);  // longer than the time limit
    p.out.Write("def", 3);
  });
  EXPECT_EQ(6, SystemPoll(p.in, buffer, 6, CTimeSpan(30000), true));
  writer.join();
  EXPECT_EQ("abcdef", std::string(buffer, 6));

  std::thread late([&] {
    Sleep(20);
    p.out.Write("z", 1);
  });
  EXPECT_EQ(1, SystemPoll(p.in, buffer, 1, CTimeSpan(-1000), false)) << "no limit";
  late.join();
}

int interrupted;
int InterruptedPoll(struct pollfd* fds, nfds_t count, int timeout) {
  if (interrupted-- > 0) {
    errno = EINTR;
    return -1;
  }
  return poll(fds, count, timeout);
}
int RefusedPoll(struct pollfd*, nfds_t, int) {
  errno = EINVAL;
  return -1;
}

TEST(Pipe, PollFailures) {
  Pair p;
  char buffer[4];
  p.out.Write("x", 1);
  interrupted = 2;
  {
    ScopedSeam<int (*)(struct pollfd*, nfds_t, int)> seam(Kelu::GetFilePosixCalls().poll,
                                                          InterruptedPoll);
    EXPECT_EQ(1, SystemPoll(p.in, buffer, 4, CTimeSpan::ZERO, false));
  }
  ScopedSeam<int (*)(struct pollfd*, nfds_t, int)> seam(Kelu::GetFilePosixCalls().poll,
                                                        RefusedPoll);
  const Failure f = Catch<pipeExp>([&] { SystemPoll(p.in, buffer, 4, CTimeSpan::ZERO, false); });
  EXPECT_EQ(35, f.code);
  EXPECT_EQ("SystemPoll - failed polling on specified comm port\n  error number = " +
                std::to_string(EINVAL) +
                "\n  system desc  = nfds is greater than OPEN_MAX, or at least one fd is not "
                "qualified",
            f.message);
}

TEST(Pipe, BytesWaitingAndRefusedPeek) {
  Pair p;
  p.out.Write("12345", 5);
  EXPECT_EQ(5, p.in.GetTotalBytesCouldBeReadNow());
  CPipe closed;
  Failure f = Catch<pipeExp>([&] { closed.GetTotalBytesCouldBeReadNow(); });
  EXPECT_EQ(35, f.code);
  EXPECT_EQ(
      "CPipe::GetTotalBytesCouldBeReadNow - failed execute ioctl command\n"
      "  error number = " +
          std::to_string(EBADF) + "\n  system desc  = " + std::strerror(EBADF),
      f.message);
  char c;
  f = Catch<pipeExp>([&] { p.in.Peek(&c, 1); });
  EXPECT_EQ(11, f.code);
  EXPECT_EQ("CPipe::Peek - pipe peek is not support on this platform", f.message);
}

TEST(Pipe, ReadFailuresBecomePipeFailures) {
  Pair p;
  p.in.Close();
  char c;
  for (bool readAll : {false, true}) {
    const Failure f = Catch<pipeExp>([&] { p.in.Read(&c, 1, readAll); });
    EXPECT_EQ(7, f.code);
    EXPECT_EQ("CSysFile::Read - failed reading file\n  file path  = \n  error code = " +
                  std::to_string(EBADF) + "\n  error desc = invalid file descriptor",
              f.message);
  }
  EXPECT_EQ(7, Catch<pipeExp>([&] { SystemPoll(p.in, &c, 1, CTimeSpan::ZERO, false); }).code);
}

TEST(Pipe, DuplicateKeepsThePathAndOutlivesTheOriginal) {
  Pair p;
  CPipe copy = p.out.Duplicate();
  EXPECT_EQ("unnamed pipe for sending", Str(copy.GetFilePath()));
  EXPECT_FALSE(CloseOnExec(copy));
  p.out.Close();
  copy.Write("d", 1);
  char c;
  EXPECT_EQ(1u, p.in.Read(&c, 1, false));
  copy.Close();
  EXPECT_EQ(0u, p.in.Read(&c, 1, false)) << "the last writer is gone";

  const Failure f = Catch<pipeExp>([&] { copy.Duplicate(); });
  EXPECT_EQ(36, f.code);
  EXPECT_EQ("CPipe::Duplicate - failed duplicate file descriptor\n  error code = " +
                std::to_string(EBADF) + "\n  error desc = invalid file descriptor",
            f.message);
}

int NoDescriptors(int*, int) {
  errno = EMFILE;
  return -1;
}

TEST(Pipe, CreationFailureLeavesTheEndsAlone) {
  CPipe in, out;
  ScopedSeam<int (*)(int*, int)> seam(Kelu::GetFilePosixCalls().pipe2, NoDescriptors);
  const Failure f = Catch<pipeExp>([&] { CPipe::CreatePair(in, out, 0, false); });
  EXPECT_EQ(3, f.code);
  EXPECT_EQ(
      "CPipe::CreatePair - failed create pipe pair\n  error code = " + std::to_string(EMFILE) +
          "\n  error desc = the maximum file descriptors are currently open in the calling "
          "process",
      f.message);
  EXPECT_EQ(-1, in.GetDescriptor());
  EXPECT_EQ(-1, out.GetDescriptor());
}

}  // namespace
