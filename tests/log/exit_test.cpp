// Records accepted before a normal exit reach their destination whole,
// whoever still holds the log: main keeping its handle to the default log and
// calling exit(), exit() called from another thread, a log that is not the
// default one, a thread waiting for a slot of the full queue when exit begins
// and a destination read slowly.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/log_test_util.h"

namespace {

using Kelu::CFileLogger;
using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::ILogger;
using Kelu::stringEx;

const int kExitCode = 7;
const int kProducers = 2;

// A logger placed before the file logger: the logging thread waits in its
// first write until the process begins to exit, so that exit finds nearly
// every record still to be written, and is then slow for a while, as a busy
// disk is, so that an exit that does not wait for it ends first (also after a
// writer waiting for a slot got one).
class ExitGate : public ILogger {
 public:
  explicit ExitGate(int slow = 10) : slow_(slow) {}

  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx&) override {
    std::unique_lock<std::mutex> guard(mutex_);
    opened_.wait(guard, [this] { return open_; });
    if (slow_ > 0) {
      --slow_;
      usleep(2 * 1000);
    }
    return true;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int slow_;
};

ExitGate* exitGate = nullptr;

// Registered after the log is set up, so it runs first when exit begins.
void OpenGateAtExit() { exitGate->Open(); }

enum class Exit { kFromMain, kFromOtherThread };

// The log the child writes through: the default log (main keeping its own
// handle) or a log only main holds.
struct ChildLog {
  CSharedHandle<CLog> log;
  bool isDefault;
  int perProducer;

  void Info(int thread, const char* kind, int record) {
    if (isDefault) {
      Kelu::LogInfoF("test", "%s%d r%d", kind, thread, record);
    } else {
      log->InfoF("test", "%s%d r%d", kind, thread, record);
    }
  }
};

// The queue has room for every producer's record, and for some of the thread
// that goes on logging, which then waits for a slot when exit begins.
ChildLog MakeChildLog(const CSysFile& file, ILogger* first, int perProducer, bool isDefault) {
  ChildLog child{CSharedHandle<CLog>(new CLog(Kelu::LOG_LEVEL_INFO, 4096)), isDefault, perProducer};
  if (first != nullptr) child.log->PushLogger(CSharedHandle<ILogger>(first));
  child.log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
  if (!child.log->SetAsync(true, kProducers * perProducer + 200)) exit(2);
  if (isDefault) Kelu::SetDefaultLog(child.log);
  return child;
}

// Opens path for the child's log to write to; false where it cannot.
bool OpenForLog(CSysFile* file, const std::string& path, int creation) {
  try {
    file->Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, creation, Kelu::FILE_SHARE_SHARED,
               0666, 0);
    return true;
  } catch (...) {
    return false;
  }
}

// Producers log perProducer records each ("p<thread> r<record>"), all
// accepted before exit; then a thread that never stops ("c0 r<record>") is
// started, and exit is called as asked. Main's handle stays alive throughout.
[[noreturn]] void ProduceThenExit(ChildLog child, Exit how) {
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&child, t] {
      for (int i = 0; i < child.perProducer; ++i) child.Info(t, "p", i);
    });
  }
  for (std::thread& producer : producers) producer.join();
  std::thread([&child] {
    for (int i = 0;; ++i) child.Info(0, "c", i);
  }).detach();
  if (how == Exit::kFromOtherThread) {
    std::thread([] { exit(kExitCode); }).detach();
    for (;;) pause();
  }
  exit(kExitCode);
}

// Reads one record line of the children above: "[<time text>][Info]    (test)
// <kind><thread> r<record>"; false for anything else (a cut line, two lines
// run together).
bool ReadRecord(const std::string& text, std::string* source, int* record) {
  static const char kHead[] = "][Info]    (test) ";
  const size_t stampEnd = 1 + 35;  // "[" and the time text
  if (text.size() <= stampEnd || text[0] != '[' ||
      text.compare(stampEnd, sizeof kHead - 1, kHead) != 0) {
    return false;
  }
  const char* rest = text.c_str() + stampEnd + sizeof kHead - 1;
  char kind = 0;
  int thread = -1;
  int used = 0;
  if (sscanf(rest, "%c%d r%d%n", &kind, &thread, record, &used) != 3 || rest[used] != '\0' ||
      (kind != 'p' && kind != 'c')) {
    return false;
  }
  *source = kind + std::to_string(thread);
  return true;
}

// Checks that every line of content is one whole record, that each
// producer's records are all there in order, and that the thread still
// logging during exit has a gap-free run of records. lastMayBeCut: that
// thread wrote until the process ended, when the system may stop it inside
// a write (on a regular file, between two pages); its last line may be cut.
void ExpectEveryRecordWhole(std::string content, int perProducer, bool lastMayBeCut = false) {
  if (lastMayBeCut && !content.empty() && content.back() != '\n') {
    content.erase(content.rfind('\n') + 1);
  }
  ASSERT_FALSE(content.empty());
  EXPECT_EQ('\n', content.back()) << "the last line is cut: "
                                  << content.substr(content.size() > 200 ? content.size() - 200
                                                                         : 0);
  std::map<std::string, int> next;
  std::istringstream lines(content);
  std::string text;
  std::string source;
  int bad = 0;
  while (std::getline(lines, text)) {
    int record = -1;
    if (!ReadRecord(text, &source, &record)) {
      if (++bad <= 3) ADD_FAILURE() << "not a whole record: " << text;
      continue;
    }
    int& expected = next[source];
    if (record != expected && ++bad <= 3) {
      ADD_FAILURE() << source << ": record " << record << " where " << expected << " was due";
    }
    expected = record + 1;
  }
  EXPECT_EQ(0, bad);
  for (int t = 0; t < kProducers; ++t) {
    EXPECT_EQ(perProducer, next["p" + std::to_string(t)]) << "records of producer " << t;
  }
}

// The thread that goes on logging writes through the default log until
// exit releases it; through a log main holds, until the process ends.
struct FileCase {
  const char* name;
  Exit how;
  bool isDefault;
};

const FileCase kFileCases[] = {
    {"exit from main, main holding the default log", Exit::kFromMain, true},
    {"exit from another thread, main holding the default log", Exit::kFromOtherThread, true},
    {"exit from main, a log main alone holds", Exit::kFromMain, false},
};

TEST(LogAtExit, EveryRecordAcceptedBeforeExitIsInTheFile) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    kelu_test::ScratchDir dir;
    const std::string path = dir.File("exit.log");
    const int status = kelu_test::RunInForkedChild([&c, &path]() -> int {
      CSysFile file;
      if (!OpenForLog(&file, path, Kelu::FILE_CREATE_ALWAYS)) return 3;
      exitGate = new ExitGate;
      ChildLog child = MakeChildLog(file, exitGate, 500, c.isDefault);
      atexit(OpenGateAtExit);
      ProduceThenExit(child, c.how);
    });
    ASSERT_EQ(kExitCode, status);
    ExpectEveryRecordWhole(kelu_test::ReadFile(path), 500, !c.isDefault);
  }
}

// Reads fd to its end in small pieces with a pause after each, as a slow
// reader of a FIFO does; gives up at the deadline.
std::string ReadSlowly(int fd, double seconds) {
  std::string content;
  const kelu_test::Stopwatch watch;
  char block[4096];
  while (watch.Seconds() < kelu_test::HangBound(seconds)) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, block, sizeof block);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    content.append(block, static_cast<size_t>(n));
    usleep(1000);
  }
  content.append("<deadline>");
  return content;
}

// Records enough to keep the reader busy well after exit begins.
const int kFifoPerProducer = 1500;

// The logging thread is held up by the slow reader of a FIFO, the thread that
// goes on logging by the full queue behind it: exit waits until the reader
// has taken every record accepted before it, and the last line is whole.
TEST(LogAtExit, AFifoReadSlowlyGetsEveryRecordWhole) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600)) << strerror(errno);
  // Open without waiting for a writer; reads then wait for data.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(-1, fd) << strerror(errno);
  ASSERT_EQ(0, fcntl(fd, F_SETFL, 0));
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd);
    CSysFile file;
    if (!OpenForLog(&file, path, Kelu::FILE_OPEN_EXISTING)) _exit(3);
    ProduceThenExit(MakeChildLog(file, nullptr, kFifoPerProducer, true), Exit::kFromMain);
  }
  ASSERT_NE(-1, pid);
  const std::string content = ReadSlowly(fd, 20);
  close(fd);
  EXPECT_EQ(kExitCode, kelu_test::WaitBounded(pid, pid, 5));
  ExpectEveryRecordWhole(content, kFifoPerProducer);
}

// A logger that ends the process with exit() on the logging thread when it is
// given the record "quit".
class QuittingLogger : public ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    if (strcmp(message.c_str(), "quit") == 0) exit(kExitCode);
    return true;
  }
};

// The logging thread cannot wait for itself, and a writer waiting for a slot
// of the full queue holds the log's and the default log's locks: the records
// queued behind "quit" are written on that thread and the process ends.
TEST(LogAtExit, ALoggerEndingTheProcessOnTheLoggingThreadHasTheQueueWritten) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("quit.log");
  const int status = kelu_test::RunInForkedChild(
      [&path]() -> int {
        CSysFile file;
        if (!OpenForLog(&file, path, Kelu::FILE_CREATE_ALWAYS)) return 3;
        ExitGate* gate = new ExitGate(0);
        CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
        log->PushLogger(CSharedHandle<ILogger>(gate));
        log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
        log->PushLogger(CSharedHandle<ILogger>(new QuittingLogger));
        if (!log->SetAsync(true, 64)) return 2;
        Kelu::SetDefaultLog(log);
        for (int i = 0; i < 40; ++i) {
          if (i == 20) {
            Kelu::LogInfo(stringEx("test"), stringEx("quit"));
          } else {
            Kelu::LogInfoF("test", "r%d", i);
          }
        }
        // Fills the queue and waits for a slot, holding both locks.
        std::thread([] {
          for (int i = 0;; ++i) Kelu::LogInfoF("test", "c%d", i);
        }).detach();
        gate->Open();
        for (;;) pause();
      },
      5);
  ASSERT_EQ(kExitCode, status);
  const std::string content = kelu_test::ReadFile(path);
  std::istringstream lines(content);
  std::string text;
  std::vector<std::string> records;
  while (std::getline(lines, text)) {
    const size_t start = text.find("(test) ");
    if (start != std::string::npos && text[7 + start] != 'c')
      records.push_back(text.substr(start + 7));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(i == 20 ? "quit" : "r" + std::to_string(i));
  EXPECT_EQ(expected, records);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ('\n', content.back());
}

// A stream logger's records wait in the stream's buffer: a log that outlives
// the exit (main's handle, the stream main's too) has its loggers flushed.
TEST(LogAtExit, AStreamLoggersBufferedRecordsReachTheStream) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("stream.log");
  const int status = kelu_test::RunInForkedChild([&path]() -> int {
    std::ofstream* stream = new std::ofstream(path.c_str());
    CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
    log->PushLogger(CSharedHandle<ILogger>(new Kelu::CStreamLogger(*stream)));
    Kelu::SetDefaultLog(log);
    for (int i = 0; i < 3; ++i) Kelu::LogInfoF("test", "record %d", i);
    exit(kExitCode);
  });
  ASSERT_EQ(kExitCode, status);
  const std::string content = kelu_test::ReadFile(path);
  EXPECT_EQ(3 * 3, std::count(content.begin(), content.end(), '\n')) << content;
  EXPECT_NE(std::string::npos, content.find("(test)\nrecord 2\n\n")) << content;
}

}  // namespace
