// Pipes: pairs, reading to the end, polling with a time limit, duplication.
#include "file/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"
#include "platform/posix_platform.h"

namespace {

using Kelu::CPipe;
using Kelu::CTimeSpan;
using Kelu::pipeExp;
using Kelu::SystemPoll;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::Str;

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

// The platform clock, frozen at the real time of the scope's start and moved
// on only by Advance, so the time limits of SystemPoll run on the test's
// steps, not on how fast a loaded machine is. When the scope ends the real
// clock is waited for, so the tick counter never sees the time go back.
class FakeClock {
 public:
  FakeClock() : seam_(Kelu::GetPlatformPosixCalls().clock_gettime, Read) {
    clock_gettime(CLOCK_BOOTTIME, &base_);
    offsetMs_ = 0;
  }
  ~FakeClock() {
    struct timespec now;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock_gettime(CLOCK_BOOTTIME, &now);
    } while (ToMs(now) < ToMs(base_) + offsetMs_);
  }
  static void Advance(int ms) { offsetMs_ += ms; }

 private:
  static int64_t ToMs(const struct timespec& t) {
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
  }
  static int Read(clockid_t, struct timespec* now) {
    const int64_t ms = ToMs(base_) + offsetMs_;
    now->tv_sec = ms / 1000;
    now->tv_nsec = (ms % 1000) * 1000000;
    return 0;
  }
  static struct timespec base_;
  static int64_t offsetMs_;
  ScopedSeam<int (*)(clockid_t, struct timespec*)> seam_;
};
struct timespec FakeClock::base_;
int64_t FakeClock::offsetMs_ = 0;

// poll through a script: every call's time limit is recorded, then the step
// runs (it may write to the pipe or move the fake clock) and gives the result.
std::vector<int> pollLimits;
std::function<int(struct pollfd*, nfds_t, int)> pollStep;
int ScriptedPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  pollLimits.push_back(timeoutMs);
  return pollStep(fds, count, timeoutMs);
}
struct ScriptedPolls {
  explicit ScriptedPolls(std::function<int(struct pollfd*, nfds_t, int)> step)
      : seam(Kelu::GetFilePosixCalls().poll, ScriptedPoll) {
    pollLimits.clear();
    pollStep = std::move(step);
  }
  ScopedSeam<int (*)(struct pollfd*, nfds_t, int)> seam;
};

// Data that is there comes at once; a wait the step times out ends the poll.
int Ready(struct pollfd* fds, nfds_t count, int) { return poll(fds, count, 0); }

TEST(Pipe, PollWithoutWaiting) {
  Pair p;
  char buffer[8];
  ScriptedPolls polls(Ready);
  EXPECT_EQ(0, SystemPoll(p.in, buffer, 0, CTimeSpan(-1000), false)) << "nothing to read into";
  EXPECT_TRUE(pollLimits.empty());
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan(-1), false));
  EXPECT_EQ(-1, SystemPoll(p.in, buffer, 8, CTimeSpan(999), true));
  EXPECT_EQ((std::vector<int>{0, 0, 0}), pollLimits) << "limits below 1 ms do not wait";
  p.out.Write("xyz", 3);
  EXPECT_EQ(3, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
  p.out.Close();
  EXPECT_EQ(0, SystemPoll(p.in, buffer, 8, CTimeSpan::ZERO, false));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), pollLimits);
}

TEST(Pipe, PollGathersUntilTheTimeIsUp) {
  Pair p;
  char buffer[8];
  FakeClock clock;
  // "hi" comes 10 ms into the wait; the next wait is for the 90 ms left,
  // which pass without data.
  ScriptedPolls polls([&](struct pollfd* fds, nfds_t count, int) {
    if (pollLimits.size() == 1) {
      p.out.Write("hi", 2);
      FakeClock::Advance(10);
      return poll(fds, count, 0);
    }
    FakeClock::Advance(90);
    return 0;
  });
  EXPECT_EQ(2, SystemPoll(p.in, buffer, 8, CTimeSpan(100000), false));
  EXPECT_EQ((std::vector<int>{100, 90}), pollLimits);
  EXPECT_EQ("hi", std::string(buffer, 2));
}

// Reads through a double that lets the rest of the data arrive only when the
// second read asks for it, after the time limit has passed.
int writerFd = -1;
int reads = 0;
ssize_t ReadWithLateRest(int fd, void* buffer, size_t length) {
  if (++reads == 2) {
    EXPECT_EQ(3, write(writerFd, "def", 3));
  }
  return read(fd, buffer, length);
}

TEST(Pipe, PollWithReadAllIsBoundOnlyUntilTheFirstBytes) {
  Pair p;
  char buffer[6];
  FakeClock clock;
  {
    ScriptedPolls polls([](struct pollfd*, nfds_t, int timeoutMs) {
      FakeClock::Advance(timeoutMs);
      return 0;
    });
    EXPECT_EQ(-1, SystemPoll(p.in, buffer, 6, CTimeSpan(30000), true));
    EXPECT_EQ((std::vector<int>{30}), pollLimits);
  }
  {
    ScriptedPolls polls([&](struct pollfd* fds, nfds_t count, int) {
      p.out.Write("abc", 3);
      FakeClock::Advance(60);  // longer than the time limit
      return poll(fds, count, 0);
    });
    writerFd = static_cast<int>(p.out.GetDescriptor());
    reads = 0;
    ScopedSeam<ssize_t (*)(int, void*, size_t)> late(Kelu::GetFilePosixCalls().read,
                                                     ReadWithLateRest);
    EXPECT_EQ(6, SystemPoll(p.in, buffer, 6, CTimeSpan(30000), true));
    EXPECT_EQ((std::vector<int>{30}), pollLimits);
    EXPECT_EQ("abcdef", std::string(buffer, 6));
    EXPECT_GE(reads, 2);
  }
  ScriptedPolls polls([&](struct pollfd* fds, nfds_t count, int timeoutMs) {
    p.out.Write("z", 1);
    return poll(fds, count, timeoutMs);
  });
  EXPECT_EQ(1, SystemPoll(p.in, buffer, 1, CTimeSpan(-1000), false)) << "no limit";
  EXPECT_EQ((std::vector<int>{-1}), pollLimits);
}

// A writer sends 3, 5 and 2 bytes, one piece before each wait of SystemPoll
// (the fake clock moves 10 ms at each), or goes away after the first.
TEST(Pipe, PollWithoutLimitWaitsForTheWholeLength) {
  struct Case {
    int64_t timeoutUs;
    bool readAll;
    bool writerLeaves;  // after the 3 bytes
    int64_t result;
    std::vector<int> limits;
  };
  const int kMinMs = std::numeric_limits<int32_t>::min();
  const Case kCases[] = {
      {-1000, false, false, 10, {-1, -1, -1}},
      {-5000000, false, false, 10, {-5000, -5000, -5000}},
      {INT64_MIN, false, false, 10, {kMinMs, kMinMs, kMinMs}},
      {-1000, false, true, 3, {-1, -1}},  // the end of data ends the wait
      {-1000, true, false, 10, {-1}},     // the rest is read by reads that wait as long as it takes
      {5000000, false, false, 10, {5000, 4990, 4980}},
  };
  for (const Case& c : kCases) {
    Pair p;
    char buffer[10] = {};
    FakeClock clock;
    const char* const pieces[] = {"abc", "defgh", "ij"};
    std::atomic<size_t> sent(0);
    ScriptedPolls polls([&](struct pollfd* fds, nfds_t count, int timeoutMs) {
      // The reads of the rest wait for it in poll, without a limit.
      if (c.readAll && sent > 0) return poll(fds, count, timeoutMs);
      if (sent < 3 && !(c.writerLeaves && sent == 1)) {
        p.out.Write(pieces[sent], strlen(pieces[sent]));
        ++sent;
      } else {
        p.out.Close();
      }
      FakeClock::Advance(10);
      return poll(fds, count, 0);  // what was sent is there at once
    });
    std::thread rest;
    if (c.readAll) {
      rest = std::thread([&] {
        while (sent == 0) Sleep(1);
        p.out.Write("defgh", 5);
        p.out.Write("ij", 2);
      });
    }
    EXPECT_EQ(c.result, SystemPoll(p.in, buffer, 10, CTimeSpan(c.timeoutUs), c.readAll))
        << c.timeoutUs << (c.readAll ? " read-all" : "");
    if (rest.joinable()) rest.join();
    EXPECT_EQ(std::string("abcdefghij", static_cast<size_t>(c.result)),
              std::string(buffer, static_cast<size_t>(c.result)));
    if (c.readAll) {
      // SystemPoll's own wait, then those of the reads of the rest.
      EXPECT_EQ(c.limits, std::vector<int>(pollLimits.begin(), pollLimits.begin() + 1));
      EXPECT_EQ(std::vector<int>(pollLimits.size() - 1, -1),
                std::vector<int>(pollLimits.begin() + 1, pollLimits.end()));
    } else {
      EXPECT_EQ(c.limits, pollLimits) << c.timeoutUs;
    }
  }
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
