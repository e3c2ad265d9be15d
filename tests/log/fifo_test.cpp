// An asynchronous log writing into a FIFO that another process writes lines
// into too: every record and every line of the other writer is read back
// whole, for each logger that can reach a pipe, the records written by the
// logging thread in bursts and, at the end, by the drain of the log. The
// writes a burst is made of: whole lines within PIPE_BUF bytes on a pipe, a
// longer line alone, and one write past that bound on a regular file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "log/log.h"
#include "log/log_test_util.h"
#include "log/logger.h"

namespace {

using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::ILogger;
using Kelu::stringEx;

// Fewer under a sanitizer, which watches the same code at a fraction of the
// speed.
const int kRecords = kelu_test::kSanitized ? 1000 : 3000;
const int kOtherLines = kRecords;
const char kFifoName[] = "fifo";

// The other writer's line n (with its line feed), written in one write.
std::string OtherLine(int n) {
  char line[80];
  snprintf(line, sizeof line, "other %05d %s\n", n, std::string(50, 'o').c_str());
  return line;
}

// The message of record n.
std::string RecordMessage(int n) {
  char message[80];
  snprintf(message, sizeof message, "record %05d %s", n, std::string(50, 'r').c_str());
  return message;
}

enum class Logger { kFile, kStream };
enum class End { kDestroy, kExit };

struct PipeCase {
  const char* name;
  Logger logger;
  End end;
};

const PipeCase kPipeCases[] = {
    {"file logger on the FIFO, the log drained at exit", Logger::kFile, End::kExit},
    {"file logger on the FIFO, the log destroyed", Logger::kFile, End::kDestroy},
    {"stream logger on standard error redirected into the FIFO", Logger::kStream, End::kDestroy},
};

// The pipes through which the children say they hold the FIFO open and then
// wait until the test lets them all start at once; each child has the ends it
// uses.
struct Gate {
  int ready[2];
  int start[2];
};

// Tells that the FIFO is open, and waits until the start's write end closes.
void WaitAtGate(const Gate& gate) {
  if (write(gate.ready[1], "r", 1) != 1) _exit(6);
  close(gate.ready[1]);
  char byte;
  while (read(gate.start[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(gate.start[0]);
}

// The child that writes its own lines into the FIFO.
[[noreturn]] void WriteOtherLines(const std::string& fifo, const Gate& gate) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd == -1) _exit(3);
  WaitAtGate(gate);
  for (int n = 0; n < kOtherLines; ++n) {
    const std::string line = OtherLine(n);
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
  _exit(0);
}

// The child that logs kRecords records through an asynchronous log whose one
// logger writes into the FIFO, and then ends as c asks.
[[noreturn]] void LogRecords(const PipeCase& c, const std::string& dir, const Gate& gate) {
  const std::string fifo = dir + "/" + kFifoName;
  CSharedHandle<ILogger> logger;
  try {
    if (c.logger == Logger::kFile) {
      CSysFile file;
      file.Open(stringEx(fifo.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
                Kelu::FILE_SHARE_NONE, 0644, 0);
      logger = CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(file));
    } else {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd == -1 || dup2(fd, 2) != 2) _exit(3);
      close(fd);
      logger = CSharedHandle<ILogger>(new Kelu::CStreamLogger(std::cerr));
    }
  } catch (...) {
    _exit(3);
  }
  CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
  log->PushLogger(logger);
  logger = CSharedHandle<ILogger>();
  if (!log->SetAsync(true, 1024)) _exit(5);
  WaitAtGate(gate);
  for (int n = 0; n < kRecords; ++n) log->InfoF("test", "%s", RecordMessage(n).c_str());
  if (c.end == End::kExit) exit(0);
  log = CSharedHandle<CLog>();
  _exit(0);
}

// Reads fd to its end; "<deadline>" is appended when it has not ended in time.
std::string ReadToEnd(int fd, double seconds) {
  std::string content;
  char block[65536];
  const kelu_test::Stopwatch watch;
  while (watch.Seconds() < kelu_test::HangBound(seconds)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, block, sizeof block);
    if (n == 0) return content;
    if (n > 0) content.append(block, static_cast<size_t>(n));
  }
  return content + "<deadline>";
}

// The record header as the loggers write it up to the module: "[<time
// text>][Info]    (test)"; the file logger follows it with " <message>", the
// stream logger with a line feed, the message, a line feed and an empty line.
bool IsRecordHead(const std::string& text, size_t length) {
  static const char kHead[] = "][Info]    (test)";
  const size_t stampEnd = 1 + 35;  // "[" and the time text
  return length == stampEnd + sizeof kHead - 1 && text[0] == '[' &&
         text.compare(stampEnd, sizeof kHead - 1, kHead) == 0;
}

// The number of the record whose message is text; -1 for anything else.
int RecordNumber(const std::string& text) {
  int n = -1;
  return sscanf(text.c_str(), "record %d", &n) == 1 && text == RecordMessage(n) ? n : -1;
}

// Checks that each line of content is one of the other writer's lines or
// belongs to a whole record, and that every record and line is there once,
// the records in order.
void ExpectEveryLineWhole(const std::string& content, bool blocks) {
  std::istringstream lines(content);
  std::string text;
  int next = 0;
  int others = 0;
  int bad = 0;
  int misplaced = 0;
  auto badLine = [&bad](const std::string& what) {
    if (++bad <= 3) ADD_FAILURE() << "not whole: " << what;
  };
  while (std::getline(lines, text)) {
    int n = -1;
    if (sscanf(text.c_str(), "other %d", &n) == 1 && text + "\n" == OtherLine(n)) {
      ++others;
      continue;
    }
    std::string message, empty;
    if (!blocks) {
      const size_t head = text.find(')') + 1;
      if (head != 0 && IsRecordHead(text, head) && text.compare(head, 1, " ") == 0) {
        n = RecordNumber(text.substr(head + 1));
      }
    } else if (IsRecordHead(text, text.size()) && std::getline(lines, message) &&
               std::getline(lines, empty) && empty.empty()) {
      n = RecordNumber(message);
    }
    if (n == -1) {
      badLine(blocks ? text + " | " + message + " | " + empty : text);
      continue;
    }
    if (n != next && ++misplaced <= 3) {
      ADD_FAILURE() << "record " << n << " where " << next << " was due";
    }
    next = n + 1;
  }
  EXPECT_EQ(0, bad);
  EXPECT_EQ(0, misplaced);
  EXPECT_EQ(kRecords, next);
  EXPECT_EQ(kOtherLines, others);
}

TEST(LogIntoAFifo, RecordsAndAnotherWritersLinesStayWhole) {
  for (const PipeCase& c : kPipeCases) {
    SCOPED_TRACE(c.name);
    kelu_test::ScratchDir dir;
    const std::string fifo = dir.File(kFifoName);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << strerror(errno);
    // Open without waiting for a writer; reads then wait for data.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(-1, fd) << strerror(errno);
    ASSERT_EQ(0, fcntl(fd, F_SETFL, 0));
    // A pipe of one page, so that the writers often find it full and wait
    // for each other.
    fcntl(fd, F_SETPIPE_SZ, 4096);
    Gate gate;
    ASSERT_EQ(0, pipe(gate.ready));
    ASSERT_EQ(0, pipe(gate.start));
    fflush(nullptr);
    const pid_t other = fork();
    if (other == 0) {
      close(gate.ready[0]);
      close(gate.start[1]);
      WriteOtherLines(fifo, gate);
    }
    const pid_t logging = fork();
    if (logging == 0) {
      close(gate.ready[0]);
      close(gate.start[1]);
      LogRecords(c, dir.path(), gate);
    }
    close(gate.ready[1]);
    close(gate.start[0]);
    // Both hold the FIFO open before either writes: the reader sees its end
    // only once both are done.
    int ready = 0;
    char byte;
    while (ready < 2 && read(gate.ready[0], &byte, 1) == 1) ++ready;
    EXPECT_EQ(2, ready);
    close(gate.ready[0]);
    close(gate.start[1]);
    const std::string content = ReadToEnd(fd, 20);
    close(fd);
    EXPECT_EQ(0, kelu_test::WaitBounded(other, other, 5));
    EXPECT_EQ(0, kelu_test::WaitBounded(logging, logging, 5));
    ExpectEveryLineWhole(content, c.logger == Logger::kStream);
  }
}

// The bytes of each write the file component made to watchedFd.
int watchedFd = -1;
std::vector<std::string> writesSeen;

ssize_t RecordingWrite(int fd, const void* data, size_t length) {
  const ssize_t written = write(fd, data, length);
  if (fd == watchedFd && written > 0) {
    writesSeen.emplace_back(static_cast<const char*>(data), static_cast<size_t>(written));
  }
  return written;
}

TEST(LogIntoAFifo, ABurstIsWrittenInWholeLinesWithinPipeBufOnAPipeOnly) {
  for (const bool toPipe : {true, false}) {
    SCOPED_TRACE(toPipe ? "a pipe" : "a regular file");
    kelu_test::ScratchDir dir;
    int fds[2] = {-1, -1};
    if (toPipe) {
      ASSERT_EQ(0, pipe(fds));  // holds every record of the burst unread
    } else {
      fds[1] = open(dir.File("burst.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_NE(-1, fds[1]) << strerror(errno);
    }
    watchedFd = fds[1];
    writesSeen.clear();
    {
      kelu_test::ScopedSeam<ssize_t (*)(int, const void*, size_t)> seam(
          Kelu::GetFilePosixCalls().write, RecordingWrite);
      kelu_test::Journal journal;
      CLog log(Kelu::LOG_LEVEL_INFO, 8192);
      // Holds the logging thread in the first record until every other one
      // is queued: they make one burst.
      kelu_test::GateLogger* hold = new kelu_test::GateLogger(journal);
      log.SetPrimaryLogger(CSharedHandle<ILogger>(hold));
      log.PushLogger(CSharedHandle<ILogger>(
          new Kelu::CFileLogger<CSysFile>(CSysFile(fds[1], stringEx("burst")))));
      ASSERT_TRUE(log.SetAsync(true, 256));
      log.Info(stringEx("test"), stringEx("first"));
      hold->WaitEntered(1);
      // Lines of about 100 bytes, and every 50th of 5000.
      for (int n = 1; n < 200; ++n) {
        log.Info(stringEx("test"), stringEx(std::string(n % 50 == 0 ? 5000 : 60, 'x').c_str()));
      }
      hold->Open();
      log.Flush();
    }
    size_t longest = 0;
    for (const std::string& bytes : writesSeen) {
      longest = std::max(longest, bytes.size());
      const long lines = std::count(bytes.begin(), bytes.end(), '\n');
      EXPECT_EQ('\n', bytes.back());
      if (toPipe) {
        EXPECT_TRUE(bytes.size() <= PIPE_BUF || lines == 1) << bytes.size() << " bytes";
      }
    }
    if (!toPipe) {
      EXPECT_GT(longest, size_t{PIPE_BUF}) << "the burst was not written in one";
    }
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
