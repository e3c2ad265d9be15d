#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "TextConv/convfuncs.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/log_test_util.h"

// Set in the forked children of these tests that end through exit: the leak
// check that would then run cannot see the stacks of the parent's other
// threads and takes what they hold for leaks.
static bool inForkedChild = false;
extern "C" int __lsan_is_turned_off() { return inForkedChild ? 1 : 0; }

namespace {

using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::ILogger;
using Kelu::stringEx;
using kelu_test::GateLogger;
using kelu_test::Journal;
using kelu_test::Recorder;
using kelu_test::ThreadState;
using Entries = std::vector<std::string>;

const stringEx kModule("mod");

// Long enough for a thread that is not blocked to get on.
void Pause() { usleep(50 * 1000); }

TEST(AsyncLog, SwitchingIntoTheCurrentModeChangesNothing) {
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  EXPECT_TRUE(log.SetAsync(false, 10));
  EXPECT_FALSE(log.IsAsync());
  EXPECT_FALSE(log.SetAsync(true, 0));  // No free slot: refused.
  EXPECT_FALSE(log.SetAsync(true, -5));
  EXPECT_FALSE(log.IsAsync());
  EXPECT_TRUE(log.SetAsync(true, 4));
  EXPECT_TRUE(log.SetAsync(true, 1));
  EXPECT_TRUE(log.IsAsync());
  log.Flush();  // Nothing queued: returns at once.
  EXPECT_TRUE(log.SetAsync(false, 0));
  EXPECT_FALSE(log.IsAsync());
}

TEST(AsyncLog, TheLoggingThreadWritesAndFlushWaitsForIt) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  GateLogger* gate = new GateLogger(journal);
  log.PushLogger(CSharedHandle<ILogger>(gate));
  log.PushLogger(Recorder(journal, "a"));
  ASSERT_TRUE(log.SetAsync(true, 100));
  log.Info(kModule, stringEx("one"));
  log.Info(kModule, stringEx("two"));  // The writer is not held up by the logger.
  gate->WaitEntered(1);
  EXPECT_FALSE(pthread_equal(pthread_self(), gate->Writer()));

  std::atomic<bool> flushed(false);
  std::thread flusher([&] {
    log.Flush();
    flushed = true;
  });
  Pause();
  EXPECT_FALSE(flushed);
  gate->Open();
  flusher.join();
  EXPECT_EQ((Entries{"g one", "a W 1 mod: one", "g two", "a W 1 mod: two", "g flush", "a flush"}),
            journal.Entries());
  EXPECT_TRUE(log.SetAsync(false, 0));
}

TEST(AsyncLog, ACapacityOfOneBlocksTheNextWriterUntilTheThreadTakesARecord) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  GateLogger* gate = new GateLogger(journal);
  log.PushLogger(CSharedHandle<ILogger>(gate));
  ASSERT_TRUE(log.SetAsync(true, 1));
  log.Info(kModule, stringEx("1"));
  gate->WaitEntered(1);           // The thread holds record 1 at the gate,
  log.Info(kModule, stringEx("2"));  // record 2 fills the queue,
  std::atomic<bool> third(false);
  std::thread writer([&] {
    log.Info(kModule, stringEx("3"));  // and record 3 waits for a free slot.
    third = true;
  });
  Pause();
  EXPECT_FALSE(third);
  gate->Open();
  writer.join();
  EXPECT_TRUE(third);
  EXPECT_TRUE(log.SetAsync(false, 0));
  EXPECT_EQ((Entries{"g 1", "g 2", "g 3"}), journal.Entries());
}

TEST(AsyncLog, RecordsOfSeveralProducersKeepEachProducersOrder) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "a"));
  ASSERT_TRUE(log.SetAsync(true, 8));
  const int kThreads = 4;
  const int kRecords = 300;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.InfoF("mod", "%d %d", t, i);
    });
  }
  // Loggers may change while records flow.
  log.PushLogger(Recorder(journal, "b"));
  log.PopLogger();
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(log.SetAsync(false, 0));

  std::vector<int> next(kThreads, 0);
  int records = 0;
  for (const std::string& entry : journal.Entries()) {
    int t, i;
    if (sscanf(entry.c_str(), "a W 1 mod: %d %d", &t, &i) != 2) continue;
    ++records;
    ASSERT_EQ(next[t], i) << entry;
    ++next[t];
  }
  EXPECT_EQ(kThreads * kRecords, records);
}

TEST(AsyncLog, SwitchingOffWritesEveryQueuedRecordFirst) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  GateLogger* gate = new GateLogger(journal);
  log.SetPrimaryLogger(Recorder(journal, "p"));
  log.PushLogger(CSharedHandle<ILogger>(gate));
  ASSERT_TRUE(log.SetAsync(true, 10));
  log.Info(kModule, stringEx("1"));
  log.Info(kModule, stringEx("2"));
  gate->WaitEntered(1);
  std::thread opener([gate] {
    Pause();
    gate->Open();
  });
  EXPECT_TRUE(log.SetAsync(false, 0));
  opener.join();
  EXPECT_EQ((Entries{"p W 1 mod: 1", "g 1", "p W 1 mod: 2", "g 2", "p flush"}),
            journal.Entries());
  // Synchronous again: written on this thread.
  log.Info(kModule, stringEx("3"));
  EXPECT_TRUE(pthread_equal(pthread_self(), gate->Writer()));
}

TEST(AsyncLog, LoggersAreToldWhenTheThreadEnds) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "a"));
  log.PushLogger(Recorder(journal, "b"));
  ASSERT_TRUE(log.SetAsync(true, 10));
  EXPECT_TRUE(log.SetAsync(false, 0));
  EXPECT_EQ((Entries{"a exit", "b exit"}), journal.Entries());
}

TEST(AsyncLog, ListAndPrimaryRulesHoldOnTheLoggingThread) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "bad", true, true));
  log.PushLogger(Recorder(journal, "good"));
  ASSERT_TRUE(log.SetAsync(true, 2));
  log.Info(kModule, stringEx("both"));
  log.Flush();  // The thread reads the primary logger when it writes a record.
  log.SetPrimaryLogger(Recorder(journal, "p", false));
  log.Info(kModule, stringEx("held"));
  log.FatalF("mod", "%s", "fatal");  // Returns once written and flushed.
  EXPECT_EQ((Entries{"bad W 1 mod: both", "good W 1 mod: both", "bad flush", "good flush",
                     "p W 1 mod: held",
                     "p W 5 mod: fatal", "bad flush", "good flush"}),
            journal.Entries());
}

TEST(AsyncLog, DestroyingAnAsynchronousLogLosesNothing) {
  Journal journal;
  {
    CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
    log.PushLogger(Recorder(journal, "a"));
    ASSERT_TRUE(log.SetAsync(true, 3));
    for (int i = 0; i < 20; ++i) log.InfoF("mod", "%d", i);
  }
  const Entries entries = journal.Entries();
  ASSERT_EQ(23u, entries.size());
  EXPECT_EQ("a W 1 mod: 19", entries[19]);
  EXPECT_EQ((Entries{"a exit", "a flush", "a gone"}), Entries(entries.begin() + 20, entries.end()));
}

TEST(AsyncLog, ViewsHandedToTheLogAreCopiedBeforeTheCallReturns) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "a"));
  ASSERT_TRUE(log.SetAsync(true, 10));
  {
    char module[] = "view.module";
    char message[] = "view message";
    log.Info(stringEx(stringEx::ATTACH, module), stringEx(stringEx::ATTACH, message));
    module[0] = message[0] = 'X';
  }
  log.Flush();
  EXPECT_EQ((Entries{"a W 1 view.module: view message", "a flush"}), journal.Entries());
}

TEST(AsyncLog, RecordsWaitingBehindAHeldThreadKeepTheirOrder) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  GateLogger* gate = new GateLogger(journal);
  log.PushLogger(CSharedHandle<ILogger>(gate));
  ASSERT_TRUE(log.SetAsync(true, 1000));
  log.Info(kModule, stringEx("first"));
  gate->WaitEntered(1);
  for (int i = 0; i < 700; ++i) log.InfoF("mod", "%d", i);  // The queue fills up to 700.
  gate->Open();
  log.Flush();
  const Entries entries = journal.Entries();
  ASSERT_EQ(702u, entries.size());
  for (int i = 0; i < 700; ++i) ASSERT_EQ("g " + std::to_string(i), entries[i + 1]);
}

// An asynchronous log with one file logger on a fresh file.
class AsyncFileLog {
 public:
  explicit AsyncFileLog(const std::string& path, int capacity)
      : path_(path), log_(Kelu::LOG_LEVEL_DEBUG, 256) {
    Kelu::CSysFile file;
    file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
              Kelu::FILE_SHARE_SHARED, 0666, 0);
    log_.PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
    log_.SetAsync(true, capacity);
  }
  CLog& Log() { return log_; }
  std::string Lines() { return kelu_test::ReadFile(path_); }

 private:
  std::string path_;
  CLog log_;
};

// The messages of the record lines of a file, in order.
Entries Messages(const std::string& content) {
  Entries messages;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    const size_t text = content.find(") ", start);
    messages.push_back(content.substr(text + 2, end - text - 2));
  }
  return messages;
}

TEST(AsyncLog, AFileLoggerWritesBurstsWholeAndInOrder) {
  kelu_test::ScratchDir dir;
  AsyncFileLog file(dir.File("burst.log"), 64);
  const int kThreads = 3;
  const int kRecords = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&file, t] {
      for (int i = 0; i < kRecords; ++i) file.Log().InfoF("mod", "%d %d", t, i);
    });
  }
  for (std::thread& producer : producers) producer.join();
  file.Log().Flush();
  std::vector<int> next(kThreads, 0);
  const Entries messages = Messages(file.Lines());
  ASSERT_EQ(size_t{kThreads * kRecords}, messages.size());
  for (const std::string& message : messages) {
    int t, i;
    ASSERT_EQ(2, sscanf(message.c_str(), "%d %d", &t, &i)) << message;
    ASSERT_EQ(next[t]++, i);
  }
}

TEST(AsyncLog, LinesReachTheFileOnceTheQueueIsEmptyWithoutAFlush) {
  kelu_test::ScratchDir dir;
  Journal journal;  // Outlives the log.
  AsyncFileLog file(dir.File("held.log"), 64);
  // The primary logger holds the thread at its gate on the first record and
  // lets every record through but "stopped".
  class Primary : public GateLogger {
   public:
    using GateLogger::GateLogger;
    bool Write(const Kelu::CTime& time, int32_t level, const stringEx& module,
               const stringEx& message) override {
      GateLogger::Write(time, level, module, message);
      return message != stringEx("stopped");
    }
  };
  Primary* gate = new Primary(journal);
  file.Log().SetPrimaryLogger(CSharedHandle<ILogger>(gate));
  file.Log().Info(kModule, stringEx("one"));
  gate->WaitEntered(1);
  file.Log().Info(kModule, stringEx("two"));      // Held back: a record follows,
  file.Log().Info(kModule, stringEx("stopped"));  // which never reaches the file logger.
  gate->Open();
  gate->WaitEntered(3);
  kelu_test::PollFor(2, [&] { return Messages(file.Lines()).size() >= 2; });
  EXPECT_EQ((Entries{"one", "two"}), Messages(file.Lines()));
}

// Runs body in a forked child and returns its exit status; -1 when it has
// not ended within the bound (it is then killed), -2 when it ended otherwise.
template <class Body>
int StatusOfBoundedChild(Body body, double seconds) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    inForkedChild = true;
    body();
    _exit(98);  // The body ends the process itself.
  }
  if (child == -1) return -3;
  const kelu_test::Stopwatch watch;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (got == -1 && errno != EINTR) return -3;
    if (watch.Seconds() > kelu_test::HangBound(seconds)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10 * 1000);
  }
}

// A logger that converts each record on the logging thread, as one writing
// to a terminal in another encoding does.
class ConvertingLogger : public ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    return Kelu::WStrToSysStr(Kelu::SysStrToWStr(message)) == message;
  }
};

// The default log alone holds the log when exit() runs.
void LogAsyncThenExit() {
  {
    CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 256));
    log->PushLogger(CSharedHandle<ILogger>(new ConvertingLogger));
    if (!log->SetAsync(true, 16)) exit(2);
    Kelu::SetDefaultLog(log);
    for (int i = 0; i < 8; ++i) log->Info(kModule, stringEx("record"));
    log->Flush();
  }
  exit(0);
}

// exit() stops the logging thread of the default log in an exit handler that
// runs after the library's static objects are destroyed. The thread's end
// still finds and releases what it kept for converting (the leak checker
// reports it otherwise) and reads nothing destroyed.
TEST(AsyncLogDeathTest, TheLoggingThreadEndsCleanlyAfterExitDestroyedStaticObjects) {
  EXPECT_EXIT(LogAsyncThenExit(), ::testing::ExitedWithCode(0), "");
}

// The middle process of a daemon's double fork ends through exit: a log the
// parent runs asynchronously has no logging thread there, and ending it must
// not wait for that thread.
TEST(AsyncLog, AForkedChildEndsWithoutTheParentsLoggingThread) {
  Journal journal;
  CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 64));
  log->PushLogger(Recorder(journal, "a"));
  ASSERT_TRUE(log->SetAsync(true, 8));
  log->Info(kModule, stringEx("before fork"));
  log->Flush();
  Kelu::SetDefaultLog(log);

  // exit(0) runs the exit handlers, which release the default log.
  EXPECT_EQ(0, StatusOfBoundedChild(
                   [] {
                     fflush(nullptr);  // the child must not write out what was buffered here
                     const pid_t daemon = fork();
                     if (daemon == 0) _exit(0);
                     exit(0);
                   },
                   10));
  // A child that drops the log itself, or flushes it and asks its mode.
  EXPECT_EQ(7, StatusOfBoundedChild(
                   [&log] {
                     log->Flush();
                     const bool async = log->IsAsync();
                     Kelu::SetDefaultLog(CSharedHandle<CLog>());
                     log = CSharedHandle<CLog>();
                     _exit(async ? 6 : 7);
                   },
                   10));
  Kelu::SetDefaultLog(CSharedHandle<CLog>());
  // The parent's log goes on.
  log->Info(kModule, stringEx("after fork"));
  log->Flush();
  EXPECT_TRUE(log->IsAsync());
  EXPECT_EQ((Entries{"a W 1 mod: before fork", "a flush", "a W 1 mod: after fork", "a flush"}),
            journal.Entries());
}

// A logger that lets a given number of writes through and holds the next
// one until it is allowed.
class StepLogger : public ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx&) override {
    std::unique_lock<std::mutex> guard(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return entered_ <= allowed_; });
    return true;
  }
  void WaitEntered(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this, count] { return entered_ >= count; });
  }
  void Allow(int count) {
    std::lock_guard<std::mutex> guard(mutex_);
    allowed_ = count;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int allowed_ = 0;
};

// Forked while the logging thread holds a line back and has more records
// queued: the child ends its copy of the log without writing any of them,
// and the parent writes each once.
TEST(AsyncLog, AForkedChildDoesNotWriteTheParentsRecords) {
  kelu_test::ScratchDir dir;
  AsyncFileLog file(dir.File("fork.log"), 8);
  CLog& log = file.Log();
  StepLogger* step = new StepLogger;
  const CSharedHandle<ILogger> stepHandle(step);  // Never released in the child.
  log.PushLogger(stepHandle);
  log.Info(kModule, stringEx("zero"));
  step->WaitEntered(1);
  log.Info(kModule, stringEx("one"));
  log.Info(kModule, stringEx("two"));
  step->Allow(1);
  // "one" is held back by the file logger, "two" waits in the queue.
  step->WaitEntered(2);
  EXPECT_EQ(5, StatusOfBoundedChild(
                   [&log] {
                     log.~CLog();
                     _exit(5);
                   },
                   10));
  step->Allow(100);
  log.Flush();
  EXPECT_EQ((Entries{"zero", "one", "two"}), Messages(file.Lines()));
}

// Forks from programs that log. A logger for these tests takes no lock a
// forked child could inherit held: its gate is polled.

// A logger that counts its writes and, while closed, holds every write of
// the process that made it (a forked child's copy never waits); it can also
// slow each write of that process down.
class CountingGate : public ILogger {
 public:
  explicit CountingGate(bool open = false, int delayUs = 0) : open_(open), delayUs_(delayUs) {}

  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx&) override {
    entered_.fetch_add(1);
    while (getpid() == owner_ && !open_.load()) usleep(1000);
    if (delayUs_ > 0 && getpid() == owner_) usleep(delayUs_);
    written_.fetch_add(1);
    return true;
  }

  void Open() { open_.store(true); }
  void WaitEntered(int count) {
    while (entered_.load() < count) usleep(1000);
  }
  int Written() const { return written_.load(); }

 private:
  const pid_t owner_ = getpid();
  std::atomic<bool> open_;
  const int delayUs_;
  std::atomic<int> entered_{0};
  std::atomic<int> written_{0};
};

// Runs write on a thread of its own and returns once that thread sleeps in
// it (for a writer that waits for a slot of a full queue).
class BlockedWriter {
 public:
  template <class Write>
  explicit BlockedWriter(Write write) {
    std::atomic<pid_t> tid(0);
    thread_ = std::thread([&tid, write] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      write();
    });
    while (tid.load() == 0) usleep(1000);
    const kelu_test::Stopwatch watch;
    while (ThreadState(tid.load()) != 'S' && watch.Seconds() < kelu_test::HangBound(20)) {
      usleep(1000);
    }
    EXPECT_EQ('S', ThreadState(tid.load())) << "the writer does not wait";
  }
  ~BlockedWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// A writer waiting for a slot of a full queue holds the log's lock and, when
// it writes through the module-level calls, the default log's lock; a child
// forked meanwhile writes synchronously, ends its log and exits.
TEST(AsyncLogFork, AChildForkedWhileAWriterWaitsForAFullQueueDoesNotHang) {
  CountingGate* gate = new CountingGate;
  CountingGate* counter = new CountingGate(true);
  CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 64));
  log->PushLogger(CSharedHandle<ILogger>(gate));
  log->PushLogger(CSharedHandle<ILogger>(counter));
  ASSERT_TRUE(log->SetAsync(true, 1));
  Kelu::SetDefaultLog(log);
  log->Info(kModule, stringEx("1"));
  gate->WaitEntered(1);               // The thread holds record 1 at the gate,
  log->Info(kModule, stringEx("2"));  // record 2 fills the queue,
  {
    // and record 3 waits for a slot.
    BlockedWriter writer([] { Kelu::LogInfo(kModule, stringEx("3")); });

    struct Case {
      const char* what;
      std::function<void(CLog&)> logs;
    };
    const Case kCases[] = {
        {"a record to the log", [](CLog& l) { l.Info(kModule, stringEx("child")); }},
        {"a formatted record and a flush",
         [](CLog& l) {
           l.InfoF("mod", "child %d", 1);
           l.Flush();
         }},
        {"a module-level record", [](CLog&) { Kelu::LogInfo(kModule, stringEx("child")); }},
        {"a fatal module-level record, which flushes",
         [](CLog&) { Kelu::LogFatalF("mod", "child %d", 2); }},
    };
    for (const Case& c : kCases) {
      EXPECT_EQ(0, StatusOfBoundedChild(
                       [&] {
                         const int before = counter->Written();
                         c.logs(*log);
                         const bool written = counter->Written() == before + 1;
                         _exit(written && !log->IsAsync() ? 0 : 1);
                       },
                       10))
          << c.what;
    }
    // exit() runs the exit handlers, which release the default log.
    EXPECT_EQ(0, StatusOfBoundedChild([] { exit(0); }, 10)) << "exit";
    gate->Open();
  }
  log->Flush();
  EXPECT_EQ(3, counter->Written());
  Kelu::SetDefaultLog(CSharedHandle<CLog>());
}

// A logger that forks once, from inside the write of the record "fork",
// after the test lets it; the child writes one more record (to the default
// log, the same log) and exits with 0 when it reached counter.
class ForkingLogger : public ILogger {
 public:
  explicit ForkingLogger(CountingGate& counter) : counter_(counter) {}

  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    if (getpid() != owner_ || strcmp(message.c_str(), "fork") != 0) return true;
    entered_.store(true);
    while (!go_.load()) usleep(1000);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      inForkedChild = true;
      const int before = counter_.Written();
      Kelu::LogInfo(kModule, stringEx("child"));
      _exit(counter_.Written() == before + 1 ? 0 : 1);
    }
    child_.store(pid);
    return true;
  }

  void WaitEntered() {
    while (!entered_.load()) usleep(1000);
  }
  void Go() { go_.store(true); }
  // The child's id once fork returned in the parent.
  pid_t WaitChild() {
    const kelu_test::Stopwatch watch;
    while (child_.load() == 0 && watch.Seconds() < kelu_test::HangBound(20)) usleep(1000);
    return child_.load();
  }

 private:
  CountingGate& counter_;
  const pid_t owner_ = getpid();
  std::atomic<bool> entered_{false};
  std::atomic<bool> go_{false};
  std::atomic<pid_t> child_{0};
};

// A logger may fork: on the logging thread while a writer waits for the full
// queue (the fork must not wait for the writer, which waits for the logging
// thread), and on a writer's thread in the middle of a synchronous write
// (the child keeps the log's locks it holds there).
TEST(AsyncLogFork, ALoggerThatForksNeitherStopsTheForkNorTheChild) {
  for (const bool async : {true, false}) {
    CountingGate* counter = new CountingGate(true);
    ForkingLogger* forking = new ForkingLogger(*counter);
    CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 64));
    log->PushLogger(CSharedHandle<ILogger>(forking));
    log->PushLogger(CSharedHandle<ILogger>(counter));
    Kelu::SetDefaultLog(log);
    pid_t child = 0;
    if (async) {
      ASSERT_TRUE(log->SetAsync(true, 1));
      log->Info(kModule, stringEx("fork"));
      forking->WaitEntered();
      log->Info(kModule, stringEx("full"));
      BlockedWriter writer([] { Kelu::LogInfo(kModule, stringEx("waits")); });
      forking->Go();
      child = forking->WaitChild();
    } else {
      forking->Go();
      Kelu::LogInfo(kModule, stringEx("fork"));
      child = forking->WaitChild();
    }
    ASSERT_GT(child, 0) << (async ? "async: " : "sync: ") << "the fork did not return";
    EXPECT_EQ(0, kelu_test::WaitBounded(child, child, 10)) << (async ? "async" : "sync");
    Kelu::SetDefaultLog(CSharedHandle<CLog>());
  }
}

// Children forked again and again from threads that log, to a slow logger
// behind a small queue and through the module-level calls: each child
// finishes a log call of its own and exits.
TEST(AsyncLogFork, ChildrenForkedFromBusyLoggingThreadsFinishTheirLogCalls) {
  CountingGate* slow = new CountingGate(true, 200);
  CountingGate* counter = new CountingGate(true);
  CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 64));
  log->PushLogger(CSharedHandle<ILogger>(slow));
  log->PushLogger(CSharedHandle<ILogger>(counter));
  ASSERT_TRUE(log->SetAsync(true, 4));
  Kelu::SetDefaultLog(log);
  const int kThreads = 8;
  const int kForks = kelu_test::kSanitized ? 8 : 25;
  std::atomic<int> hung(0);
  std::atomic<int> failed(0);
  fflush(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kForks; ++f) {
        for (int r = 0; r < 4; ++r) {
          if ((t + r) % 2 == 0) {
            Kelu::LogInfoF("mod", "%d %d %d", t, f, r);
          } else {
            log->InfoF("mod", "%d %d %d", t, f, r);
          }
        }
        const pid_t pid = fork();
        if (pid == 0) {
          inForkedChild = true;
          const int before = counter->Written();
          Kelu::LogInfoF("mod", "child %d %d", t, f);
          log->Flush();
          _exit(counter->Written() == before + 1 ? 0 : 1);
        }
        const int status = kelu_test::WaitBounded(pid, pid, 10);
        if (status == kelu_test::kTimedOut) {
          ++hung;
        } else if (status != 0) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, hung.load()) << "of " << kThreads * kForks << " children";
  EXPECT_EQ(0, failed.load());
  log->Flush();
  EXPECT_EQ(kThreads * kForks * 4, counter->Written());
  Kelu::SetDefaultLog(CSharedHandle<CLog>());
}

// A zone file of many transitions (TZif, version 1): the C library reads it
// inside its zone lock for a while, long enough for forks to meet.
void WriteLongZoneFile(const std::string& path) {
  const uint32_t kTransitions = 20000;
  std::string data("TZif", 4);
  data.append(16, '\0');
  auto put32 = [&data](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(v >> shift));
  };
  for (uint32_t count : {0u, 0u, 0u, kTransitions, 2u, 8u}) put32(count);
  for (uint32_t i = 0; i < kTransitions; ++i) put32(i * 3600);
  for (uint32_t i = 0; i < kTransitions; ++i) data.push_back(static_cast<char>(i % 2));
  for (int type = 0; type < 2; ++type) {
    put32(3600 * (type + 1));
    data.push_back(static_cast<char>(type));
    data.push_back(static_cast<char>(4 * type));
  }
  data.append("XST\0XDT\0", 8);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(data.size(), fwrite(data.data(), 1, data.size(), f));
  ASSERT_EQ(0, fclose(f));
}

// Children forked beside the threads that write a process's first records:
// the logging thread may be reading the local zone at the fork. Each round is
// a process of its own (this one never logs), whose zone nobody has read.
TEST(AsyncLogForkChild, DISABLED_ChildrenForkedWhileTheZoneIsFirstRead) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("zone.log");
  const int rounds = kelu_test::kSanitized ? 8 : 20;
  int hung = 0;
  for (int round = 0; round < rounds; ++round) {
    const int status = kelu_test::RunInForkedChild([&path, round] {
      CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 256));
      Kelu::CSysFile file;
      file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
                Kelu::FILE_SHARE_SHARED, 0666, 0);
      log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
      log->SetAsync(true, 64);
      Kelu::SetDefaultLog(log);
      std::atomic<int>* queued = new std::atomic<int>(0);
      for (int t = 0; t < 3; ++t) {
        std::thread([t, queued] {
          for (int r = 0; r < 200; ++r) {
            Kelu::LogInfoF("mod", "thread %d", t);
            ++*queued;
          }
        }).detach();
      }
      // Forks once the first records are queued, while the logging thread
      // writes the first of them.
      for (int f = 0; f < 3; ++f) {
        while (queued->load() < 1 + f * (1 + round % 3)) {
        }
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
          Kelu::LogInfoF("mod", "child %d", f);
          _exit(0);
        }
        if (kelu_test::WaitBounded(pid, pid, 2, 0.001) != 0) return 1;
      }
      return 0;
    });
    if (status != 0) ++hung;
  }
  EXPECT_EQ(0, hung) << "of " << rounds << " rounds";
}

TEST(AsyncLogFork, AChildForkedWhileTheZoneIsFirstReadWritesItsRecord) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  kelu_test::ScratchDir dir;
  const std::string zone = dir.File("long-zone");
  WriteLongZoneFile(zone);
  std::string output;
  const kelu_test::FreshEnv env{true, {}, {{"TZ", ":" + zone}}};
  EXPECT_EQ(0, kelu_test::RunTestWithEnv(
                   "AsyncLogForkChild.DISABLED_ChildrenForkedWhileTheZoneIsFirstRead", env, &output))
      << output;
}

}  // namespace

// The logging thread cancelled from outside (a logger that kept its handle):
// it never comes back to its queue, and the records queued behind it reach
// the loggers in order all the same, written by the thread as it ends or by
// the writers after it; a flush, later records and the switch back to
// synchronous mode return.
TEST(AsyncLog, AThreadCancelledFromOutsideLeavesItsRecordsToTheWriters) {
  std::function<int()> body = [] {
    inForkedChild = true;
    Journal journal;
    CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
    GateLogger* gate = new GateLogger(journal);
    log.PushLogger(CSharedHandle<ILogger>(gate));
    if (!log.SetAsync(true, 3)) return 1;
    log.Info(kModule, stringEx("1"));
    gate->WaitEntered(1);  // The thread holds record 1 at the gate,
    log.Info(kModule, stringEx("2"));
    log.Info(kModule, stringEx("3"));
    // and acts on the request once record 1 is written.
    if (pthread_cancel(gate->Writer()) != 0) return 2;
    gate->Open();
    log.Info(kModule, stringEx("4"));
    log.Flush();
    log.Info(kModule, stringEx("5"));
    if (!log.SetAsync(false, 0)) return 3;
    const Entries expected{"g 1", "g 2", "g 3", "g 4", "g flush", "g 5"};
    if (journal.Entries() != expected) {
      for (const std::string& entry : journal.Entries()) fprintf(stderr, "%s\n", entry.c_str());
      return 4;
    }
    return 0;
  };
  EXPECT_EQ(0, kelu_test::RunInForkedChild(body, 20));
}
