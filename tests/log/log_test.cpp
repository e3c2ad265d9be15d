/*
 * Tests CLog, which drops records below its level, formats printf-style messages into a
 * length-limited buffer, and passes each record first to an optional primary logger and then to an
 * ordered list of loggers. Each test attaches RecordingLoggers to one shared Journal, so the order
 * of writes, flushes and destructions across several loggers can be compared as a list of strings.
 * The tests cover level filtering, list order and duplicates, a primary logger that holds a record
 * back, message truncation, which records flush, list management and its exceptions, destruction,
 * and a logger that writes to its own log.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "log/log_test_util.h"
#include "string/klexp.h"

namespace {

using Kelu::CLog;
using Kelu::CSharedHandle;
using Kelu::ILogger;
using Kelu::stringEx;
using kelu_test::Journal;
using kelu_test::Recorder;
using Entries = std::vector<std::string>;

const stringEx kModule("mod");

// Writes one record of every level through the string and the printf forms.
void WriteEveryLevel(CLog& log) {
  // The six calls use levels 0 through 5 in order, and the journals show that number after "W".
  // The printf forms show that format arguments are expanded before a logger sees the message.
  log.Debug(kModule, stringEx("d"));
  log.InfoF("mod", "%s", "i");
  log.Warning(kModule, stringEx("w"));
  log.ErrorF("mod", "%c", 'e');
  log.Notice(kModule, stringEx("n"));
  log.FatalF("mod", "f%d", 5);
}

TEST(Log, LevelDropsTheRecordsBelowIt) {
  Journal journal;
  // At the info level only the debug record is dropped. Five writes reach the logger, and the
  // fatal one at level 5 adds the trailing flush.
  CLog log(Kelu::LOG_LEVEL_INFO, 4096);
  log.PushLogger(Recorder(journal, "a"));
  WriteEveryLevel(log);
  EXPECT_EQ((Entries{"a W 1 mod: i", "a W 2 mod: w", "a W 3 mod: e", "a W 4 mod: n",
                     "a W 5 mod: f5", "a flush"}),
            journal.Entries());

  journal.Clear();
  // Disabled is level 6, so levels 0 to 5 are all dropped while 6 and 7 pass. Level 7 passes
  // without a flush, so flushing is tied to level 5 itself and not to every level above the
  // threshold.
  log.SetLevel(Kelu::LOG_LEVEL_DISABLED);
  WriteEveryLevel(log);
  log.Log(6, kModule, stringEx("six"));
  log.LogF(7, "mod", "seven");
  log.LogF(5, "mod", "five");
  EXPECT_EQ((Entries{"a W 6 mod: six", "a W 7 mod: seven"}), journal.Entries());

  // Any int is taken as a level, negatives included: with -3, a record at -2 is at or above the
  // level and is written.
  log.SetLevel(-3);
  EXPECT_EQ(-3, log.GetLevel());
  journal.Clear();
  log.LogF(-2, "mod", "negative");
  EXPECT_EQ(Entries{"a W -2 mod: negative"}, journal.Entries());
}

TEST(Log, ListLoggersReceiveEachRecordInPushOrder) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 4096);
  // Pushing the same handle twice gives two list entries, and both receive the record, so the list
  // keeps duplicates.
  CSharedHandle<ILogger> a = Recorder(journal, "a");
  log.PushLogger(a);
  log.PushLogger(Recorder(journal, "b"));
  log.PushLogger(a);
  EXPECT_EQ(3, log.GetLoggerCount());
  log.Error(kModule, stringEx("x"));
  EXPECT_EQ((Entries{"a W 3 mod: x", "b W 3 mod: x", "a W 3 mod: x"}), journal.Entries());
}

TEST(Log, PrimaryLoggerGoesFirstAndMayHoldTheRecordBack) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 4096);
  // The third argument makes Write return false. For a primary logger, that result keeps the
  // record from reaching the list loggers.
  CSharedHandle<ILogger> stopper = Recorder(journal, "p", false);
  log.SetPrimaryLogger(stopper);
  EXPECT_TRUE(log.HasPrimaryLogger());
  EXPECT_EQ(stopper.Get(), log.GetPrimaryLogger().Get());

  // A primary logger alone does not make the log write.
  log.Info(kModule, stringEx("nobody"));
  // With an empty list, the record is not even offered to the primary logger, so the list alone
  // decides whether the log writes.
  EXPECT_TRUE(journal.Entries().empty());

  log.PushLogger(Recorder(journal, "a"));
  log.Info(kModule, stringEx("held"));
  log.SetPrimaryLogger(stopper);  // The same logger again: nothing changes.
  log.SetPrimaryLogger(Recorder(journal, "q", true));
  log.Info(kModule, stringEx("passed"));
  stopper.Release();  // Was released by the log when replaced: gone now.
  log.SetPrimaryLogger(CSharedHandle<ILogger>());
  EXPECT_FALSE(log.HasPrimaryLogger());
  log.FatalF("mod", "flushed");
  // "held" reaches only p, because p returns false. Once q, which returns true, replaces p,
  // "passed" goes to q and then to a. Releasing our handle destroys p, and clearing the primary
  // destroys q. The fatal record then reaches only a and flushes it.
  EXPECT_EQ((Entries{"p W 1 mod: held", "q W 1 mod: passed", "a W 1 mod: passed", "p gone",
                     "q gone", "a W 5 mod: flushed", "a flush"}),
            journal.Entries());
}

TEST(Log, AFailingListLoggerDoesNotStopTheOthers) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 4096);
  // This recorder throws from both Write and Flush.
  log.PushLogger(Recorder(journal, "bad", true, true));
  log.PushLogger(Recorder(journal, "good"));
  log.FatalF("mod", "%s", "x");  // Neither write nor flush failures leave the log.
  // The writes go over the whole list in push order, and then the flushes do, each pass continuing
  // past the throwing first logger.
  EXPECT_EQ((Entries{"bad W 5 mod: x", "good W 5 mod: x", "bad flush", "good flush"}),
            journal.Entries());
}

TEST(Log, FormattedMessagesAreCutAtTheMaximumLength) {
  Journal journal;
  struct Case {
    int maxLength;
    size_t produced;
    size_t kept;
  } const kCases[] = {
      {4096, 5000, 4095}, {4096, 10, 10}, {4096, 4095, 4095}, {4096, 4096, 4095},
      {100, 99, 99},      {100, 100, 99}, {1, 5, 0},          {0, 5, 0},
      {-7, 5, 0},         {2000, 1500, 1500},
  };
  // A message keeps at most maxLength - 1 characters. With 100, a 100-character text keeps 99.
  // Limits of 1, 0 or below keep nothing, but the record is still written with an empty message.
  for (const Case& c : kCases) {
    CLog log(Kelu::LOG_LEVEL_DEBUG, c.maxLength);
    EXPECT_EQ(c.maxLength, log.GetMaxMessageLength());
    log.PushLogger(Recorder(journal, "a"));
    journal.Clear();
    const std::string text(c.produced, 'x');
    log.InfoF("mod", "%s", text.c_str());
    log.LogF(1, nullptr, nullptr);  // No module, no format: an empty record.
    EXPECT_EQ((Entries{"a W 1 mod: " + std::string(c.kept, 'x'), "a W 1 : "}), journal.Entries())
        << c.maxLength << " " << c.produced;
  }
}

// A log without a practical limit on its messages (INT_MAX) formats each
// long record into what the record needs, not into the limit.
class CapacityLogger : public Kelu::ILogger {
 public:
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    sizes.push_back(message.size());
    // A view of the log's own small buffer holds no storage.
    capacities.push_back(message.is_view() ? 0 : message.capacity());
    return true;
  }
  std::vector<size_t> sizes;
  std::vector<size_t> capacities;
};

TEST(Log, ALargeMaximumLengthDoesNotMakeLongRecordsReserveIt) {
  CLog log(Kelu::LOG_LEVEL_DEBUG, INT_MAX);
  auto* logger = new CapacityLogger;
  log.PushLogger(CSharedHandle<ILogger>(logger));
  for (size_t length : {10, 1023, 1024, 3000, 100000}) {
    const std::string text(length, 'x');
    log.InfoF("mod", "%s", text.c_str());
    ASSERT_EQ(length, logger->sizes.back());
    // The bound allows for growth slack, but it fails if the log reserved anything near INT_MAX
    // for a record. Short records that stay in the log's own buffer report 0.
    EXPECT_LT(logger->capacities.back(), 2 * length + 2048) << length;
  }
}

TEST(Log, OnlyFatalRecordsFlush) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "a"));
  log.Error(kModule, stringEx("e"));
  // Log by number takes the same path as the named methods: levels 3 and 4 only write, and level 5
  // writes and then flushes.
  log.Log(4, kModule, stringEx("n"));
  log.Log(5, kModule, stringEx("f"));
  log.Write(5, kModule, stringEx("w"));  // Write itself neither tests nor flushes.
  EXPECT_EQ((Entries{"a W 3 mod: e", "a W 4 mod: n", "a W 5 mod: f", "a flush", "a W 5 mod: w"}),
            journal.Entries());
}

TEST(Log, PushPopRemoveAndFindCompareTheLoggerObjects) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  // PopLogger on an empty list throws logExp code 1, and PushLogger with a null handle throws code
  // 5. Neither call adds an entry.
  try {
    log.PopLogger();
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::logExp& e) {
    EXPECT_EQ(1, e.code);
    EXPECT_EQ("CLog::PopLogger - nothing to pop", kelu_test::Str(e.message));
  }
  try {
    log.PushLogger(CSharedHandle<ILogger>());
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::logExp& e) {
    EXPECT_EQ(5, e.code);
    EXPECT_EQ("CLog::PushLogger - invalid logger handle", kelu_test::Str(e.message));
  }
  EXPECT_FALSE(log.HasLoggers());

  CSharedHandle<ILogger> a = Recorder(journal, "a");
  CSharedHandle<ILogger> b = Recorder(journal, "b");
  log.PushLogger(a);
  log.PushLogger(b);
  log.PushLogger(a);
  EXPECT_EQ(3, a.GetRefCount());  // Ours and two entries.
  EXPECT_TRUE(log.FindLogger(CSharedHandle<ILogger>(a)));
  EXPECT_FALSE(log.FindLogger(CSharedHandle<ILogger>()));
  EXPECT_TRUE(log.RemoveLogger(a));  // The first entry only.
  // A logger object that was never pushed is not found, because entries are compared as logger
  // objects.
  EXPECT_FALSE(log.RemoveLogger(Recorder(journal, "c")));
  std::vector<CSharedHandle<ILogger>> list;
  // After the first a is removed, the list is b and then the second a. PopLogger takes from the
  // end and returns that a.
  log.GetLoggers(list);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(b, list[0]);
  EXPECT_EQ(a, list[1]);

  CSharedHandle<ILogger> popped = log.PopLogger();
  EXPECT_EQ(a, popped);
  EXPECT_EQ(1, log.GetLoggerCount());
}

TEST(Log, SetLoggersMayHoldEmptyEntriesThatWritingSkips) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(Recorder(journal, "old"));
  // SetLoggers replaces the whole list, which destroys the old recorder, and unlike PushLogger it
  // accepts a null entry. Writing and flushing skip that entry, and FindLogger and RemoveLogger
  // match it as null.
  log.SetLoggers({CSharedHandle<ILogger>(), Recorder(journal, "a")});
  EXPECT_EQ(2, log.GetLoggerCount());
  EXPECT_TRUE(log.FindLogger(CSharedHandle<ILogger>()));
  log.FatalF("mod", "x");
  EXPECT_TRUE(log.RemoveLogger(CSharedHandle<ILogger>()));
  EXPECT_EQ(1, log.GetLoggerCount());
  EXPECT_EQ((Entries{"old gone", "a W 5 mod: x", "a flush"}), journal.Entries());
}

TEST(Log, DestructionFlushesAndReleasesTheLoggers) {
  Journal journal;
  {
    // Leaving the scope flushes the list loggers and then releases them, with the primary released
    // last and never flushed.
    CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
    log.SetPrimaryLogger(Recorder(journal, "p"));
    log.PushLogger(Recorder(journal, "a"));
  }
  EXPECT_EQ((Entries{"a flush", "a gone", "p gone"}), journal.Entries());
}

// Writes to its own log from inside a write, once.
class ReentrantLogger : public ILogger {
 public:
  ReentrantLogger(Journal& journal, CLog& log) : journal_(journal), log_(log) {}
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx& message) override {
    journal_.Add("r " + kelu_test::Str(message));
    // Only the outer message starts a nested write, so the recursion stops after one level.
    if (message == stringEx("outer")) log_.Info(kModule, stringEx("inner"));
    return true;
  }

 private:
  Journal& journal_;
  CLog& log_;
};

TEST(Log, ALoggerMayWriteToItsOwnLogOnTheSameThread) {
  Journal journal;
  CLog log(Kelu::LOG_LEVEL_DEBUG, 64);
  log.PushLogger(CSharedHandle<ILogger>(new ReentrantLogger(journal, log)));
  log.PushLogger(Recorder(journal, "a"));
  // The nested record reaches every list logger before the outer record goes on to the second
  // logger, so a sees inner before outer, and the same thread does not block on its own log.
  log.Info(kModule, stringEx("outer"));
  EXPECT_EQ((Entries{"r outer", "r inner", "a W 1 mod: inner", "a W 1 mod: outer"}),
            journal.Entries());
}

TEST(LogLevelToStr, NamesEveryLevelAndUnknownOtherwise) {
  const struct {
    int level;
    const char* name;
  } kCases[] = {{0, "debug only"}, {1, "info"},        {2, "warning"},  {3, "error"},
                {4, "important notice"}, {5, "fatal error"}, {6, "disabled"}, {7, "unknown"},
                {-1, "unknown"}};
  // Level 6 is named "disabled", while 7 and negative levels fall back to "unknown".
  for (const auto& c : kCases) EXPECT_EQ(c.name, kelu_test::Str(Kelu::LogLevelToStr(c.level)));
}

}  // namespace
