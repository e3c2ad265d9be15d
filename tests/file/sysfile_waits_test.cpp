// The waits of system files with no cancellation asked for: each is the
// system's own call, with every meaning the system gives it (thread_test
// CancelledWaits has the same waits cancelled). A raw terminal's VMIN and
// VTIME, a socket's time limits, a datagram written in one piece, the
// deadlock a lock finds, a FIFO's open waiting for its other side (on the
// FIFO it began with), an open waiting for another process's lease to be
// broken (on the file it began with), whole reads of a character device, and
// no busy wait where a sandbox refuses poll. Each case runs in a forked child
// with a second thread started first, as in a program where a cancellation
// can come; a wait that never ends fails the case, not the suite.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "file/cfile.h"
#include "file/file_test_util.h"
#include "file/pipe.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace {

using Kelu::CPipe;
using Kelu::CSysFile;
using Kelu::stringEx;
using Kelu::sysfileExp;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScratchDir;

void OpenPath(CSysFile& file, const std::string& path, int access, int options = 0) {
  file.Open(stringEx(path.c_str()), access, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666,
            options);
}

// "" when the failure f is sysfileExp code with errno err in its text.
std::string FailedWith(const Failure& f, int code, int err) {
  if (!f.thrown) return "no failure";
  if (f.code != code || f.message.find("error code = " + std::to_string(err)) == std::string::npos) {
    return "failed with " + std::to_string(f.code) + ": " + f.message;
  }
  return "";
}

// The process's CPU time so far, in seconds.
double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// -- Terminals -------------------------------------------------------------------

// A pseudo-terminal's other side opened through the library, made raw with
// the given VMIN and VTIME, and read with no input: the read returns 0 (after
// VTIME tenths of a second).
std::string RawTerminalReadReturns(int vmin, int vtime) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  CSysFile terminal;
  terminal.OpenAsGiven(stringEx(ptsname(master)), Kelu::FILE_ACCESS_READWRITE,
                       Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0, 0);
  const int fd = static_cast<int>(terminal.GetDescriptor());
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) return "no terminal mode";
  cfmakeraw(&mode);
  mode.c_cc[VMIN] = static_cast<cc_t>(vmin);
  mode.c_cc[VTIME] = static_cast<cc_t>(vtime);
  if (tcsetattr(fd, TCSANOW, &mode) != 0) return "no raw mode";
  char buffer[16];
  const uint64_t n = terminal.Read(buffer, sizeof buffer);
  close(master);
  return n == 0 ? "" : "read " + std::to_string(n) + " bytes";
}

// -- Sockets ---------------------------------------------------------------------

// One end of a stream socket pair with a time limit of 100 ms for option
// (SO_RCVTIMEO, SO_SNDTIMEO), and the other end.
bool TimedSocketPair(int option, int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const struct timeval limit = {0, 100000};
  return setsockopt(pair[0], SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

std::string SocketReadRunsOutOfTime() {
  int pair[2];
  if (!TimedSocketPair(SO_RCVTIMEO, pair)) return "no socket";
  CSysFile socket(pair[0], stringEx("socket"));
  char buffer[16];
  return FailedWith(Catch<sysfileExp>([&] { socket.Read(buffer, sizeof buffer); }), 7, EAGAIN);
}

std::string SocketWriteRunsOutOfTimeShort() {
  int pair[2];
  if (!TimedSocketPair(SO_SNDTIMEO, pair)) return "no socket";
  CSysFile socket(pair[0], stringEx("socket"));
  const std::string block(8 << 20, 's');
  const uint64_t n = socket.Write(block.data(), block.size());
  return n > 0 && n < block.size() ? "" : "wrote " + std::to_string(n) + " bytes";
}

// A datagram of 10,000 bytes written through the library arrives as one
// message, of a datagram and of a sequenced-packet socket.
std::string DatagramsArriveWhole() {
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    int pair[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return "no socket";
    int room = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    CSysFile socket(pair[0], stringEx("socket"));
    const std::string message(10000, 'd');
    if (socket.Write(message.data(), message.size()) != message.size()) return "a short write";
    std::vector<char> got(1 << 16);
    const ssize_t n = recv(pair[1], got.data(), got.size(), MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(message.size())) {
      return "the first message holds " + std::to_string(n) + " bytes";
    }
    close(pair[0]);
    close(pair[1]);
  }
  return "";
}

// -- Byte-range locks --------------------------------------------------------------

// This process holds range 2 and asks for range 1, which a child holds while
// it waits in the system's queue for range 2: the system finds the deadlock.
std::string LockFindsTheDeadlock() {
  ScratchDir dir;
  const std::string path = dir.File("f");
  kelu_test::WriteFile(path, "0123456789");
  CSysFile file;
  OpenPath(file, path, Kelu::FILE_ACCESS_READWRITE);
  file.Lock(2, 1, Kelu::FILE_LOCK_EXCLUSIVE);
  int ready[2];
  if (pipe(ready) != 0) return "no pipe";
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
  if (read(ready[0], &c, 1) != 1) return "the child did not lock";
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
  if (!queuedSeen) return "the child never queued";
  const Failure f = Catch<sysfileExp>([&] { file.Lock(1, 1, Kelu::FILE_LOCK_EXCLUSIVE); });
  file.Unlock(2, 1);
  int status = 0;
  waitpid(child, &status, 0);
  if (f.code != 20 || f.message.find("deadlock detected") == std::string::npos) {
    return "no deadlock reported: " + std::to_string(f.code) + " " + f.message;
  }
  return "";
}

// -- FIFOs -------------------------------------------------------------------------

// A FIFO opened for reading through the library waits for its writer, as
// open(2) does: a child given the descriptor reads what the writer wrote
// (no end of data before the writer came).
std::string FifoReaderWaitsForItsWriter(bool cFile) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  if (mkfifo(fifo.c_str(), 0600) != 0) return "no FIFO";
  std::thread writer([&] {
    usleep(50000);
    const int fd = open(fifo.c_str(), O_WRONLY);
    usleep(20000);  // after the reader's child began to read
    if (write(fd, "hello", 5) != 5) abort();
    close(fd);
  });
  if (cFile) {
    // The stream's read takes what came; an open that did not wait for the
    // writer reads the end at once.
    Kelu::CCFile stream;
    stream.Open(fifo.c_str(), "r");
    char text[8] = {};
    const size_t n = stream.Read(text, 5);
    writer.join();
    return n == 5 && strcmp(text, "hello") == 0 ? "" : "the stream read \"" + std::string(text) + "\"";
  }
  CSysFile file;
  OpenPath(file, fifo, Kelu::FILE_ACCESS_READ);
  const int fd = static_cast<int>(file.GetDescriptor());
  const int status = kelu_test::RunInForkedChild([fd] {
    char text[8] = {};
    for (size_t got = 0; got < 5;) {
      const ssize_t n = read(fd, text + got, 5 - got);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    return strcmp(text, "hello") == 0 ? 0 : 2;
  });
  writer.join();
  return status == 0 ? "" : "the child read the end or another text (" + std::to_string(status) + ")";
}

// A FIFO's writer waits for a reader on the FIFO it began with: the FIFO is
// renamed and a regular file put at its name meanwhile; the data goes to the
// reader of the FIFO, and the regular file stays empty.
std::string FifoWriterWaitsOnTheFifoItBeganWith() {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  const std::string moved = dir.File("moved");
  if (mkfifo(fifo.c_str(), 0600) != 0) return "no FIFO";
  std::string failure;
  std::atomic<pid_t> writerId{0};
  std::thread writer([&] {
    writerId = kelu_test::ThreadId();
    CSysFile file;
    try {
      OpenPath(file, fifo, Kelu::FILE_ACCESS_WRITE);
      file.Write("data", 4);
    } catch (const sysfileExp& e) {
      failure = "the writer failed: " + kelu_test::Str(e.message);
    }
  });
  // The writer waits in its open (however slow a loaded machine makes it).
  const bool waits =
      kelu_test::PollFor(10, [&] { return kelu_test::SleepsInCall(writerId, SYS_openat); });
  if (!waits || rename(fifo.c_str(), moved.c_str()) != 0) {
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
    writer.join();
    if (release >= 0) close(release);
    return waits ? "no rename" : "the writer never waited in its open";
  }
  kelu_test::WriteFile(fifo, "");
  const int reader = open(moved.c_str(), O_RDONLY | O_NONBLOCK);
  std::string got;
  kelu_test::PollFor(5, [&] {
    char text[8];
    const ssize_t n = read(reader, text, sizeof text);
    if (n > 0) got.append(text, static_cast<size_t>(n));
    return got.size() >= 4;
  });
  writer.join();
  close(reader);
  if (!failure.empty()) return failure;
  if (got != "data") return "the FIFO's reader got \"" + got + "\"";
  const std::string plain = kelu_test::ReadFile(fifo);
  return plain.empty() ? "" : "the file put at the name got \"" + plain + "\"";
}

// -- Leases ------------------------------------------------------------------------

bool g_openedWithoutWaiting = false;

int OpenLateAfterANonWaitingOne(const char* path, int flags, mode_t mode) {
  if ((flags & O_NONBLOCK) != 0) {
    g_openedWithoutWaiting = true;
  } else if (g_openedWithoutWaiting) {
    usleep(200000);
  }
  return open(path, flags, mode);
}

// Another process holds a read lease of a file and, told of its break, moves
// the file to another name before it lets the lease go: an open for writing
// through the library waits for the break and opens the file it began with,
// now under its new name, as open(2) does.
std::string OpenWaitsForALeaseOnTheSameFile() {
  ScratchDir dir;
  const std::string path = dir.File("leased");
  const std::string moved = dir.File("moved");
  kelu_test::WriteFile(path, "old");
  int ready[2];
  if (pipe(ready) != 0) return "no pipe";
  fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, nullptr);
    const int fd = open(path.c_str(), O_RDONLY);
    const char answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'l' : 'n';
    if (write(ready[1], &answer, 1) != 1 || answer != 'l') _exit(1);
    const struct timespec bound = {10, 0};
    if (sigtimedwait(&io, nullptr, &bound) != SIGIO) _exit(2);
    if (rename(path.c_str(), moved.c_str()) != 0) _exit(3);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  const bool leased = read(ready[0], &answer, 1) == 1 && answer == 'l';
  close(ready[0]);
  if (!leased) {
    waitpid(holder, nullptr, 0);
    return "skip: no lease here";
  }
  std::string failure;
  try {
    // An open made again after one that would not wait comes late, as a
    // loaded machine may make it: the holder has moved the file by then.
    kelu_test::ScopedSeam<int (*)(const char*, int, mode_t)> late(Kelu::GetFilePosixCalls().open,
                                                                  OpenLateAfterANonWaitingOne);
    CSysFile file;
    OpenPath(file, path, Kelu::FILE_ACCESS_WRITE);
    file.Write("x", 1);
  } catch (const sysfileExp& e) {
    failure = "the open failed: " + kelu_test::Str(e.message);
  }
  int status = 0;
  waitpid(holder, &status, 0);
  if (!failure.empty()) return failure;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the lease holder failed";
  if (access(path.c_str(), F_OK) == 0) return "a file at the old name";
  const std::string text = kelu_test::ReadFile(moved);
  return text == "xld" ? "" : "the leased file holds \"" + text + "\"";
}

// -- Devices and refused calls ------------------------------------------------------

std::string DeviceReadsAreWhole() {
  CSysFile zero;
  OpenPath(zero, "/dev/zero", Kelu::FILE_ACCESS_READ);
  std::vector<char> block(1 << 20);
  for (int round = 0; round < 4; ++round) {
    const uint64_t n = zero.Read(block.data(), block.size());
    if (n != block.size()) return "read " + std::to_string(n) + " bytes";
  }
  return "";
}

// A reader of a pipe waits 300 ms for its writer while a sandbox refuses
// poll, or with no descriptor left to poll (noFiles): the wait costs no
// processor time to speak of (under 100 ms).
std::string WaitWithoutPollIsNoBusyLoop(bool noFiles) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const double before = CpuSeconds();
  std::atomic<bool> started{false};
  std::thread writer([&] {
    started = true;
    usleep(300000);
    out.Write("w", 1);
  });
  // Once the thread runs (a sanitizer's look at it needs a descriptor).
  while (!started) usleep(1000);
  const struct rlimit none = {0, 0};
  if (noFiles && setrlimit(RLIMIT_NOFILE, &none) != 0) return "no limit";
  char c;
  const uint64_t n = in.Read(&c, 1, true);
  writer.join();
  const double spent = CpuSeconds() - before;
  if (n != 1) return "read " + std::to_string(n) + " bytes";
  return spent < 0.1 ? "" : "the wait cost " + std::to_string(spent) + " s of processor time";
}

struct Meaning {
  const char* name;
  std::function<std::string()> check;
  std::vector<kelu_test::Refusal> refused;  // calls a sandbox refuses meanwhile
};

const std::vector<kelu_test::Refusal> kNoPollNoNewReads = {
    {SYS_poll, EPERM}, {SYS_ppoll, EPERM}, {SYS_preadv2, EPERM}, {SYS_pwritev2, EPERM}};

const Meaning kMeanings[] = {
    {"raw terminal read, VMIN 0 VTIME 1", [] { return RawTerminalReadReturns(0, 1); }, {}},
    {"raw terminal read, VMIN 0 VTIME 0", [] { return RawTerminalReadReturns(0, 0); }, {}},
    {"socket read with SO_RCVTIMEO", SocketReadRunsOutOfTime, {}},
    {"socket write with SO_SNDTIMEO", SocketWriteRunsOutOfTimeShort, {}},
    {"datagrams, poll and preadv2 refused", DatagramsArriveWhole, kNoPollNoNewReads},
    {"lock deadlock", LockFindsTheDeadlock, {}},
    {"FIFO opened for reading", [] { return FifoReaderWaitsForItsWriter(false); }, {}},
    {"FIFO opened for reading as a C file", [] { return FifoReaderWaitsForItsWriter(true); }, {}},
    {"FIFO replaced while its writer opens", FifoWriterWaitsOnTheFifoItBeganWith, {}},
    {"open under another process's lease", OpenWaitsForALeaseOnTheSameFile, {}},
    {"whole reads of /dev/zero", DeviceReadsAreWhole, {}},
    {"pipe wait, poll refused", [] { return WaitWithoutPollIsNoBusyLoop(false); },
     {{SYS_poll, EPERM}, {SYS_ppoll, EPERM}}},
    {"pipe wait, no descriptor left", [] { return WaitWithoutPollIsNoBusyLoop(true); }, {}},
};

TEST(SysFileWaits, EachWaitKeepsWhatTheSystemsCallMeans) {
  for (const Meaning& m : kMeanings) {
    const int status = kelu_test::RunRefusing(
        m.refused,
        [&] {
          std::thread([] {}).join();  // a process where a cancellation can come
          std::string failure;
          try {
            failure = m.check();
          } catch (const Kelu::klExp& e) {
            failure = "failed: " + kelu_test::Str(e.message);
          }
          if (failure.compare(0, 4, "skip") == 0) {
            fprintf(stderr, "%s: %s\n", m.name, failure.c_str());
            return 0;
          }
          if (!failure.empty()) fprintf(stderr, "%s: %s\n", m.name, failure.c_str());
          return failure.empty() ? 0 : 1;
        },
        5);
    EXPECT_EQ(0, status) << m.name;
  }
}

// A descriptor the caller made non-blocking answers at once, with the
// system's EAGAIN or a short count.
TEST(SysFileWaits, ADescriptorTheCallerMadeNonBlockingAnswersAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int writer = open(fifo.c_str(), O_RDWR);  // a writer that writes nothing
  CSysFile reader;
  OpenPath(reader, fifo, Kelu::FILE_ACCESS_READ, Kelu::FILE_OPTION_NONBLOCK);
  char c;
  EXPECT_EQ("", FailedWith(Catch<sysfileExp>([&] { reader.Read(&c, 1); }), 7, EAGAIN));
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const int fd = static_cast<int>(out.GetDescriptor());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(100 * 1024, 'b');
  const uint64_t taken = out.Write(block.data(), block.size());
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, block.size());
  EXPECT_EQ("", FailedWith(Catch<sysfileExp>([&] { out.Write("b", 1); }), 9, EAGAIN));
  // A FIFO opened for writing without waiting and without a reader: ENXIO.
  close(writer);
  reader.Close();
  CSysFile late;
  EXPECT_EQ("", FailedWith(Catch<sysfileExp>([&] {
                              OpenPath(late, fifo, Kelu::FILE_ACCESS_WRITE,
                                       Kelu::FILE_OPTION_NONBLOCK);
                            }),
                            4, ENXIO));
}

}  // namespace
