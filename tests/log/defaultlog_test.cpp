#include "log/defaultlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file/sysfile.h"
#include "log/log_test_util.h"
#include "platform/errhnd.h"
#include "string/klexp.h"
#include "common/sanitizer.h"

namespace {

using Kelu::CFileLogger;
using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::ILogger;
using Kelu::stringEx;
using kelu_test::Journal;
using kelu_test::ReadFile;
using kelu_test::Recorder;
using kelu_test::ScratchDir;
using ::testing::ExitedWithCode;
using Entries = std::vector<std::string>;

const stringEx kModule("mod");

// Each test leaves the process without a default log.
class DefaultLog : public ::testing::Test {
 protected:
  void TearDown() override { Kelu::SetDefaultLog(CSharedHandle<CLog>()); }

  // Installs a log of level with one recording logger "a".
  CSharedHandle<CLog> Install(int level, bool withLogger = true) {
    CSharedHandle<CLog> log(new CLog(level, 4096));
    if (withLogger) log->PushLogger(Recorder(journal_, "a"));
    Kelu::SetDefaultLog(log);
    return log;
  }

  Journal journal_;
};

// Installs a default log at level with one file logger on path.
void InstallFileLog(const std::string& path, int level = Kelu::LOG_LEVEL_INFO) {
  CSysFile file;
  file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
            Kelu::FILE_SHARE_SHARED, 0666, 0);
  CSharedHandle<CLog> log(new CLog(level, 4096));
  log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
  Kelu::SetDefaultLog(log);
}

// The regular expression of one record line, message excluded.
std::string RecordHead(const char* tag, const char* module) {
  return std::string("\\[") + kelu_test::kStampPattern + "\\]\\[" + tag + "\\(" + module + "\\) ";
}

TEST_F(DefaultLog, WithoutADefaultLogEveryCallIsSkipped) {
  EXPECT_TRUE(Kelu::GetDefaultLog().IsEmpty());
  EXPECT_EQ(Kelu::LOG_LEVEL_DISABLED, Kelu::GetDefaultLogLevel());
  Kelu::LogInfo(kModule, stringEx("x"));
  Kelu::LogFatalF("mod", "%s", "x");
  Kelu::LogMessage(5, kModule, stringEx("x"));
  Kelu::FlushDefaultLog();
  Kelu::SetDefaultLogLevel(3);
  Kelu::DisableDefaultLog();
  Kelu::RestoreDefaultLogLevel();

  CSharedHandle<CLog> log = Install(Kelu::LOG_LEVEL_WARNING);
  EXPECT_EQ(Kelu::LOG_LEVEL_WARNING, Kelu::GetDefaultLogLevel());
  EXPECT_TRUE(journal_.Entries().empty());
}

TEST_F(DefaultLog, EachCallWritesItsLevelAndFatalFlushes) {
  Install(Kelu::LOG_LEVEL_DEBUG);
  Kelu::LogDebug(kModule, stringEx("d"));
  Kelu::LogDebugF("mod", "d%s", "f");
  Kelu::LogInfo(kModule, stringEx("i"));
  Kelu::LogInfoF("mod", "i%s", "f");
  Kelu::LogWarning(kModule, stringEx("w"));
  Kelu::LogWarningF("mod", "w%s", "f");
  Kelu::LogError(kModule, stringEx("e"));
  Kelu::LogErrorF("mod", "e%s", "f");
  Kelu::LogNotice(kModule, stringEx("n"));
  Kelu::LogNoticeF("mod", "n%s", "f");
  Kelu::LogFatal(kModule, stringEx("x"));
  Kelu::LogFatalF("mod", "x%s", "f");
  Kelu::LogMessage(4, kModule, stringEx("m4"));
  Kelu::LogMessageF(5, "mod", "m%d", 5);
  EXPECT_EQ((Entries{"a W 0 mod: d", "a W 0 mod: df", "a W 1 mod: i", "a W 1 mod: if",
                     "a W 2 mod: w", "a W 2 mod: wf", "a W 3 mod: e", "a W 3 mod: ef",
                     "a W 4 mod: n", "a W 4 mod: nf", "a W 5 mod: x", "a flush",
                     "a W 5 mod: xf", "a flush", "a W 4 mod: m4", "a W 5 mod: m5", "a flush"}),
            journal_.Entries());
}

TEST_F(DefaultLog, TheLevelAndTheLoggerListFilter) {
  CSharedHandle<CLog> log = Install(Kelu::LOG_LEVEL_INFO);
  Kelu::LogDebugF("mod", "dropped");
  Kelu::LogInfoF("mod", "kept");
  Kelu::LogFatal(kModule, stringEx("fatal"));
  Kelu::SetDefaultLogLevel(Kelu::LOG_LEVEL_ERROR);
  EXPECT_EQ(Kelu::LOG_LEVEL_ERROR, log->GetLevel());
  Kelu::LogWarning(kModule, stringEx("dropped"));
  EXPECT_EQ((Entries{"a W 1 mod: kept", "a W 5 mod: fatal", "a flush"}), journal_.Entries());

  journal_.Clear();
  log.Release();
  Install(Kelu::LOG_LEVEL_DEBUG, false);  // No logger: nothing is written.
  Kelu::LogFatalF("mod", "nobody");
  Kelu::FlushDefaultLog();
  EXPECT_EQ((Entries{"a flush", "a gone"}), journal_.Entries());  // The old log went.
}

TEST_F(DefaultLog, ReplacingOrRemovingReleasesTheOldLog) {
  CSharedHandle<CLog> log = Install(Kelu::LOG_LEVEL_INFO);
  EXPECT_EQ(2, log.GetRefCount());
  Kelu::SetDefaultLog(log);  // The same log: nothing changes.
  EXPECT_EQ(2, log.GetRefCount());
  EXPECT_EQ(log.Get(), Kelu::GetDefaultLog().Get());

  Kelu::SetDefaultLog(CSharedHandle<CLog>());
  EXPECT_EQ(1, log.GetRefCount());
  Kelu::LogInfo(kModule, stringEx("skipped"));
  log.Release();  // The last reference: the log is flushed and destroyed.
  EXPECT_EQ((Entries{"a flush", "a gone"}), journal_.Entries());
}

TEST_F(DefaultLog, DisableSavesTheLevelAndRestoreBringsItBack) {
  CSharedHandle<CLog> log = Install(Kelu::LOG_LEVEL_INFO);
  Kelu::DisableDefaultLog();
  EXPECT_EQ(Kelu::LOG_LEVEL_DISABLED, Kelu::GetDefaultLogLevel());
  Kelu::LogFatal(kModule, stringEx("dropped"));
  Kelu::RestoreDefaultLogLevel();
  EXPECT_EQ(Kelu::LOG_LEVEL_INFO, Kelu::GetDefaultLogLevel());

  Kelu::DisableDefaultLog();
  Kelu::DisableDefaultLog();  // Saves Disabled over Info.
  Kelu::RestoreDefaultLogLevel();
  EXPECT_EQ(Kelu::LOG_LEVEL_DISABLED, Kelu::GetDefaultLogLevel());
  EXPECT_TRUE(journal_.Entries().empty());
}

TEST_F(DefaultLog, RestoreBeforeAnyDisableSetsDebug) {
  // The saved level is process-wide: look at it in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Install(Kelu::LOG_LEVEL_ERROR);
        Kelu::RestoreDefaultLogLevel();
        _exit(Kelu::GetDefaultLogLevel());
      },
      ExitedWithCode(Kelu::LOG_LEVEL_DEBUG), "");
}

TEST_F(DefaultLog, CallsFromManyThreadsNeverReachALogBeingReplaced) {
  std::atomic<bool> stop(false);
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&stop, t] {
      while (!stop) {
        Kelu::LogInfoF("mod", "%d", t);
        Kelu::LogFatal(kModule, stringEx("f"));
        Kelu::GetDefaultLogLevel();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_INFO, 64));
    log->PushLogger(Recorder(journal_, "a"));
    if (i % 3 == 0) log->SetAsync(true, 2);
    Kelu::SetDefaultLog(log);
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  Kelu::SetDefaultLog(CSharedHandle<CLog>());
  const Entries entries = journal_.Entries();
  EXPECT_EQ(200, std::count(entries.begin(), entries.end(), std::string("a gone")));
}

// The statements below end the process; each runs in a child that installs a
// default log on a file the parent reads afterwards.
volatile int* Forbidden() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

void ThrowThroughDeclaredList() KL_THROWS(Kelu::semExp) {
  throw Kelu::threadExp(stringEx("not a semaphore failure"), 7);
}

TEST(DefaultLogDeathTest, FatalHandlersLeaveTheirRecordInTheLogFile) {
  ScratchDir dir;
  const std::string path = dir.File("fatal.log");
  const struct Case {
    void (*fail)();
    const char* message;  // Regular expression of the record's message.
    const char* line;     // The end of the line on standard error.
  } kCases[] = {
      {[] { *Forbidden() = 1; },
       "unrecoverable underlaying error ocurred: invalid memory reference\n"
       "[^]*SIGSEGV[^]*",
       ": unrecoverable underlaying error ocurred: invalid memory reference\n"},
      {[] { std::terminate(); }, "process has been terminated in an unexpected way",
       ": process has been terminated in an unexpected way\n"},
      {[] { ThrowThroughDeclaredList(); },
       "an unexpected exception has occured, process aborted\n@ not a semaphore failure",
       ": an unexpected exception has occured, process aborted @ not a semaphore failure\n"},
      {[] { std::get_new_handler()(); }, "not enough memory, process aborted",
       ": not enough memory, process aborted\n"},
  };
  for (const Case& c : kCases) {
    // The line goes to standard error beside the record.
    EXPECT_EXIT(
        {
          InstallFileLog(path);
          Kelu::LogInfoF("test", "before the failure");
          c.fail();
        },
        ExitedWithCode(255), program_invocation_short_name + std::string(c.line));
    const std::regex expected(RecordHead("Info\\]    ", "test") + "before the failure\n" +
                              RecordHead("Fatal\\]   ", "util\\.errhnd") + c.message + "\n");
    EXPECT_TRUE(std::regex_match(ReadFile(path), expected)) << ReadFile(path);
  }
}

TEST(DefaultLogDeathTest, AFailedDebugCheckLogsItsReportAndEnds) {
  ScratchDir dir;
  const std::string path = dir.File("check.log");
  EXPECT_EXIT(
      {
        InstallFileLog(path, Kelu::LOG_LEVEL_DEBUG);
        Kelu::ReportDebugCheckFailure("a < b", "check.cpp", 42, "a is too big", "Dec 11 2026",
                                      "04:39:41", "today");
      },
      ExitedWithCode(255), "");
  const std::regex expected(RecordHead("Fatal\\]   ", "debugger") +
                            "debug checking failure\n"
                            "  expression    = \"a < b\"\n"
                            "  description   = \"a is too big\"\n"
                            "  file name     = \"check\\.cpp\"\n"
                            "  line number   = \"42\"\n"
                            "  last compiled = \"Dec 11 2026 04:39:41\"\n"
                            "  last modified = \"today\"\n");
  EXPECT_TRUE(std::regex_match(ReadFile(path), expected)) << ReadFile(path);

  EXPECT_EXIT(
      {
        InstallFileLog(path, Kelu::LOG_LEVEL_DISABLED);
        Kelu::ReportDebugCheckFailure("x", "f", -1, "d", "", "", "");
      },
      ExitedWithCode(255), "");
  EXPECT_EQ("", ReadFile(path));
  EXPECT_EXIT(Kelu::ReportDebugCheckFailure("x", "f", -1, "d", "", "", ""), ExitedWithCode(255),
              "");
}

TEST(DefaultLogDeathTest, ANormalExitDrainsAndClosesTheDefaultLog) {
  ScratchDir dir;
  const std::string path = dir.File("exit.log");
  EXPECT_EXIT(
      {
        InstallFileLog(path);
        Kelu::GetDefaultLog()->SetAsync(true, 2);
        for (int i = 0; i < 50; ++i) Kelu::LogInfoF("test", "record %d", i);
        exit(7);
      },
      ExitedWithCode(7), "");
  const std::string content = ReadFile(path);
  EXPECT_EQ(50, std::count(content.begin(), content.end(), '\n'));
  EXPECT_NE(std::string::npos, content.find("(test) record 49\n"));
}

// Records logged while the process exits, after the thread's own objects are
// gone (an exit handler, a static object's destructor), still reach the file.
void LogWhileExiting() { Kelu::LogInfoF("test", "from an exit handler"); }

TEST(DefaultLogDeathTest, RecordsLoggedDuringExitAreWritten) {
  ScratchDir dir;
  const std::string path = dir.File("late.log");
  EXPECT_EXIT(
      {
        InstallFileLog(path);
        Kelu::LogInfoF("test", "before the exit");
        atexit(LogWhileExiting);
        exit(0);
      },
      ExitedWithCode(0), "");
  const std::regex expected(RecordHead("Info\\]    ", "test") + "before the exit\n" +
                            RecordHead("Info\\]    ", "test") + "from an exit handler\n");
  EXPECT_TRUE(std::regex_match(ReadFile(path), expected)) << ReadFile(path);
}

// A primary logger whose first write fails, as one that must not throw may.
class FailsOnceLogger : public Kelu::ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx&) override {
    if (!failed_) {
      failed_ = true;
      throw Kelu::logExp(stringEx("FailsOnceLogger - first write"), 1);
    }
    return true;
  }

 private:
  bool failed_ = false;
};

// The terminate handler then runs on the logging thread; its record cannot
// wait for that thread, so it is written there and the process ends.
TEST(DefaultLogDeathTest, AFailingPrimaryLoggerOnTheLoggingThreadEndsTheProcess) {
  ScratchDir dir;
  const std::string path = dir.File("primary.log");
  EXPECT_EXIT(
      {
        alarm(static_cast<unsigned>(kelu_test::HangBound(10)));  // A hang ends with SIGALRM.
        InstallFileLog(path);
        const CSharedHandle<CLog> log = Kelu::GetDefaultLog();
        log->SetPrimaryLogger(CSharedHandle<Kelu::ILogger>(new FailsOnceLogger));
        log->SetAsync(true, 4);
        Kelu::LogInfoF("test", "lost with the primary logger");
        for (;;) pause();
      },
      ExitedWithCode(255), "");
  const std::regex expected(RecordHead("Fatal\\]   ", "util\\.errhnd") +
                            "process has been terminated in an unexpected way\n");
  EXPECT_TRUE(std::regex_match(ReadFile(path), expected)) << ReadFile(path);
}

// A logger whose writes go to a pipe nobody reads: once the pipe is full, a
// write blocks for good, with the log's locks held.
class PipeLogger : public Kelu::ILogger {
 public:
  explicit PipeLogger(int fd) : fd_(fd) {}
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    writing.store(true);  // under the log's locks
    return write(fd_, message.c_str(), message.size()) >= 0;
  }

  static std::atomic<bool> writing;

 private:
  int fd_;
};

std::atomic<bool> PipeLogger::writing(false);

// A pipe whose buffer is full; the write end blocks again afterwards.
int FullPipe() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (write(fds[1], block.data(), block.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  return fds[1];
}

// A fatal signal on one thread while another is stuck inside the default log
// (its logger blocked on a full pipe, the log's locks held) must still end
// the process, promptly and with status 255; the record then goes to
// standard error. (A record that blocks on the crashing thread itself ends
// the same way.)
TEST(DefaultLogDeathTest, AFatalSignalBesideABlockedLoggerStillEndsTheProcess) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        const int fd = FullPipe();
        CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
        log->PushLogger(CSharedHandle<ILogger>(new PipeLogger(fd)));
        Kelu::SetDefaultLog(log);
        std::thread([] { Kelu::LogInfoF("test", "blocks in the logger"); }).detach();
        while (!PipeLogger::writing.load()) usleep(1000);
        *Forbidden() = 1;
      },
      ExitedWithCode(255), "unrecoverable underlaying error ocurred: invalid memory reference\n");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The watchdog ends it after two seconds; the rest is room for a loaded
  // machine, far short of a wait for the blocked logger (for good).
  EXPECT_LT(seconds, 30 * kelu_test::kSlowdown);
}

}  // namespace
