/*
 * Tests how records are turned into text: the record time text, the nine-byte level tags,
 * CFileLogger's one-line records over a CSysFile, and CStreamLogger's header-and-body records over
 * an ostream. A known local timestamp is built by shifting a fixed UTC value by the local zone, so
 * the expected text holds in any zone. Write failures are injected by swapping the POSIX write and
 * fsync calls that CSysFile uses, through ScopedSeam, which restores them when it leaves scope.
 * The write doubles share the counters writeCalls and failAfterCalls, so each test sets both
 * before it installs a double.
 */
#include "log/logger.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iomanip>
#include <regex>
#include <sstream>
#include <string>

#include "common/seam.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "log/log_test_util.h"
#include "string/klexp.h"

namespace {

using Kelu::CFileLogger;
using Kelu::CStreamLogger;
using Kelu::CSysFile;
using Kelu::CTime;
using Kelu::stringEx;
using kelu_test::ReadFile;
using kelu_test::ScratchDir;
using kelu_test::ScopedSeam;
using kelu_test::Str;

// 2026-12-11 04:39:41.000123 in the local zone, and its expected time text.
struct LocalStamp {
  CTime time;
  std::string text;
};

// The zone is in minutes, so it is scaled to microseconds and subtracted, which makes the local
// rendering read the fixed wall-clock text. The offset text is a sign followed by the hours and
// minutes of the absolute value: a zone of -330 gives 330, which is 5 hours and 30 minutes, so the
// text is "-0530".
LocalStamp KnownLocalStamp() {
  const int zone = Kelu::GetLocalTimeZone();
  const int64_t utc = 1796963981000123LL;  // 2026-12-11 04:39:41.000123 UTC
  char offset[8];
  snprintf(offset, sizeof offset, "%c%02d%02d", zone < 0 ? '-' : '+', (zone < 0 ? -zone : zone) / 60,
           (zone < 0 ? -zone : zone) % 60);
  return {CTime(utc - int64_t{zone} * Kelu::US_PER_MINUTE),
          std::string("2026-12-11 04:39:41.000123 UTC") + offset};
}

// FILE_CREATE_ALWAYS starts each use with an empty file, and the expected file contents rely on
// that.
CSysFile OpenForLog(const std::string& path) {
  CSysFile file;
  file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
            Kelu::FILE_SHARE_SHARED, 0666, 0);
  return file;
}

TEST(LogTimeText, HasSixMicrosecondDigitsAndASignedZone) {
  const LocalStamp known = KnownLocalStamp();
  stringEx text("x");
  Kelu::AppendLogTimeText(text, known.time);
  EXPECT_EQ("x" + known.text, Str(text));

  stringEx whole;
  // Subtracting the 123 microseconds removes the fraction exactly, so six zero digits must still
  // be printed.
  Kelu::AppendLogTimeText(whole, CTime(known.time.GetValue() - 123));
  EXPECT_NE(std::string::npos, Str(whole).find(":41.000000 UTC"));
}

TEST(LogTimeText, EqualsTheClockFormattingAcrossSeconds) {
  const stringEx format("%Y-%M-%d %H:%T:%S.%us UTC%Z");
  const int64_t known = KnownLocalStamp().time.GetValue();
  // The values cross second boundaries and the epoch, include negative times just before the epoch
  // whose fraction must not print negative, and include a time 400 days later. Each must match
  // CTime::Format with the same layout in the local zone.
  const int64_t kValues[] = {known,        known + 1,   known + 999876, known + 1000000,
                             known - 1,    0,           999999,         1000000,
                             -1,           -1000001,    known + 86400000000LL * 400};
  for (int64_t value : kValues) {
    stringEx expected, text;
    CTime(value).Format(expected, format, CTime::LOCAL_TZ);
    Kelu::AppendLogTimeText(text, CTime(value));
    EXPECT_EQ(Str(expected), Str(text)) << value;
  }
}

TEST(LogTimeText, FollowsAChangeOfTheLocalZoneWithinTheSecond) {
  const int16_t saved = Kelu::GetLocalTimeZone();
  const CTime time = KnownLocalStamp().time;
  const stringEx format("%Y-%M-%d %H:%T:%S.%us UTC%Z");
  for (int16_t zone : {int16_t{60}, int16_t{-300}, int16_t{0}}) {
    Kelu::SetLocalTimeZone(zone);
    stringEx expected, earlier, text;
    time.Format(expected, format, CTime::LOCAL_TZ);
    // Formatting a later time in the same second first means that any text reused within that
    // second would carry the old zone. The checked text must still show the new zone.
    Kelu::AppendLogTimeText(earlier, CTime(time.GetValue() + 1));  // The same second.
    Kelu::AppendLogTimeText(text, time);
    EXPECT_EQ(Str(expected), Str(text)) << zone;
  }
  // Restores the zone so that later tests build their stamps in the process's own zone.
  Kelu::SetLocalTimeZone(saved);
}

TEST(LogLevelTag, NineBytesPerLevelAndUnknownOutsideTheRange) {
  const struct {
    int32_t level;
    const char* tag;
  } kCases[] = {{0, "Debug]   "}, {1, "Info]    "},   {2, "Warning] "},   {3, "Error]   "},
                {4, "Notice]  "}, {5, "Fatal]   "},   {6, "Unknown] "},   {100, "Unknown] "},
                {-1, "Unknown] "}, {INT32_MIN, "Unknown] "}};
  // Each tag is the level name, a closing bracket and spaces padding it to nine bytes, so the
  // module column lines up. Any level outside 0 to 5 is Unknown.
  for (const auto& c : kCases) {
    EXPECT_STREQ(c.tag, Kelu::LogLevelTag(c.level)) << c.level;
    EXPECT_EQ(9u, strlen(Kelu::LogLevelTag(c.level)));
  }
}

TEST(FileLogger, WritesTheExactRecordLines) {
  ScratchDir dir;
  const std::string path = dir.File("exact.log");
  const LocalStamp known = KnownLocalStamp();
  {
    CFileLogger<CSysFile> logger(OpenForLog(path));  // The logger keeps the file open.
    EXPECT_TRUE(logger.Write(known.time, 1, stringEx("util.process"), stringEx("process started")));
    // An empty module still prints its parentheses, and an empty message still ends the line. A
    // newline inside a message is written as it is, so one record may span lines.
    EXPECT_TRUE(logger.Write(known.time, -1, stringEx(""), stringEx("")));
    EXPECT_TRUE(logger.Write(known.time, 5, stringEx("m"), stringEx("a\nb")));
  }
  EXPECT_EQ("[" + known.text + "][Info]    (util.process) process started\n" +
                "[" + known.text + "][Unknown] () \n" +
                "[" + known.text + "][Fatal]   (m) a\nb\n",
            ReadFile(path));
}

TEST(FileLogger, RecordsOfTheClockMatchTheLineLayout) {
  ScratchDir dir;
  const std::string path = dir.File("now.log");
  {
    CFileLogger<CSysFile> logger(OpenForLog(path));
    logger.Write(CTime::Now(), 2, stringEx("util.dir.backup"), stringEx("100% done"));
    logger.Flush();
  }
  // The real clock's stamp is matched by pattern. The percent sign shows the message is copied
  // literally and is not used as a format.
  const std::regex line(std::string("\\[") + kelu_test::kStampPattern +
                        "\\]\\[Warning\\] \\(util\\.dir\\.backup\\) 100% done\n");
  EXPECT_TRUE(std::regex_match(ReadFile(path), line)) << ReadFile(path);
}

TEST(FileLogger, SharesTheDescriptorWithTheCallersFile) {
  ScratchDir dir;
  const std::string path = dir.File("shared.log");
  CSysFile file = OpenForLog(path);
  {
    // Built from a copy of the caller's CSysFile, the logger uses the same descriptor.
    CFileLogger<CSysFile> logger(file);
    EXPECT_EQ(file.GetDescriptor(), logger.GetFile().GetDescriptor());
    logger.Write(CTime::Now(), 1, stringEx("a"), stringEx("one"));
  }
  // The logger is gone; the caller's copy still owns the open descriptor.
  EXPECT_EQ(1u, file.Write("z", 1));
  file.Close();
  const std::string content = ReadFile(path);
  EXPECT_EQ('z', content.back());
  EXPECT_NE(std::string::npos, content.find("(a) one\n"));
}

// Write doubles: a short writer, and one that fails after a number of calls.
int writeCalls = 0;
int failAfterCalls = 0;
// Each double counts its calls and passes only a few bytes to the real write, so one record needs
// several calls.
ssize_t ShortWrite(int fd, const void* buffer, size_t length) {
  ++writeCalls;
  return write(fd, buffer, length < 5 ? length : 5);
}
ssize_t InterruptedThenShortWrite(int fd, const void* buffer, size_t length) {
  // Odd calls fail with EINTR before any byte is written, and even calls write up to 7 bytes. The
  // logger must retry after both interruptions and short counts.
  if (++writeCalls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return write(fd, buffer, length < 7 ? length : 7);
}
ssize_t FailingShortWrite(int fd, const void* buffer, size_t length) {
  // The first failAfterCalls calls write up to 10 bytes each, and every later call fails with
  // ENOSPC.
  if (writeCalls++ >= failAfterCalls) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buffer, length < 10 ? length : 10);
}
// Short writes for failAfterCalls calls, one ENOSPC, then whole writes.
ssize_t FailingOnceWrite(int fd, const void* buffer, size_t length) {
  const int call = writeCalls++;
  if (call < failAfterCalls) return write(fd, buffer, length < 10 ? length : 10);
  if (call == failAfterCalls) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buffer, length);
}
int FailingFsync(int) {
  errno = EIO;
  return -1;
}

TEST(FileLogger, CompletesShortWrites) {
  ScratchDir dir;
  const std::string path = dir.File("short.log");
  const LocalStamp known = KnownLocalStamp();
  const std::string expected = "[" + known.text + "][Error]   (mod) message text\n";
  for (auto double_ : {ShortWrite, InterruptedThenShortWrite}) {
    CFileLogger<CSysFile> logger(OpenForLog(path));
    writeCalls = 0;
    {
      ScopedSeam<ssize_t (*)(int, const void*, size_t)> seam(Kelu::GetFilePosixCalls().write,
                                                             double_);
      EXPECT_TRUE(logger.Write(known.time, 3, stringEx("mod"), stringEx("message text")));
    }
    // More than two calls shows the record did not go out in a single write.
    EXPECT_GT(writeCalls, 2);
    EXPECT_EQ(expected, ReadFile(path));
  }
}

TEST(FileLogger, FailureBeforeAnyByteThrowsAndAfterwardsIsDiscarded) {
  ScratchDir dir;
  const std::string path = dir.File("fail.log");
  const LocalStamp known = KnownLocalStamp();
  CFileLogger<CSysFile> logger(OpenForLog(path));
  writeCalls = 0;
  // With failAfterCalls at 0 the first call fails before any byte is written, and the error comes
  // out as sysfileExp code 9.
  failAfterCalls = 0;
  {
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> seam(Kelu::GetFilePosixCalls().write,
                                                           FailingShortWrite);
    try {
      logger.Write(known.time, 1, stringEx("mod"), stringEx("lost"));
      ADD_FAILURE() << "no exception";
    } catch (const Kelu::sysfileExp& e) {
      EXPECT_EQ(9, e.code);
    }
    EXPECT_EQ("", ReadFile(path));

    // Three calls of 10 bytes, then the device is full: 30 bytes stay.
    writeCalls = 0;
    failAfterCalls = 3;
    // Once some bytes are on the device, the failure is swallowed and Write still returns true,
    // leaving a 30-byte fragment.
    EXPECT_TRUE(logger.Write(known.time, 1, stringEx("mod"), stringEx("cut short")));
  }
  EXPECT_EQ(("[" + known.text + "][Info]    (mod) cut short\n").substr(0, 30), ReadFile(path));
}

// A record cut by a full device leaves a fragment; the next record must
// still start a line of its own, whether the device takes bytes again at once
// or only later.
TEST(FileLogger, ARecordCutShortDoesNotGlueTheNextRecordToItsFragment) {
  ScratchDir dir;
  const LocalStamp known = KnownLocalStamp();
  const std::string cut = "[" + known.text + "][Info]    (mod) cut short\n";
  const std::string next = "[" + known.text + "][Error]   (mod) next\n";
  struct Case {
    ssize_t (*write)(int, const void*, size_t);
  } const kCases[] = {{FailingShortWrite}, {FailingOnceWrite}};
  for (const Case& c : kCases) {
    const std::string path = dir.File("cut.log");
    CFileLogger<CSysFile> logger(OpenForLog(path));
    {
      ScopedSeam<ssize_t (*)(int, const void*, size_t)> seam(Kelu::GetFilePosixCalls().write,
                                                             c.write);
      writeCalls = 0;
      // In both cases the first record stops after 30 bytes. The second record is written by the
      // real write after the seam is gone.
      failAfterCalls = 3;
      EXPECT_TRUE(logger.Write(known.time, 1, stringEx("mod"), stringEx("cut short")));
    }
    EXPECT_TRUE(logger.Write(known.time, 3, stringEx("mod"), stringEx("next")));
    // The logger ends the fragment with a newline before the next record, so the file holds the 30
    // bytes, a newline and then the whole next line.
    EXPECT_EQ(cut.substr(0, 30) + "\n" + next, ReadFile(path));
  }
}

TEST(FileLogger, ClosedFileThrowsAndFlushFailureIsDiscarded) {
  // A default CSysFile has no open descriptor, so Write throws.
  CFileLogger<CSysFile> closed{CSysFile()};
  EXPECT_THROW(closed.Write(CTime::Now(), 1, stringEx("m"), stringEx("x")), Kelu::sysfileExp);
  closed.Flush();  // fsync(-1) fails: discarded.

  ScratchDir dir;
  CFileLogger<CSysFile> logger(OpenForLog(dir.File("sync.log")));
  // A failed fsync with EIO must not escape Flush either.
  ScopedSeam<int (*)(int)> seam(Kelu::GetFilePosixCalls().fsync, FailingFsync);
  logger.Flush();
}

TEST(StreamLogger, WritesAHeaderLineTheMessageAndAnEmptyLine) {
  const LocalStamp known = KnownLocalStamp();
  std::ostringstream out;
  CStreamLogger logger(out);
  // A stream record puts the stamp, tag and module on a header line, then the message, then a
  // blank line. An empty message gives a header followed by two empty lines.
  EXPECT_TRUE(logger.Write(known.time, 4, stringEx("util.sysfile"), stringEx("two\nlines")));
  EXPECT_TRUE(logger.Write(known.time, 7, stringEx(""), stringEx("")));
  EXPECT_EQ("[" + known.text + "][Notice]  (util.sysfile)\ntwo\nlines\n\n" + "[" + known.text +
                "][Unknown] ()\n\n\n",
            out.str());
}

// As inserting the time text alone would: the width pads it on the side the
// adjustment asks for, and is used up by it.
TEST(StreamLogger, TheFieldWidthPadsTheTimeTextAlone) {
  const LocalStamp known = KnownLocalStamp();
  const std::string pad(40 - known.text.size(), '*');
  for (const bool left : {true, false}) {
    std::ostringstream out;
    out << std::setw(40) << std::setfill('*') << (left ? std::left : std::right);
    CStreamLogger logger(out);
    logger.Write(known.time, 1, stringEx("m"), stringEx("x"));
    logger.Write(known.time, 1, stringEx("m"), stringEx("y"));
    // Inserting the first stamp resets the width to 0, so the second record's stamp is unpadded.
    // Brackets, tags and messages are never padded.
    const std::string stamp = left ? known.text + pad : pad + known.text;
    EXPECT_EQ("[" + stamp + "][Info]    (m)\nx\n\n[" + known.text + "][Info]    (m)\ny\n\n",
              out.str());
  }
}

TEST(StreamLogger, StreamFailuresFollowTheStreamsMaskAndFlushDiscardsThem) {
  std::ostringstream out;
  // With badbit set and no exception mask, Write still returns true and the stream simply stays
  // failed.
  out.setstate(std::ios::badbit);
  CStreamLogger quiet(out);
  EXPECT_TRUE(quiet.Write(CTime::Now(), 1, stringEx("m"), stringEx("x")));

  std::ostringstream strict;
  strict.setstate(std::ios::badbit);
  CStreamLogger logger(strict);
  // Setting the mask on a stream that is already bad throws at once. The catch absorbs that throw,
  // and the mask stays set for the logger's next write.
  try {
    strict.exceptions(std::ios::badbit);
  } catch (const std::ios::failure&) {
  }
  EXPECT_THROW(logger.Write(CTime::Now(), 1, stringEx("m"), stringEx("x")), std::ios::failure);
  // Flush swallows the same stream failure.
  logger.Flush();
}

}  // namespace
