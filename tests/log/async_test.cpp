#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_test_util.h"

namespace {

using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::ILogger;
using Kelu::stringEx;
using kelu_test::Journal;
using kelu_test::Recorder;
using Entries = std::vector<std::string>;

const stringEx kModule("mod");

// A logger whose writes wait at a gate until the test opens it; it tells
// when a write has entered, and on which thread.
class GateLogger : public ILogger {
 public:
  explicit GateLogger(Journal& journal) : journal_(journal) {}

  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    std::unique_lock<std::mutex> guard(mutex_);
    ++entered_;
    writer_ = pthread_self();
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    journal_.Add("g " + kelu_test::Str(message));
    return true;
  }
  void Flush() override { journal_.Add("g flush"); }

  void WaitEntered(int count) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this, count] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  pthread_t Writer() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writer_;
  }

 private:
  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  pthread_t writer_{};
};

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

}  // namespace
