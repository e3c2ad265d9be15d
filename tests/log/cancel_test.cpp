// Workers whose objects log in their destructors, stopped by pthread_cancel
// and by TThread::Kill while such a destructor logs: the log call returns,
// the destructor ends, and the worker ends at its own next cancellation
// point; the process goes on, every record is whole and the log works after.
// For the default log and a log of its own, each with a file logger, a slow
// callback logger and a file logger on a pipe, synchronous and asynchronous.
// Each case runs in a forked child, so a process ended by a cancellation
// fails the case, not the suite.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/log_test_util.h"
#include "log/logger.h"
#include "string/sharedhandle.h"
#include "thread/thread.h"

namespace {

using Kelu::CLog;
using Kelu::CPipe;
using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::ILogger;
using Kelu::stringEx;

const int kRounds = 8;

// A callback logger that keeps the messages it is given, sleeps a little in
// each write (a cancellation point of the C library) and, when armed, holds
// its next write until released.
class CSlowLogger : public ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    usleep(100);
    std::unique_lock<std::mutex> guard(mutex_);
    messages_.emplace_back(message.c_str(), message.size());
    if (armed_) {
      armed_ = false;
      entered_ = true;
      changed_.wait(guard, [this] { return released_; });
    }
    return true;
  }

  void Arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = true;
    entered_ = false;
    released_ = false;
  }
  bool Entered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entered_;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
  std::vector<std::string> messages_;
};

enum class Sink { kDefaultLogFile, kFile, kCallback, kPipe };
enum class Stopper { kPthreadCancel, kKill };

// What the worker and the test share in one case's child.
struct Shared {
  Sink sink;
  CSharedHandle<CLog> log;
  CSlowLogger* slow = nullptr;  // owned by the log
  std::atomic<int> inLog{0};    // a destructor is inside its log call
  std::atomic<int> logged{0};   // destructor log calls that returned
  std::atomic<pid_t> tid{0};
};

// An object that logs as it goes.
class CLogsAtItsEnd {
 public:
  explicit CLogsAtItsEnd(Shared& s) : s_(s) {}
  ~CLogsAtItsEnd() {
    s_.inLog = 1;
    const int n = s_.logged.load();
    if (s_.sink == Sink::kDefaultLogFile) {
      Kelu::LogInfoF("worker", "object %d gone", n);
    } else {
      s_.log->InfoF("worker", "object %d gone", n);
    }
    s_.logged = n + 1;
    s_.inLog = 0;
  }

 private:
  Shared& s_;
};

// The worker's body: objects made and let go, and a cancellation point of
// its own after each.
void Work(Shared& s) {
  s.tid = kelu_test::ThreadId();
  for (;;) {
    { CLogsAtItsEnd object(s); }
    pthread_testcancel();
  }
}

void* WorkOnThread(void* arg) {
  Work(*static_cast<Shared*>(arg));
  return nullptr;
}

class CWorker : public Kelu::TThread {
 public:
  explicit CWorker(Shared& s) : s_(s) {}

 protected:
  int32_t Run() override {
    Work(s_);
    return 0;
  }

 private:
  Shared& s_;
};

// Whether the worker sleeps inside a destructor's log call: in the slow
// logger (a synchronous log) or waiting for room in the queue of a logging
// thread that the slow logger holds.
bool HeldInsideTheLog(Shared& s) {
  return s.slow->Entered() && s.inLog.load() == 1 && s.tid.load() != 0 &&
         kelu_test::ThreadState(s.tid) == 'S';
}

// One round: a worker started, stopped while a destructor logs, ended.
// "" when it ended after the log call returned, else what went wrong.
std::string StopWhileLogging(Shared& s, Stopper how) {
  s.tid = 0;
  s.slow->Arm();
  const int before = s.logged.load();
  if (how == Stopper::kPthreadCancel) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WorkOnThread, &s) != 0) return "no thread";
    if (!kelu_test::PollFor(20, [&] { return HeldInsideTheLog(s); })) {
      return "the worker never waited inside the log";
    }
    pthread_cancel(thread);
    s.slow->Release();
    void* result = nullptr;
    if (!kelu_test::PollFor(20, [&] { return pthread_tryjoin_np(thread, &result) == 0; })) {
      return "the cancelled worker never ended";
    }
    if (result != PTHREAD_CANCELED) return "the worker was not cancelled";
  } else {
    CWorker* worker = new CWorker(s);
    worker->Start();
    if (!kelu_test::PollFor(20, [&] { return HeldInsideTheLog(s); })) {
      return "the worker never waited inside the log";
    }
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      worker->Kill(3);
      killed = true;
    });
    // Kill waits for the worker, which waits inside the log.
    s.slow->Release();
    if (!kelu_test::PollFor(20, [&] { return killed.load(); })) return "Kill never returned";
    killer.join();
    if (worker->GetState() != 5 || worker->GetExitCode() != 3) return "not killed";
    delete worker;
  }
  if (s.inLog.load() != 0) return "a destructor's log call did not return";
  if (s.logged.load() <= before) return "no record was logged";
  return "";
}

// The lines of text, each "[<stamp>][Info]    (worker) object <n> gone"
// (or the one record "after"), in order: "" when so.
std::string WholeRecords(const std::string& text, int objects) {
  static const std::regex line(std::string("\\[") + kelu_test::kStampPattern +
                               "\\]\\[Info\\]    \\(worker\\) (object ([0-9]+) gone|after)");
  int n = 0;
  bool after = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return "a record without its line feed";
    std::smatch m;
    const std::string one = text.substr(at, end - at);
    if (!std::regex_match(one, m, line)) return "a torn record: " + one.substr(0, 120);
    if (m[2].matched) {
      if (after || std::stoi(m[2]) != n) return "a record out of order: " + one;
      ++n;
    } else {
      after = true;
    }
    at = end + 1;
  }
  if (n != objects) return "records: " + std::to_string(n) + ", logged " + std::to_string(objects);
  return after ? "" : "the record logged after the rounds is missing";
}

// In the case's child: 0 when every round ended as it should and every
// record is whole, else 1 with the failure printed.
int LogInDestructors(Sink sink, bool async, Stopper how, const std::string& dir) {
  Shared s;
  s.sink = sink;
  s.slow = new CSlowLogger;
  s.log = CSharedHandle<CLog>(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
  s.log->PushLogger(CSharedHandle<ILogger>(s.slow));
  const std::string path = dir + "/log";
  CPipe in, out;
  std::string piped;
  std::thread reader;
  if (sink == Sink::kPipe) {
    CPipe::CreatePair(in, out, 0, false);
    s.log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(out)));
    out.Close();  // the logger's copy keeps the end open
    reader = std::thread([&] {
      char block[4096];
      for (uint64_t n; (n = in.Read(block, sizeof block, false)) > 0;) piped.append(block, n);
    });
  } else if (sink != Sink::kCallback) {
    CSysFile file;
    file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
              Kelu::FILE_SHARE_SHARED, 0666, 0);
    s.log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(file)));
  }
  if (async && !s.log->SetAsync(true, 1)) return 2;
  if (sink == Sink::kDefaultLogFile) Kelu::SetDefaultLog(s.log);
  std::string failure;
  for (int round = 0; round < kRounds && failure.empty(); ++round) {
    failure = StopWhileLogging(s, how);
  }
  if (failure.empty()) {
    // The log, its lock and its thread work.
    if (sink == Sink::kDefaultLogFile) {
      Kelu::LogInfo(stringEx("worker"), stringEx("after"));
      Kelu::FlushDefaultLog();
      Kelu::SetDefaultLog(CSharedHandle<CLog>());
    } else {
      s.log->Info(stringEx("worker"), stringEx("after"));
      s.log->Flush();
    }
    std::vector<std::string> messages = s.slow->Messages();
    if (messages.size() != static_cast<size_t>(s.logged.load()) + 1 || messages.back() != "after") {
      failure = "the callback logger got " + std::to_string(messages.size()) + " records";
    }
  }
  s.log = CSharedHandle<CLog>();  // the loggers closed: the pipe's reader sees the end
  if (reader.joinable()) reader.join();
  if (failure.empty() && sink != Sink::kCallback) {
    std::string text = piped;
    if (sink != Sink::kPipe) text = kelu_test::ReadFile(path);
    failure = WholeRecords(text, s.logged.load());
  }
  if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
  return failure.empty() ? 0 : 1;
}

TEST(CancelledLogging, AWorkerStoppedWhileItsDestructorsLogEndsAloneAndTheProcessGoesOn) {
  struct SinkCase {
    const char* name;
    Sink sink;
  };
  const SinkCase sinks[] = {
      {"the default log with a file logger", Sink::kDefaultLogFile},
      {"a file logger", Sink::kFile},
      {"a slow callback logger", Sink::kCallback},
      {"a file logger on a pipe", Sink::kPipe},
  };
  kelu_test::ScratchDir dir;
  for (const SinkCase& c : sinks) {
    for (const bool async : {false, true}) {
      for (const Stopper how : {Stopper::kPthreadCancel, Stopper::kKill}) {
        EXPECT_EQ(0, kelu_test::RunInForkedChild(
                         [&] { return LogInDestructors(c.sink, async, how, dir.path()); }, 60))
            << c.name << (async ? ", asynchronous" : ", synchronous")
            << (how == Stopper::kKill ? ", by Kill" : ", by pthread_cancel");
      }
    }
  }
}

}  // namespace
