/*
 * Checks CTime and CTimeSpan as 64-bit microsecond counts: limits, floored field extraction,
 * timeval, timespec and file-time conversion, part-wise span construction, and wrapping
 * arithmetic. Further cases cover the clock read, the cached local zone and how it follows TZ,
 * SetSysTime's failure report, and the CTimeInit counter. System calls are swapped through
 * ScopedTimeCalls, which restores the table when the scope ends. TZ changes go through ScopedTz,
 * which refreshes the zone on entry and exit.
 */
#include "time/time.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cstdlib>

#include "string/klexp.h"
#include "time/posix_time.h"
#include "time_test_util.h"

namespace {

using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::timeExp;
using kelu_time_test::ScopedTimeCalls;
using kelu_time_test::ScopedTz;
using kelu_time_test::Str;

TEST(TimeValue, ConstantsHoldTheirCounts) {
  EXPECT_EQ(CTimeSpan::MAX.GetValue(), INT64_MAX);
  EXPECT_EQ(CTimeSpan::ZERO.GetValue(), 0);
  EXPECT_EQ(CTimeSpan::MIN.GetValue(), INT64_MIN);
  // CTime::MIN sits one above INT64_MIN, which CTime::INVALID holds.
  EXPECT_EQ(CTime::INVALID.GetValue(), INT64_MIN);
  EXPECT_EQ(CTime::MAX.GetValue(), INT64_MAX);
  EXPECT_EQ(CTime::MIN.GetValue(), INT64_MIN + 1);
  EXPECT_EQ(CTime::EPOCH.GetValue(), 0);
  EXPECT_EQ(CTime::GetMaxYear(), 293640);
  EXPECT_EQ(CTime::GetMinYear(), -289700);
}

TEST(TimeValue, PartsTakeRemaindersTowardsMinusInfinity) {
  struct Case {
    int64_t value;
    int16_t zone;
    uint32_t microsecond;
    uint16_t second, minute, hour;
  };
  // All parts are floored: -1000000 reads second 59 of the previous minute, not 0. Microsecond and
  // second take no zone, because zones are whole minutes.
  const Case kCases[] = {
      {0, 0, 0, 0, 0, 0},
      {-1, 0, 999999, 59, 59, 23},
      {-1, 60, 999999, 59, 59, 0},  // wall clock 3599999999
      {-1000000, 0, 0, 59, 59, 23},
      {1999999, 0, 999999, 1, 0, 0},
      {3723000004LL, 0, 4, 3, 2, 1},      // 01:02:03.000004
      {3723000004LL, -90, 4, 3, 32, 23},  // 23:32:03 the day before
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const CTime t(c.value);
    EXPECT_EQ(t.GetMicrosecond(), c.microsecond);
    EXPECT_EQ(t.GetSecond(), c.second);
    EXPECT_EQ(t.GetMinute(c.zone), c.minute);
    EXPECT_EQ(t.GetHour(c.zone), c.hour);
  }
}

TEST(TimeValue, TimevalAndTimespecConversions) {
  timeval tv;
  // Unlike the calendar parts, timeval truncates towards zero: -1.5 s gives tv_sec -1 and tv_usec
  // -500000, both negative.
  CTime(-1500000).ToTimeval(tv);
  EXPECT_EQ(tv.tv_sec, -1);
  EXPECT_EQ(tv.tv_usec, -500000);
  CTime(1234567890123456LL).ToTimeval(tv);
  EXPECT_EQ(tv.tv_sec, 1234567890);
  EXPECT_EQ(tv.tv_usec, 123456);

  CTime t;
  EXPECT_EQ(t.FromTimeval(tv).GetValue(), 1234567890123456LL);
  tv.tv_sec = -1;
  tv.tv_usec = -500000;
  // FromTimeval accepts that same negative pair back as -1500000.
  EXPECT_EQ(t.FromTimeval(tv).GetValue(), -1500000);

  timespec ts;
  ts.tv_sec = 5;
  ts.tv_nsec = 999999999;  // nanoseconds are truncated
  EXPECT_EQ(t.FromTimespec(ts).GetValue(), 5999999);

  // CTimeSpan truncates the same way. 93784005006 µs is 93784 s plus 5006 µs, or 5006000 ns.
  CTimeSpan(-1500000).ToTimespec(ts);
  EXPECT_EQ(ts.tv_sec, -1);
  EXPECT_EQ(ts.tv_nsec, -500000000);
  CTimeSpan(93784005006LL).ToTimespec(ts);
  EXPECT_EQ(ts.tv_sec, 93784);
  EXPECT_EQ(ts.tv_nsec, 5006000);
}

TEST(TimeValue, FileTimesCountFrom1601InTheZone) {
  // File times count ticks of 100 ns. At zone 60 the wall clock adds 3600 s × 10,000,000 =
  // 36000000000 ticks.
  EXPECT_EQ(CTime::EPOCH.ToFileTime(0), 116444736000000000LL);
  EXPECT_EQ(CTime::EPOCH.ToFileTime(60), 116444736000000000LL + 36000000000LL);
  CTime t;
  // File time 0 maps to the epoch's tick count divided by ten and negated, in microseconds.
  EXPECT_EQ(t.FromFileTime(0, 0).GetValue(), -11644473600000000LL);
  // A wall-clock file time in UTC+01:00 is one hour later than the same count in UTC.
  const int64_t ft = CTime(1234567890123456LL).ToFileTime(60);
  EXPECT_EQ(t.FromFileTime(ft, 60).GetValue(), 1234567890123456LL);
  EXPECT_EQ(t.FromFileTime(ft, 0).GetValue(), 1234567890123456LL + 3600000000LL);
  // Digits below a microsecond are truncated.
  EXPECT_EQ(t.FromFileTime(116444736000000019LL, 0).GetValue(), 1);
}

TEST(TimeValue, SpanFromPartsAddsThemAll) {
  // The parts are days, hours, minutes, seconds, milliseconds and microseconds: 1 day 02:03:04 is
  // 93784 s, plus 5 ms and 6 µs.
  EXPECT_EQ(CTimeSpan(1, 2, 3, 4, 5, 6).GetValue(), 93784005006LL);
  EXPECT_EQ(CTimeSpan(-1, 0, 0, 0, 0, 0).GetValue(), -86400000000LL);
  // The parts are summed, not range-checked: 25 h - 60 min is 24 h, and signs may mix.
  EXPECT_EQ(CTimeSpan(0, 25, -60, 0, 1500, -500).GetValue(), 24 * 3600000000LL + 1500000 - 500);
}

TEST(TimeValue, ArithmeticAndComparisonUseTheCounts) {
  const CTime t(1000);
  EXPECT_EQ((t + CTimeSpan(500)).GetValue(), 1500);
  EXPECT_EQ((CTimeSpan(500) + t).GetValue(), 1500);
  EXPECT_EQ((t - CTimeSpan(1500)).GetValue(), -500);
  EXPECT_EQ((CTime(300) - t).GetValue(), -700);
  EXPECT_TRUE(CTime(-1) < CTime(0));
  EXPECT_TRUE(CTime(5) >= CTime(5));
  EXPECT_TRUE(CTimeSpan(-1) < CTimeSpan::ZERO);
  EXPECT_EQ((-CTimeSpan(7)).GetValue(), -7);
  CTime u = t;
  u += CTimeSpan(1);
  u -= CTimeSpan(2);
  EXPECT_EQ(u.GetValue(), 999);
  // Counts wrap in 64 bits.
  EXPECT_EQ(CTime::MAX + CTimeSpan(1), CTime::INVALID);
  // Negating the smallest span yields the smallest span again.
  EXPECT_EQ(-CTimeSpan::MIN, CTimeSpan::MIN);
}

TEST(Clock, NowReadsTheSystemClock) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  const CTime now = CTime::Now();
  gettimeofday(&after, nullptr);
  // Now must lie between two gettimeofday readings taken around it, in microseconds since the
  // epoch.
  EXPECT_GE(now.GetValue(), before.tv_sec * 1000000LL + before.tv_usec);
  EXPECT_LE(now.GetValue(), after.tv_sec * 1000000LL + after.tv_usec);
}

TEST(Clock, NowIsInvalidWhenTheClockCannotBeRead) {
  ScopedTimeCalls scope;
  // A failing gettimeofday makes Now return INT64_MIN, the INVALID count, rather than throw.
  scope.calls().gettimeofday = [](timeval*, void*) {
    errno = EFAULT;
    return -1;
  };
  EXPECT_EQ(CTime::Now().GetValue(), INT64_MIN);
}

TEST(LocalZone, FollowsTzWhenRefreshed) {
  struct Case {
    const char* tz;
    int16_t zone;
  };
  // POSIX TZ offsets count westward, so XST-5:30 is 330 minutes east, XST5 is -300 and XST-13:45
  // is 825.
  const Case kCases[] = {{"UTC0", 0}, {"XST-5:30", 330}, {"XST5", -300}, {"XST-13:45", 825}};
  for (const Case& c : kCases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(Kelu::GetLocalTimeZone(), c.zone) << c.tz;
    Kelu::TIME_FIELDS f;
    CTime::__BreakDown(CTime::EPOCH, f, CTime::LOCAL_TZ);
    EXPECT_EQ(f.zone, c.zone);
  }
}

// Zones are whole minutes: a local offset with seconds is taken to the nearest
// minute, so the local wall clock is never more than 30 s from localtime's.
TEST(LocalZone, OffsetWithSecondsIsRoundedToTheNearestMinute) {
  struct Case {
    const char* tz;
    int16_t zone;
  };
  // Half a minute rounds away from zero: 0:00:30 gives ±1 and 0:00:29 gives 0, while 5:30:45 gives
  // 331 and 13:44:31 gives 825.
  const Case kCases[] = {
      {"XST-5:30:45", 331}, {"XST5:30:45", -331}, {"XST-0:00:29", 0},  {"XST0:00:29", 0},
      {"XST-0:00:30", 1},   {"XST0:00:30", -1},   {"XST-13:44:31", 825}, {"XST-5:30:15", 330},
  };
  for (const Case& c : kCases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(Kelu::GetLocalTimeZone(), c.zone) << c.tz;
    const time_t now = time(nullptr);
    struct tm wall;
    ASSERT_NE(nullptr, localtime_r(&now, &wall));
    // localtime's own wall clock in seconds; the one built from the rounded zone must stay within
    // 30 s of it.
    const int64_t wallSeconds = int64_t{now} + wall.tm_gmtoff;
    Kelu::TIME_FIELDS f;
    CTime::__BreakDown(CTime(int64_t{now} * 1000000), f, CTime::LOCAL_TZ);
    const int64_t ours = int64_t{now} + f.zone * 60;
    EXPECT_LE(std::abs(ours - wallSeconds), 30) << c.tz;
  }
}

TEST(LocalZone, SetLocalTimeZoneHoldsUntilRefreshed) {
  ScopedTz tz("UTC0");
  // SetLocalTimeZone overrides the zone read from UTC0 for every LOCAL_TZ use until
  // RefreshLocalTimeZone reads TZ again.
  Kelu::SetLocalTimeZone(330);
  EXPECT_EQ(Kelu::GetLocalTimeZone(), 330);
  EXPECT_EQ(CTime::EPOCH.GetHour(CTime::LOCAL_TZ), 5);
  EXPECT_EQ(CTime::EPOCH.GetMinute(CTime::LOCAL_TZ), 30);
  // 330 minutes in file-time ticks is 330 × 60 × 10,000,000 = 198000000000.
  EXPECT_EQ(CTime::EPOCH.ToFileTime(CTime::LOCAL_TZ), 116444736000000000LL + 198000000000LL);
  Kelu::RefreshLocalTimeZone();
  EXPECT_EQ(Kelu::GetLocalTimeZone(), 0);
  EXPECT_EQ(CTime::EPOCH.GetHour(CTime::LOCAL_TZ), 0);
}

TEST(LocalZone, UnreadableLocalTimeCountsAsUtc) {
  ScopedTz tz("XST-2");
  ScopedTimeCalls scope;
  // With localtime_r failing, the refresh falls to zone 0 instead of keeping the +120 that
  // ScopedTz read.
  scope.calls().localtime_r = [](const time_t*, struct tm*) -> struct tm* { return nullptr; };
  Kelu::RefreshLocalTimeZone();
  EXPECT_EQ(Kelu::GetLocalTimeZone(), 0);
}

// Counts localtime_r calls in a fresh process, where the cache is not yet filled.
int g_localtimeCalls = 0;
// Counts each call, then forwards to the real localtime_r.
struct tm* CountingLocalTime(const time_t* t, struct tm* out) {
  ++g_localtimeCalls;
  return localtime_r(t, out);
}

TEST(LocalZoneDeathTest, FirstLocalUseFillsTheCacheOnce) {
  // The threadsafe style starts the child as a fresh process, so the zone cache is empty there and
  // the count begins at 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first LOCAL_TZ use and a later GetLocalTimeZone must both see +180 while localtime_r ran
  // once; the child reports through its exit code.
  EXPECT_EXIT(
      {
        setenv("TZ", "XST-3", 1);
        Kelu::GetTimePosixCalls().localtime_r = CountingLocalTime;
        const bool ok = CTime::EPOCH.GetHour(CTime::LOCAL_TZ) == 3 && g_localtimeCalls == 1 &&
                        Kelu::GetLocalTimeZone() == 180 && g_localtimeCalls == 1;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SysTime, RefusedValueThrowsTimeExp8) {
  // A time before 1970 is out of the system clock's range: the clock is never changed here.
  try {
    Kelu::SetSysTime(CTime::MIN);
    FAIL() << "SetSysTime accepted a time before 1970";
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, 8);
    // rfind at position 0 checks only that the message starts with this line; the rest names the
    // platform's error.
    EXPECT_EQ(Str(e.message).rfind("SetSysTime - system error, failed set system time\n", 0), 0u);
  }
}

TEST(SysTime, FailureMessageNamesTheValueAndTheError) {
  ScopedTimeCalls scope;
  static timeval seen;
  // The fake stores the timeval it received and sets EPERM only for a null timezone argument, so
  // the expected EPERM shows that SetSysTime passes none.
  scope.calls().settimeofday = [](const timeval* tv, const struct timezone* tz) {
    seen = *tv;
    errno = tz == nullptr ? EPERM : EINVAL;
    return -1;
  };
  try {
    Kelu::SetSysTime(CTime(-1500000));
    FAIL() << "no exception";
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, 8);
    EXPECT_EQ(Str(e.message), std::string("SetSysTime - system error, failed set system time\n"
                                          "             may be out of range\n"
                                          "  microseconds since unix epoch = -1500000\n"
                                          "  system error                  = ") +
                                  std::to_string(EPERM) +
                                  "\n  system error description      = " + strerror(EPERM));
  }
  // The value reaches settimeofday as the same truncated pair ToTimeval produces.
  EXPECT_EQ(seen.tv_sec, -1);
  EXPECT_EQ(seen.tv_usec, -500000);
}

TEST(TimeInit, EveryConstructionCounts) {
  // The counter is process-wide, so the test checks the increase rather than an absolute value.
  const int32_t before = *Kelu::CTimeInit::GetInitCounter();
  Kelu::CTimeInit a, b;
  (void)a;
  (void)b;
  EXPECT_EQ(*Kelu::CTimeInit::GetInitCounter(), before + 2);
}

}  // namespace
