/*
 * Checks CTime's calendar against fixed cases and two independent references. The references are a
 * local civil-date algorithm, run over every day in a wide span plus random samples, and the C
 * library's gmtime_r. The cases cover breakdown of a microsecond count into TIME_FIELDS, the
 * reverse Set family, leap-year and month-length rules, and month and year arithmetic across the
 * gap between year -1 and year 1. They also cover week and month helpers and conversion to struct
 * tm. Dates are built with Utc and read back through Fields. Zones are minutes east of UTC, so a
 * positive zone moves the wall clock forward.
 */
#include <gtest/gtest.h>

#include <random>

#include "string/klexp.h"
#include "time/time.h"
#include "time_test_util.h"

namespace {

using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::TIME_FIELDS;
using Kelu::timeExp;
using kelu_time_test::ScopedTz;
using kelu_time_test::Str;
using kelu_time_test::Utc;

// Microseconds in a day (86400 s × 1,000,000); day n of the count starts at n * kDay.
constexpr int64_t kDay = 86400000000LL;

// A reference date whose year stays astronomical until the check converts it.
struct Date {
  int64_t year;  // astronomical: year 0 is the calendar's year -1
  int month, day;
};

// An independent civil-date algorithm over astronomical years (eras of 400
// years), the reference the breakdown is checked against.
Date CivilFromDays(int64_t z) {
  // Rebases the day count for the March-based month step below: mp 0 is month 3, so each computed
  // year ends with February and its leap day.
  z += 719468;
  // Floor division by 146097, the days in 400 Gregorian years (400 × 365 + 97 leap days).
  // Subtracting 146096 first makes the truncating division round down for negative counts, so day
  // -1 lands in era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year within the era, 0..399. The corrections remove leap days using the 4-, 100- and 400-year
  // lengths minus one, so a cycle's last day still falls in that cycle's last year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March: five-month groups of 153 days (31+30+31+30+31) let (5*doy+2)/153 pick
  // the month without a table.
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, because the computed year started in
  // March.
  return Date{yoe + era * 400 + (month <= 2), month, day};
}

// Breaks t down in the given zone through the static __BreakDown, which fills f in place.
TIME_FIELDS Fields(const CTime& t, int16_t zone) {
  TIME_FIELDS f;
  CTime::__BreakDown(t, f, zone);
  return f;
}

// Checks every field, including that the zone passed in is echoed in f.zone. weekDay runs from 0
// for Sunday, so the epoch, a Thursday, is 4.
void ExpectFields(const CTime& t, int16_t zone, int32_t year, int32_t month, int day, int weekDay,
                  int dayOfYear, int hour, int minute, int second, int32_t us) {
  const TIME_FIELDS f = Fields(t, zone);
  EXPECT_EQ(f.year, year);
  EXPECT_EQ(f.month, month);
  EXPECT_EQ(f.day, day);
  EXPECT_EQ(f.weekDay, weekDay);
  EXPECT_EQ(f.dayOfYear, dayOfYear);
  EXPECT_EQ(f.hour, hour);
  EXPECT_EQ(f.minute, minute);
  EXPECT_EQ(f.second, second);
  EXPECT_EQ(f.microsecond, us);
  EXPECT_EQ(f.zone, zone);
}

TEST(Calendar, BreakDownOfTheEdges) {
  {
    SCOPED_TRACE("epoch");
    ExpectFields(CTime(0), 0, 1970, 1, 1, 4, 1, 0, 0, 0, 0);
  }
  {
    SCOPED_TRACE("one microsecond before the epoch");
    // A negative count is floored into the previous day rather than truncated towards 00:00, so
    // every field rolls back to 1969-12-31 23:59:59.999999.
    ExpectFields(CTime(-1), 0, 1969, 12, 31, 3, 365, 23, 59, 59, 999999);
  }
  {
    SCOPED_TRACE("0001-01-01");
    // 0001-01-01 is a Monday (weekDay 1); its count is reused in the round-trip and gmtime checks.
    ExpectFields(CTime(-62135596800000000LL), 0, 1, 1, 1, 1, 1, 0, 0, 0, 0);
  }
  {
    SCOPED_TRACE("the last moment of year -1, a leap year");
    // One microsecond earlier the breakdown goes straight to year -1, with no year 0 between;
    // dayOfYear 366 shows -1 is a leap year.
    ExpectFields(CTime(-62135596800000001LL), 0, -1, 12, 31, 0, 366, 23, 59, 59, 999999);
  }
  {
    SCOPED_TRACE("MAX");
    // The extremes of the 64-bit count must break down without overflow in any field.
    ExpectFields(CTime::MAX, 0, 294247, 1, 10, 0, 10, 4, 0, 54, 775807);
  }
  {
    SCOPED_TRACE("MIN");
    ExpectFields(CTime::MIN, 0, -290309, 12, 21, 0, 356, 19, 59, 5, 224193);
  }
  {
    SCOPED_TRACE("zone east moves the wall clock forward");
    // Zone 60 adds an hour, so -1 µs reads 00:59:59.999999 on 1970-01-01 instead of the day
    // before.
    ExpectFields(CTime(-1), 60, 1970, 1, 1, 4, 1, 0, 59, 59, 999999);
  }
}

TEST(Calendar, BreakDownMatchesAnIndependentCivilCalendar) {
  // Compares one day's breakdown with the reference. The 12345 µs offset puts the moment just past
  // midnight, so a wrong floor for negative counts shows up as a wrong day.
  auto check = [](int64_t days) {
    const Date d = CivilFromDays(days);
    const TIME_FIELDS f = Fields(CTime(days * kDay + 12345), 0);
    // Astronomical to calendar years: 0 becomes -1 and -1 becomes -2, while positive years stay.
    const int64_t year = d.year >= 1 ? d.year : d.year - 1;
    // The day count of this year's 1 January, derived from dayOfYear; the reference must see it as
    // 1 January of the same year, which validates dayOfYear.
    const int64_t jan1 = days - (f.dayOfYear - 1);
    // The weekday formula gives 4 (Thursday) for day 0. C++ remainder can be as low as -6, and
    // adding 11 keeps the sum positive: day -1 gives (-1 + 11) % 7 = 3, Wednesday.
    if (f.year != year || f.month != d.month || f.day != d.day ||
        f.weekDay != ((days % 7 + 11) % 7) || CivilFromDays(jan1).month != 1 ||
        CivilFromDays(jan1).day != 1 || CivilFromDays(jan1).year != d.year) {
      ADD_FAILURE() << "day " << days << ": " << f.year << "-" << f.month << "-" << f.day
                    << " expected " << year << "-" << d.month << "-" << d.day;
      return false;
    }
    return true;
  };
  // Every day from 1200 years before year 1 to the year 2800, then samples over
  // the whole range of values.
  for (int64_t days = -1158000; days <= 303000; ++days) {
    // Stops at the first failing day, so a systematic error is reported once instead of for every
    // day after it.
    if (!check(days)) return;
  }
  // A fixed seed makes the sampled days the same on every run.
  std::mt19937_64 rng(42);
  // INT64_MAX / kDay is 106751991. Staying one day inside both ends leaves room for the 12345 µs
  // offset without overflowing days * kDay.
  std::uniform_int_distribution<int64_t> any(INT64_MIN / kDay + 1, INT64_MAX / kDay - 1);
  for (int i = 0; i < 200000; ++i) {
    if (!check(any(rng))) return;
  }
}

TEST(Calendar, LeapYears) {
  struct Case {
    int32_t year;
    bool leap;
  };
  // Negative years have no year 0, so the leap rule applies to year + 1. -1, -5 and -401 stand for
  // astronomical 0, -4 and -400, while -101 (astronomical -100) is common.
  const Case kCases[] = {{2000, true},  {1900, false}, {2024, true}, {2023, false},
                         {2100, false}, {-1, true},    {-5, true},   {-401, true},
                         {-101, false}, {-2, false},   {4, true},    {1, false}};
  for (const Case& c : kCases) EXPECT_EQ(CTime::IsLeapYear(c.year), c.leap) << c.year;
  // Year 0 is expected to act as the current local year, so it must agree with the year Now gives
  // in LOCAL_TZ.
  EXPECT_EQ(CTime::IsLeapYear(0), CTime::IsLeapYear(CTime::Now().GetYear(CTime::LOCAL_TZ)));
}

TEST(Calendar, NumberOfDaysInAMonth) {
  // The month comes first, then the year; -1 is leap like 2024, and 2100 is common as a century
  // not divisible by 400.
  EXPECT_EQ(CTime::GetNumOfDays(2, 2024), 29);
  EXPECT_EQ(CTime::GetNumOfDays(2, 2100), 28);
  EXPECT_EQ(CTime::GetNumOfDays(2, -1), 29);
  EXPECT_EQ(CTime::GetNumOfDays(12, 2023), 31);
  EXPECT_EQ(CTime::GetNumOfDays(4, 2023), 30);
  try {
    // Month 0 is refused with timeExp code 3 instead of being carried into another year.
    CTime::GetNumOfDays(0, 2023);
    FAIL();
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(Str(e.message), "CTime::GetNumOfDays - invalid month value");
  }
}

TEST(Calendar, SetAndBreakDownRoundTrip) {
  struct Case {
    int32_t year, month, day, dayOfYear;
  };
  // -5-03-01 is day 61 because -5 is leap. 294247-01-09 and -290309-12-22 lie one day inside
  // CTime::MAX and MIN.
  const Case kCases[] = {{2000, 2, 29, 60},  {2004, 12, 31, 366}, {2100, 3, 1, 60},
                         {1, 1, 1, 1},       {-1, 12, 31, 366},   {-1, 2, 29, 60},
                         {-5, 3, 1, 61},     {294247, 1, 9, 9},   {-290309, 12, 22, 357},
                         {1969, 12, 31, 365}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.year);
    const CTime t = Utc(c.year, c.month, static_cast<uint16_t>(c.day), 13, 14, 15, 16);
    const TIME_FIELDS f = Fields(t, 0);
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.month, c.month);
    EXPECT_EQ(f.day, c.day);
    EXPECT_EQ(f.dayOfYear, c.dayOfYear);
    EXPECT_EQ(f.hour, 13);
    EXPECT_EQ(f.microsecond, 16);
  }
  // Set and the breakdown agree on the absolute counts pinned in the edge test.
  EXPECT_EQ(Utc(1, 1, 1).GetValue(), -62135596800000000LL);
  EXPECT_EQ(Utc(1970, 1, 1).GetValue(), 0);
}

TEST(Calendar, SetInAZoneSubtractsItsOffset) {
  CTime t;
  // Set takes the zone's wall clock and subtracts its offset. 01:00 at +60 is 00:00 UTC, count 0;
  // 00:00 at -330 is 05:30 UTC, 330 × 60,000,000 µs.
  EXPECT_EQ(t.Set(1970, 1, 1, 1, 0, 0, 0, 60).GetValue(), 0);
  EXPECT_EQ(t.Set(1970, 1, 1, 0, 0, 0, 0, -330).GetValue(), 330 * 60000000LL);
  // A POSIX TZ of XST-2 lies two hours east of UTC, so LOCAL_TZ resolves to 120 and 02:00 local is
  // the epoch.
  ScopedTz tz("XST-2");
  EXPECT_EQ(t.Set(1970, 1, 1, 2, 0, 0, 0, CTime::LOCAL_TZ).GetValue(), 0);
}

TEST(Calendar, SetCarriesFieldsOutOfRange) {
  // Out-of-range fields carry rather than throw. Day 0 of March 2024 is 29 February, hour 24 is
  // the next midnight, and 1,000,000 µs is one second. 31 February 2023 is 31 - 28 = 3 days into
  // March.
  EXPECT_EQ(Utc(2024, 3, 0), Utc(2024, 2, 29));
  EXPECT_EQ(Utc(2023, 12, 31, 24), Utc(2024, 1, 1));
  EXPECT_EQ(Utc(2023, 1, 1, 0, 0, 0, 1000000), Utc(2023, 1, 1, 0, 0, 1));
  EXPECT_EQ(Utc(2023, 2, 31), Utc(2023, 3, 3));
}

TEST(Calendar, InvalidMonthThrowsAndLeavesTheValue) {
  struct Case {
    const char* message;
    std::function<void(CTime&)> op;
  };
  // Month validity is checked before anything is stored, so each case starts at 123456789 and
  // expects that count back after the throw.
  const Case kCases[] = {
      {"CTime::Set - invalid month value", [](CTime& t) { t.Set(2023, 13, 1, 0, 0, 0, 0, 0); }},
      {"CTime::Set - invalid month value", [](CTime& t) { t.Set(2023, 0, 1, 0, 0, 0, 0, 0); }},
      {"CTime::Set - invalid month value", [](CTime& t) { t.SetDate(2023, -1, 1, 0); }},
      {"CTime::SetMonth - invalid month value", [](CTime& t) { t.SetMonth(13, 0); }},
  };
  for (const Case& c : kCases) {
    CTime t(123456789);
    try {
      c.op(t);
      ADD_FAILURE() << c.message;
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_EQ(Str(e.message), c.message);
    }
    EXPECT_EQ(t.GetValue(), 123456789);
  }
}

TEST(Calendar, YearZeroIsPlacedBeforeYearOne) {
  // Year 0, which the calendar lacks, is built only when a caller asks for it:
  // as a common-length year right before year 1.
  CTime jan1;
  // Asking for year 0 yields 1 January exactly 365 days before 0001-01-01.
  jan1.Set(0, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(jan1, Utc(1, 1, 1) - CTimeSpan(365 * kDay));
}

// Year -1 is the year right before year 1: adding months or years steps from
// one to the other without a year 0 between them.
TEST(Calendar, ArithmeticFromOneBcToOneAdSkipsTheMissingYearZero) {
  struct Case {
    CTime from;
    int32_t months;  // or years
    bool years;
    CTime to;
  };
  // Each case steps across the missing year 0. -5-03-01 plus 10 years is year 6, not 5, and
  // 2-03-01 minus 3 years is -2; -1-12-31 plus one month is 1-01-31.
  const Case kCases[] = {
      {Utc(-1, 12, 31, 7), 1, false, Utc(1, 1, 31, 7)},
      {Utc(1, 1, 15), -1, false, Utc(-1, 12, 15)},
      {Utc(1, 1, 31), -11, false, Utc(-1, 2, 29)},  // -1 is leap
      {Utc(-1, 2, 29), 12, false, Utc(1, 2, 28)},
      {Utc(-2, 6, 15), 24, false, Utc(1, 6, 15)},
      {Utc(1, 3, 1), -14, false, Utc(-1, 1, 1)},
      {Utc(3, 1, 10), -36, false, Utc(-1, 1, 10)},
      {Utc(-1, 6, 15, 8), 1, true, Utc(1, 6, 15, 8)},
      {Utc(1, 6, 15), -1, true, Utc(-1, 6, 15)},
      {Utc(-1, 2, 29), 1, true, Utc(1, 2, 28)},
      {Utc(-5, 2, 29), 4, true, Utc(-1, 2, 29)},
      {Utc(-5, 3, 1), 10, true, Utc(6, 3, 1)},
      {Utc(2, 3, 1), -3, true, Utc(-2, 3, 1)},
  };
  for (const Case& c : kCases) {
    CTime t = c.from;
    // AddYears and AddMonths change t in place; the result is then compared with the expected
    // value.
    if (c.years) {
      t.AddYears(c.months, 0);
    } else {
      t.AddMonths(c.months, 0);
    }
    const TIME_FIELDS f = Fields(t, 0);
    // On failure, reports the start year and the fields actually reached.
    EXPECT_EQ(t, c.to) << Fields(c.from, 0).year << (c.years ? " + years " : " + months ")
                       << c.months << " gave " << f.year << "-" << f.month << "-" << f.day;
  }
}

TEST(Calendar, MonthArithmeticAtMonthEnds) {
  struct Case {
    CTime from;
    int32_t months;
    CTime to;
  };
  // A day past the end of the target month is clamped to its last day, and the time of day is
  // kept. 31 January 2024 plus one month is 29 February, and 31 August 2024 plus 18 months is 28
  // February 2026.
  const Case kCases[] = {
      {Utc(2024, 1, 31, 10), 1, Utc(2024, 2, 29, 10)}, {Utc(2023, 1, 31), 1, Utc(2023, 2, 28)},
      {Utc(2024, 1, 15), -1, Utc(2023, 12, 15)},       {Utc(2024, 3, 31), -1, Utc(2024, 2, 29)},
      {Utc(2024, 5, 31), 1, Utc(2024, 6, 30)},         {Utc(2024, 1, 15), -12, Utc(2023, 1, 15)},
      {Utc(2024, 1, 15), -13, Utc(2022, 12, 15)},      {Utc(2024, 1, 15), 12, Utc(2025, 1, 15)},
      {Utc(2024, 12, 15), 1, Utc(2025, 1, 15)},        {Utc(2024, 8, 31), 18, Utc(2026, 2, 28)},
  };
  for (const Case& c : kCases) {
    CTime t = c.from;
    EXPECT_EQ(t.AddMonths(c.months, 0), c.to) << c.from.GetValue() << " + " << c.months;
  }
}

TEST(Calendar, SettersReplaceOneField) {
  CTime t = Utc(2024, 3, 10, 11, 12, 13, 14);
  EXPECT_EQ(t.SetMonth(4, 0), Utc(2024, 4, 10, 11, 12, 13, 14));
  t = Utc(2024, 3, 31, 1);
  // SetMonth clamps the day too: 31 March with month 4 becomes 30 April.
  EXPECT_EQ(t.SetMonth(4, 0), Utc(2024, 4, 30, 1));
  t = Utc(2024, 2, 29, 5);
  // Setting common year 2023 on 29 February clamps to the 28th, while AddYears(4) keeps the 29th
  // because 2028 is leap.
  EXPECT_EQ(t.SetYear(2023, 0), Utc(2023, 2, 28, 5));
  t = Utc(2024, 2, 29, 5);
  EXPECT_EQ(t.AddYears(4, 0), Utc(2028, 2, 29, 5));
  t = Utc(2024, 3, 10, 11, 12, 13, 14);
  // SetDate replaces the date and keeps 11:12:13.000014; each following setter changes one field
  // of the running value.
  EXPECT_EQ(t.SetDate(2001, 7, 4, 0), Utc(2001, 7, 4, 11, 12, 13, 14));
  EXPECT_EQ(t.SetDay(1, 0), Utc(2001, 7, 1, 11, 12, 13, 14));
  EXPECT_EQ(t.SetHour(23, 0), Utc(2001, 7, 1, 23, 12, 13, 14));
  EXPECT_EQ(t.SetMinute(0, 0), Utc(2001, 7, 1, 23, 0, 13, 14));
  // SetSecond and SetMicrosecond take no zone: zones are whole minutes, so these fields read the
  // same in every zone.
  EXPECT_EQ(t.SetSecond(59), Utc(2001, 7, 1, 23, 0, 59, 14));
  EXPECT_EQ(t.SetMicrosecond(999999), Utc(2001, 7, 1, 23, 0, 59, 999999));
  // In a zone the fields are those of its wall clock.
  t = Utc(2024, 1, 1, 23, 30);  // 2024-01-02 01:30 at UTC+02:00
  // 01:30 on 2 January at +120 set to hour 5 gives 05:30 local, which is 03:30 UTC. The date comes
  // from the wall clock, not from UTC's 1 January.
  EXPECT_EQ(t.SetHour(5, 120), Utc(2024, 1, 2, 3, 30));
}

TEST(Calendar, SetDayOfYear) {
  CTime t = Utc(2023, 5, 5, 6, 7);
  // Day 0 of 2023 carries back to 31 December 2022, and the time of day is kept.
  EXPECT_EQ(t.SetDayOfYear(365, 0), Utc(2023, 12, 31, 6, 7));
  EXPECT_EQ(t.SetDayOfYear(0, 0), Utc(2022, 12, 31, 6, 7));
  t = Utc(2024, 5, 5);
  EXPECT_EQ(t.SetDayOfYear(366, 0), Utc(2024, 12, 31));
  t = Utc(2023, 5, 5);
  try {
    // 2023 has 365 days, so 366 is refused with code 4. The message shows the year read at zone
    // -90, and the count stays unchanged.
    t.SetDayOfYear(366, -90);
    FAIL();
  } catch (const timeExp& e) {
    EXPECT_EQ(e.code, 4);
    EXPECT_EQ(Str(e.message),
              "CTime::SetDayOfYear - Invalid day of year\n"
              "  current obj's year          = 2023\n"
              "  current timezone in minutes = -90\n"
              "  the day of year value       = 366");
  }
  EXPECT_EQ(t, Utc(2023, 5, 5));
}

TEST(Calendar, WeekStarts) {
  const CTime thursday = Utc(2026, 12, 10, 21, 42, 29, 5);
  // The week start is the latest midnight on or before t falling on that weekday (0 is Sunday).
  // Thursday (4) gives the same day, and Friday (5) gives 4 December.
  EXPECT_EQ(thursday.GetWeekStart(1, 0), Utc(2026, 12, 7));
  EXPECT_EQ(thursday.GetWeekStart(0, 0), Utc(2026, 12, 6));
  EXPECT_EQ(thursday.GetWeekStart(4, 0), Utc(2026, 12, 10));
  EXPECT_EQ(thursday.GetWeekStart(5, 0), Utc(2026, 12, 4));
  // In UTC+03:00 the Thursday evening is already Friday.
  CTime start;
  // At +180, 21:42 UTC is 00:42 on Friday 11 December, so Friday's week starts at that local
  // midnight.
  EXPECT_EQ(thursday.GetWeekStart(5, 180), start.Set(2026, 12, 11, 0, 0, 0, 0, 180));
  // The expected values choose by calendar days, not hours. Thursday is three days after Monday 7
  // December and four before Monday 14, so it goes back even though the next Monday is fewer hours
  // away; Friday goes forward.
  EXPECT_EQ(thursday.GetNearestWeekStart(1, 0), Utc(2026, 12, 7));
  EXPECT_EQ(Utc(2026, 12, 11, 1).GetNearestWeekStart(1, 0), Utc(2026, 12, 14));
  EXPECT_EQ(Utc(2026, 12, 7).GetNearestWeekStart(1, 0), Utc(2026, 12, 7));
  EXPECT_EQ(Utc(2026, 12, 13, 23).GetNearestWeekStart(1, 0), Utc(2026, 12, 14));
  // Before 1970 and before year 1 the weeks run on.
  EXPECT_EQ(Utc(1969, 12, 31, 5).GetWeekStart(1, 0), Utc(1969, 12, 29));
  // 0001-01-03 is a Wednesday, two days after a Monday, so its Sunday is the last day of year -1.
  EXPECT_EQ(Utc(1, 1, 3).GetWeekStart(0, 0), Utc(-1, 12, 31));
}

TEST(Calendar, WeekdaysOfAMonth) {
  // December 2026 begins on a Tuesday.
  const CTime t = Utc(2026, 12, 10, 9, 30);
  // The arguments are the occurrence, the weekday and the zone; the first Tuesday is 1 December
  // itself.
  EXPECT_EQ(t.GetNthWeekDayOfMonth(1, 2, 0), Utc(2026, 12, 1, 9, 30));  // keeps the time
  EXPECT_EQ(t.GetNthWeekDayOfMonth(3, 2, 0), Utc(2026, 12, 15, 9, 30));
  EXPECT_EQ(t.GetNthWeekDayOfMonth(1, 1, 0), Utc(2026, 12, 7));
  // The first Sunday is 6 December, so the second is the 13th.
  EXPECT_EQ(t.GetNthWeekDayOfMonth(2, 0, 0), Utc(2026, 12, 13));
  EXPECT_EQ(t.GetLastWeekDayOfMonth(4, 0), Utc(2026, 12, 31));
  // The month's last day is a Thursday, so its last Friday is six days earlier, the 25th.
  EXPECT_EQ(t.GetLastWeekDayOfMonth(5, 0), Utc(2026, 12, 25));
  EXPECT_EQ(Utc(2024, 2, 3).GetLastWeekDayOfMonth(4, 0), Utc(2024, 2, 29));
  EXPECT_EQ(Utc(2023, 4, 3).GetLastWeekDayOfMonth(0, 0), Utc(2023, 4, 30));
  // December of year -1 is followed by January of year 1.
  EXPECT_EQ(Utc(-1, 12, 5).GetLastWeekDayOfMonth(0, 0), Utc(-1, 12, 31));
  EXPECT_EQ(t.GetMonthStart(0), Utc(2026, 12, 1));
  // At -60, 00:00 UTC on 1 December is still 30 November locally. The month start is therefore 1
  // November 00:00 local, which is 01:00 UTC.
  EXPECT_EQ(Utc(2026, 12, 1).GetMonthStart(-60), Utc(2026, 11, 1, 1));
}

TEST(Calendar, Queries) {
  const CTime t = Utc(2026, 12, 10, 21, 42, 29, 123456);
  EXPECT_EQ(t.GetYear(0), 2026);
  EXPECT_EQ(t.GetMonth(0), 12);
  EXPECT_EQ(t.GetDay(0), 10);
  EXPECT_EQ(t.GetWeekDay(0), 4);
  // Three hours east, 21:42 on Thursday becomes 00:42 on Friday.
  EXPECT_EQ(t.GetWeekDay(180), 5);
  EXPECT_EQ(t.GetQuarter(0), 4);
  EXPECT_EQ(Utc(2026, 3, 31).GetQuarter(0), 1);
  EXPECT_EQ(Utc(2026, 4, 1).GetQuarter(0), 2);
  // The year is read in the zone: 23:00 UTC on 31 December is already 2027 at +60.
  EXPECT_EQ(Utc(2026, 12, 31, 23).GetYear(60), 2027);
  EXPECT_TRUE(Utc(2026, 12, 1).IsSameMonth(Utc(2026, 12, 31, 23, 59), 0));
  EXPECT_FALSE(Utc(2026, 12, 1).IsSameMonth(Utc(2025, 12, 1), 0));
  EXPECT_FALSE(Utc(2026, 11, 30, 23).IsSameMonth(Utc(2026, 12, 1), 0));
  // At -60 both moments fall in November, at 22:00 and 23:00 on the 30th.
  EXPECT_TRUE(Utc(2026, 11, 30, 23).IsSameMonth(Utc(2026, 12, 1), -60));
  EXPECT_TRUE(Utc(2026, 10, 1).IsSameQuarter(Utc(2026, 12, 31), 0));
  EXPECT_FALSE(Utc(2026, 9, 30).IsSameQuarter(Utc(2026, 10, 1), 0));
}

TEST(Calendar, Centuries) {
  struct Case {
    int32_t year;
    int16_t century;
  };
  // There is no century 0. Positive years give year / 100 + 1 (2000 → 21, 99 → 1). Negative years
  // give the truncated year / 100 - 1 (-99 → -1, -100 → -2).
  const Case kCases[] = {{2000, 21}, {1999, 20}, {2001, 21}, {1, 1},     {99, 1},
                         {100, 2},   {-1, -1},   {-99, -1},  {-100, -2}, {-5, -1}};
  for (const Case& c : kCases) EXPECT_EQ(Utc(c.year, 6, 1).GetCentury(0), c.century) << c.year;
}

TEST(Calendar, WeeksOfTheYear) {
  struct Case {
    CTime day;
    int32_t firstWeekDay;
    int16_t week;
  };
  // Days before the year's first firstWeekDay share week 1 with the week that starts on it. 2023
  // begins on a Sunday, so with Monday weeks both 1 and 8 January are week 1. 2024 begins on a
  // Monday, so 31 December falls in week 53.
  const Case kCases[] = {
      {Utc(2023, 1, 1), 1, 1},    {Utc(2023, 1, 2), 1, 1},    {Utc(2023, 1, 8), 1, 1},
      {Utc(2023, 1, 9), 1, 2},    {Utc(2023, 1, 1), 0, 1},    {Utc(2023, 1, 8), 0, 2},
      {Utc(2026, 12, 10), 1, 49}, {Utc(2024, 12, 31), 1, 53}, {Utc(2022, 1, 1), 1, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.day.GetWeekOfYear(c.firstWeekDay, 0), c.week) << c.day.GetValue();
  }
}

TEST(Calendar, ToTmFillsTheSystemRecord) {
  struct tm tm;
  // A sentinel that ToTm must leave in place.
  tm.tm_gmtoff = 77;
  // Zone 60 moves the clock to 22:42. tm_year counts from 1900, and tm_mon and tm_yday count from
  // 0, so 10 December is 343.
  Utc(2026, 12, 10, 21, 42, 29).ToTm(tm, 60);
  EXPECT_EQ(tm.tm_year, 126);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 10);
  EXPECT_EQ(tm.tm_hour, 22);
  EXPECT_EQ(tm.tm_min, 42);
  EXPECT_EQ(tm.tm_sec, 29);
  EXPECT_EQ(tm.tm_wday, 4);
  EXPECT_EQ(tm.tm_yday, 343);
  EXPECT_EQ(tm.tm_isdst, -1);
  EXPECT_EQ(tm.tm_gmtoff, 77);  // left as it was
}

// struct tm counts years from 1900 astronomically (tm_year -1900 is 1 BC, as
// gmtime gives it): every field of the record agrees with the C library's
// proleptic calendar, around 1 BC/1 AD day by day and over the range of time_t
// years.
TEST(Calendar, ToTmAgreesWithGmtimeAcrossOneBcAndOneAd) {
  auto check = [](int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm want;
    if (gmtime_r(&t, &want) == nullptr) return true;  // beyond the C library's years
    struct tm got = {};
    // The 999999 µs just below the next second checks that sub-second digits never round the
    // seconds up.
    CTime(seconds * 1000000 + 999999).ToTm(got, 0);
    if (got.tm_year != want.tm_year || got.tm_mon != want.tm_mon ||
        got.tm_mday != want.tm_mday || got.tm_hour != want.tm_hour ||
        got.tm_min != want.tm_min || got.tm_sec != want.tm_sec ||
        got.tm_wday != want.tm_wday || got.tm_yday != want.tm_yday) {
      ADD_FAILURE() << "second " << seconds << ": tm_year " << got.tm_year << " mon "
                    << got.tm_mon << " mday " << got.tm_mday << " yday " << got.tm_yday
                    << ", gmtime: " << want.tm_year << " " << want.tm_mon << " "
                    << want.tm_mday << " " << want.tm_yday;
      return false;
    }
    return true;
  };
  // 0001-01-01 in seconds. Each probe is 01:02:03 on a day within 800 of it, covering 1 BC and 1
  // AD day by day.
  const int64_t oneAd = -62135596800LL;
  for (int64_t day = -800; day <= 800; ++day) {
    if (!check(oneAd + day * 86400 + 3723)) return;
  }
  std::mt19937_64 rng(7);
  // Bounds are in whole seconds. MIN / 1,000,000 truncates towards zero, and the -1 keeps seconds
  // * 1,000,000 + 999999 under INT64_MAX.
  std::uniform_int_distribution<int64_t> any(CTime::MIN.GetValue() / 1000000,
                                             CTime::MAX.GetValue() / 1000000 - 1);
  for (int i = 0; i < 20000; ++i) {
    if (!check(any(rng))) return;
  }
}

}  // namespace
