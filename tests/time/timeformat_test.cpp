/*
 * Checks the text side of the time types: escape expansion in CTime::Format and CTimeSpan::Format
 * for narrow and wide strings, and the parsers and printers for month, weekday and zone names. The
 * Format helpers render into a fresh stringEx and return a std::string, so cases compare plain
 * text. Parsers are checked on accepted spellings, on refused ones with their timeExp code and
 * message, and in several locales. They must also leave the caller's buffer unchanged. A last case
 * formats local stamps from several threads while the zone is refreshed.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/locales.h"
#include "string/klexp.h"
#include "time/time.h"
#include "time_test_util.h"

namespace {

using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::stringEx;
using Kelu::timeExp;
using Kelu::wstringEx;
using kelu_time_test::ScopedTz;
using kelu_time_test::Str;
using kelu_time_test::Utc;
using kelu_time_test::WStr;

// Starts from an empty stringEx because Format appends to what out already holds.
std::string Format(const CTime& t, const char* format, int16_t zone) {
  stringEx out;
  t.Format(out, stringEx(format), zone);
  return Str(out);
}

std::string Format(const CTimeSpan& span, const char* format) {
  stringEx out;
  span.Format(out, stringEx(format));
  return Str(out);
}

// These escapes are not strftime's: %M is the month, %T the minute, %us six-digit microseconds and
// %Z the zone as ±HHMM.
const char kLogStamp[] = "%Y-%M-%d %H:%T:%S.%us UTC%Z";
const char kBackupStamp[] = "%Y%M%d_%H%T%S";

TEST(TimeFormat, LogAndBackupStamps) {
  const CTime t = Utc(2026, 12, 10, 20, 42, 29, 123456);
  // Zone 60 shifts 20:42 UTC to 21:42 and prints the zone as +0100.
  EXPECT_EQ(Format(t, kLogStamp, 60), "2026-12-10 21:42:29.123456 UTC+0100");
  EXPECT_EQ(Format(t, kBackupStamp, 60), "20261210_214229");
  EXPECT_EQ(Format(CTime::EPOCH, kLogStamp, 60), "1970-01-01 01:00:00.000000 UTC+0100");
  EXPECT_EQ(Format(CTime::EPOCH, kLogStamp, 0), "1970-01-01 00:00:00.000000 UTC+0000");
  EXPECT_EQ(Format(Utc(2026, 12, 11, 3, 39, 41, 123), kLogStamp, 60),
            "2026-12-11 04:39:41.000123 UTC+0100");
  // %Z prints -330 as -0530, while %z prints the raw minutes.
  EXPECT_EQ(Format(CTime::EPOCH, "%Z %z", -330), "-0530 -330");
  // The local zone's offset is the one shown.
  ScopedTz tz("XST-5:30");
  EXPECT_EQ(Format(CTime::EPOCH, kLogStamp, CTime::LOCAL_TZ),
            "1970-01-01 05:30:00.000000 UTC+0530");
  EXPECT_EQ(Format(CTime::EPOCH, kBackupStamp, CTime::LOCAL_TZ), "19700101_053000");
}

TEST(TimeFormat, PeriodNames) {
  const CTime thursday = Utc(2026, 12, 10, 21);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case kCases[] = {
      {"%Y-%M-%d_%H", "2026-12-10_21"},
      {"%Y-%M-%d", "2026-12-10"},
      {"%Y-Week%wm", "2026-Week49"},
      {"%Y-%M", "2026-12"},
      {"%Y", "2026"},
      {"Century-%Y", "Century-2026"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Format(thursday, c.format, 0), c.text);
  // %wm numbers Monday weeks and %ws Sunday weeks; days before the year's first such weekday fall
  // in week 1. 1 January 2023 is a Sunday, so %ws puts 8 January in week 2.
  EXPECT_EQ(Format(Utc(2023, 1, 1), "%wm", 0), "01");
  EXPECT_EQ(Format(Utc(2023, 1, 2), "%wm", 0), "01");
  EXPECT_EQ(Format(Utc(2023, 1, 9), "%wm", 0), "02");
  EXPECT_EQ(Format(Utc(2023, 1, 8), "%ws", 0), "02");
}

TEST(TimeFormat, EveryEscape) {
  // Sunday 2023-03-05 14:07:09.045678, day 64 of the year.
  const CTime t = Utc(2023, 3, 5, 14, 7, 9, 45678);
  struct Case {
    const char* format;
    const char* text;
  };
  // %A is the month name and %B the weekday name. %W is the weekday number with Sunday as 7, and
  // %D the day of the year in three digits. %h is the unpadded 12-hour hour, %ms the milliseconds
  // and %C the century.
  const Case kCases[] = {
      {"%Y", "2023"},    {"%y", "23"}, {"%M", "03"},  {"%A", "Mar"},   {"%d", "05"},
      {"%D", "064"},     {"%W", "7"},  {"%B", "Sun"}, {"%wm", "09"},   {"%ws", "10"},
      {"%H", "14"},      {"%h", "2"},  {"%T", "07"},  {"%S", "09"},    {"%ms", "045"},
      {"%us", "045678"}, {"%P", "PM"}, {"%p", "pm"},  {"%Z", "+0000"}, {"%z", "0"},
      {"%C", "21"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Format(t, c.format, 0), c.text) << c.format;
}

TEST(TimeFormat, ClockYearAndWeekdayForms) {
  // Both 00:30 and 12:30 print 12 in the 12-hour form; only %p tells them apart.
  EXPECT_EQ(Format(Utc(2023, 1, 1, 0, 30), "%h%p %H", 0), "12am 00");
  EXPECT_EQ(Format(Utc(2023, 1, 1, 12, 30), "%h%p", 0), "12pm");
  EXPECT_EQ(Format(Utc(2023, 1, 1, 13, 5), "%h%p %h%P", 0), "1pm 1PM");
  EXPECT_EQ(Format(Utc(2023, 1, 1, 11, 59), "%h%P", 0), "11AM");
  // %y gives two digits only for some years: 1970, 2000, 2038 and 5 do, while 1969, 2039 and -5
  // print in full.
  EXPECT_EQ(Format(Utc(1969, 6, 1), "%y", 0), "1969");
  EXPECT_EQ(Format(Utc(1970, 6, 1), "%y", 0), "70");
  EXPECT_EQ(Format(Utc(2000, 6, 1), "%y", 0), "00");
  EXPECT_EQ(Format(Utc(2038, 6, 1), "%y", 0), "38");
  EXPECT_EQ(Format(Utc(2039, 6, 1), "%y", 0), "2039");
  EXPECT_EQ(Format(Utc(5, 6, 1), "%y", 0), "05");
  EXPECT_EQ(Format(Utc(-5, 6, 1), "%Y %y %C", 0), "-5 -5 -1");
  EXPECT_EQ(Format(Utc(2000, 6, 1), "%C", 0), "21");
  EXPECT_EQ(Format(Utc(1999, 6, 1), "%C", 0), "20");
  EXPECT_EQ(Format(Utc(2023, 1, 1), "%W %B", 0), "7 Sun");
  EXPECT_EQ(Format(Utc(2023, 1, 2), "%W %B", 0), "1 Mon");
  // The whole range prints, including a six-digit negative year.
  EXPECT_EQ(Format(CTime::MAX, kLogStamp, 0), "294247-01-10 04:00:54.775807 UTC+0000");
  EXPECT_EQ(Format(CTime::MIN, kLogStamp, 0), "-290309-12-21 19:59:05.224193 UTC+0000");
}

TEST(TimeFormat, PercentSignsAndUnknownEscapes) {
  const CTime fifth = Utc(2023, 3, 5);
  // A lone % at the end is dropped and %% gives %. An unknown escape drops the % and keeps the
  // letter; %w, %m and %u without their second letter count as unknown.
  EXPECT_EQ(Format(fifth, "100%", 0), "100");
  EXPECT_EQ(Format(fifth, "%%d", 0), "%d");
  EXPECT_EQ(Format(fifth, "%Q%d", 0), "Q05");
  EXPECT_EQ(Format(fifth, "%w%x%m%u", 0), "wxmu");
  EXPECT_EQ(Format(fifth, "", 0), "");
  EXPECT_EQ(Format(fifth, "no escapes", 0), "no escapes");
  // The text is appended to what out holds.
  stringEx out("at ");
  fifth.Format(out, stringEx("%d"), 0);
  EXPECT_EQ(Str(out), "at 05");
}

TEST(TimeFormat, WideFormatGivesTheSameText) {
  const CTime t = Utc(2026, 12, 10, 20, 42, 29, 123456);
  wstringEx out(L"[");
  t.Format(out, wstringEx(L"%Y-%M-%d %H:%T:%S.%us UTC%Z %A %B %wm %Q 100%"), 60);
  // The wide form expands the same escapes, the unknown %Q and the trailing % included.
  EXPECT_EQ(WStr(out), L"[2026-12-10 21:42:29.123456 UTC+0100 Dec Thu 49 Q 100");
}

TEST(SpanFormat, TotalsAndParts) {
  const CTimeSpan span(93784005006LL);  // 1 day 02:03:04.005006
  // %T escapes are totals of the whole span and %P escapes the part left after larger units: 1 day
  // 02:03:04.005006 is 26 total hours but 2 part hours.
  EXPECT_EQ(Format(span, "%TD Days %PH:%PM:%PS.%Pms"), "1 Days 02:03:04.005");
  EXPECT_EQ(Format(span, "%TH|%sTH|%Pus"), "26|26|006");
  EXPECT_EQ(Format(span, "%TM|%TS|%Tms|%Tus"), "1563|93784|93784005|93784005006");
  // %W counts whole weeks and %PD the days left after them, so 23 days prints as 3 weeks and 2
  // days.
  EXPECT_EQ(Format(span, "%W|%PD"), "0|1");
  // A negative span prints its magnitude with no sign.
  EXPECT_EQ(Format(CTimeSpan(-93784005006LL), "%TD Days %PH:%PM:%PS.%Pms"), "1 Days 02:03:04.005");
  // %TH pads to two digits and %sTH does not.
  EXPECT_EQ(Format(CTimeSpan(3600000000LL), "%TH %sTH"), "01 1");
  EXPECT_EQ(Format(CTimeSpan(0), "%TH %sTH %TD %Pms %Pus %W"), "00 0 0 000 000 0");
  EXPECT_EQ(Format(CTimeSpan(23 * 86400000000LL), "%W weeks %PD days"), "3 weeks 2 days");
  // Unknown span escapes drop the % and keep the rest, as in CTime::Format.
  EXPECT_EQ(Format(CTimeSpan(5), "%Q %T %Pm 100%"), "Q T Pm 100");
}

TEST(SpanFormat, SmallestSpanShowsItsMagnitude) {
  // -2^63 microseconds: its magnitude does not fit a signed count.
  EXPECT_EQ(Format(CTimeSpan::MIN, "%TD %PH:%PM:%PS.%Pms%Pus %W %Tus"),
            "106751991 04:00:54.775808 15250284 9223372036854775808");
  // The largest span differs from the smallest only in the last microsecond.
  EXPECT_EQ(Format(CTimeSpan::MAX, "%TD %PH:%PM:%PS.%Pms%Pus"), "106751991 04:00:54.775807");
}

TEST(SpanFormat, WideFormatGivesTheSameText) {
  wstringEx out;
  CTimeSpan(93784005006LL).Format(out, wstringEx(L"%TD Days %PH:%PM:%PS.%Pms %TH"));
  EXPECT_EQ(WStr(out), L"1 Days 02:03:04.005 26");
}

TEST(TimeNames, MonthsAndWeekdaysToText) {
  const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(Str(CTime::MonthToStr(m)), kMonths[m - 1]);
    // The parsers accept the printed abbreviations, so each name round-trips.
    EXPECT_EQ(CTime::StrToMonth(CTime::MonthToStr(m)), m);
  }
  const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d <= 6; ++d) {
    EXPECT_EQ(Str(CTime::WeekDayToStr(d)), kDays[d]);
    EXPECT_EQ(CTime::StrToWeekDay(CTime::WeekDayToStr(d)), d);
  }
}

TEST(TimeNames, NumbersWithoutANameThrow4) {
  struct Case {
    bool month;
    int32_t number;
    const char* message;
  };
  const Case kCases[] = {
      {true, 13, "CTime::MonthToStr - Unknown Month : 13"},
      {true, 0, "CTime::MonthToStr - Unknown Month : 0"},
      {false, 7, "CTime::WeekDayToStr - Unknown Weekday : 7"},
      {false, -1, "CTime::WeekDayToStr - Unknown Weekday : -1"},
  };
  for (const Case& c : kCases) {
    try {
      // Numbers without a name throw code 4, while the parsers below throw code 3 for text they
      // refuse.
      c.month ? CTime::MonthToStr(c.number) : CTime::WeekDayToStr(c.number);
      ADD_FAILURE() << c.message;
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 4);
      EXPECT_EQ(Str(e.message), c.message);
    }
  }
}

TEST(TimeNames, TextToWeekday) {
  struct Case {
    const char* text;
    int32_t day;
  };
  // Text is trimmed and matched regardless of case against full and three-letter names. Digits 1-7
  // count from Monday, with 7 as Sunday, and a leading + is accepted.
  const Case kCases[] = {{" Monday ", 1}, {"MON", 1},          {"1", 1}, {"7", 0}, {"sunday", 0},
                         {"Sat", 6},      {"\tTHURSDAY\n", 4}, {"+3", 3}};
  for (const Case& c : kCases) EXPECT_EQ(CTime::StrToWeekDay(stringEx(c.text)), c.day) << c.text;
  for (const char* bad : {"0", "8", "Mo", "mondays", "", "  "}) {
    try {
      CTime::StrToWeekDay(stringEx(bad));
      ADD_FAILURE() << bad;
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_EQ(Str(e.message), std::string("CTime::StrToWeekDay - Unknown Weekday : ") + bad);
    }
  }
}

TEST(TimeNames, TextToMonth) {
  struct Case {
    const char* text;
    int32_t month;
  };
  // Months match full or three-letter names, or the numbers 1-12; "sept", 0, 13, -3 and empty text
  // are refused.
  const Case kCases[] = {{"Sep", 9}, {"SEPTEMBER", 9}, {"9", 9},  {" may ", 5},
                         {"12", 12}, {"january", 1},   {"Feb", 2}};
  for (const Case& c : kCases) EXPECT_EQ(CTime::StrToMonth(stringEx(c.text)), c.month) << c.text;
  for (const char* bad : {"sept", "0", "13", "-3", ""}) {
    try {
      CTime::StrToMonth(stringEx(bad));
      ADD_FAILURE() << bad;
    } catch (const timeExp& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_EQ(Str(e.message), std::string("CTime::StrToMonth - Unknown Month : ") + bad);
    }
  }
}

TEST(TimeNames, ParsingLeavesTheCallersTextAlone) {
  const char raw[] = "  Tue  ";
  // ATTACH makes view refer to raw itself, so any trimming done in place would show in raw; the
  // shared copy below checks the same for owned text.
  const stringEx view(stringEx::ATTACH, raw);
  EXPECT_EQ(CTime::StrToWeekDay(view), 2);
  EXPECT_STREQ(raw, "  Tue  ");
  const stringEx owned(" OCT ");
  const stringEx shared = owned;
  EXPECT_EQ(CTime::StrToMonth(shared), 10);
  EXPECT_EQ(Str(owned), " OCT ");
}

TEST(TimeNames, TextToZone) {
  struct Case {
    const char* text;
    int16_t zone;
  };
  // Empty, blank or unknown names give -32768, the LOCAL_TZ value. NOTZ and the prefixes UTC, GMT,
  // UT, TAI and CUT read regardless of case. An offset that cannot be read gives 0, as UTCX, UTC+
  // and GMT- show.
  const Case kCases[] = {
      {"", -32768},       {"   ", -32768}, {"CET", -32768},    {"NOTZ", 0},
      {"notz", 0},        {"UTC", 0},      {"utc+1", 60},      {"GMT-0530", -330},
      {"UT+05:30", 330},  {"+5:30", 330},  {"-8", -480},       {"UTCX", 0},
      {"12345", 754},     {"UTC+", 0},     {"GMT-", 0},        {"tai+01:", 60},
      {" cut-1:5 ", -65}, {"UTC+1:x", 60}, {"UTC+10 30", 600}, {"UTC+1 :45", 105},
  };
  for (const Case& c : kCases) EXPECT_EQ(CTime::StrToTimeZone(stringEx(c.text)), c.zone) << c.text;
}

// An offset of 24 hours or more, or with 60 minutes or more, is not a zone:
// the text reads as unreadable offsets do (0).
TEST(TimeNames, TextToZoneRefusesOffsetsNoClockHas) {
  struct Case {
    const char* text;
    int16_t zone;
  };
  // Hours of 24 or more, or minutes of 60 or more, give 0. 23:59 either way is still a zone, and
  // an offset without a sign counts as east.
  const Case kCases[] = {
      {"UTC+99:99", 0}, {"UTC+24", 0},        {"-24:00", 0},    {"UTC+1:60", 0},
      {"GMT-0960", 0},  {"+99", 0},           {"23:59", 1439},  {"UTC-23:59", -1439},
      {"UTC+14", 840},  {"GMT-12:00", -720},  {"UTC+00:59", 59}, {"12345", 754},
  };
  for (const Case& c : kCases) EXPECT_EQ(CTime::StrToTimeZone(stringEx(c.text)), c.zone) << c.text;
}

// A name parser's answer ('m' month, 'w' weekday, 'z' zone); -1 when it
// refuses the text.
int ParseName(char kind, const char* text) {
  try {
    if (kind == 'm') return CTime::StrToMonth(stringEx(text));
    if (kind == 'w') return CTime::StrToWeekDay(stringEx(text));
    // Any kind other than 'm' and 'w' goes to the zone parser.
    return CTime::StrToTimeZone(stringEx(text));
  } catch (const timeExp&) {
    return -1;
  }
}

// The names are English words, read alike in every locale: also where
// tolower('I') is not 'i', or 0xDD (a capital I with a dot) folds to "i" and
// 0xFD (a dotless i) to "I".
TEST(TimeNames, NamesReadAlikeInEveryLocale) {
  // When any locale can't be built, the test is skipped. The lambda returns 0 when every case
  // matches, else 10 plus the first failing case's index.
  const std::string missing = kelu_test::RunInLocales(kelu_test::kKeywordLocales, [] {
    struct Case {
      char kind;
      const char* text;
      int value;
    };
    const Case kCases[] = {
        {'m', "APRIL", 4},      {'m', "april", 4},        {'m', " APR ", 4},
        {'m', "APR\xDDL", -1},  {'w', "FRIDAY", 5},       {'w', "fri", 5},
        {'w', "WEDNESDAY", 3},  {'w', "FR\xDD" "DAY", -1},   {'z', "tai", 0},
        {'z', "TAI+1", 60},     {'z', "utc-01:30", -90},  {'z', "ta\xFD+1", CTime::LOCAL_TZ},
        {'z', "NoTz", 0},       {'z', "gmt+2", 120},      {'z', "cut+0100", 60},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
      if (ParseName(kCases[i].kind, kCases[i].text) != kCases[i].value) {
        return 10 + static_cast<int>(i);
      }
    }
    return 0;
  });
  if (!missing.empty()) GTEST_SKIP() << "localedef could not build " << missing;
}

TEST(TimeNames, ZoneToText) {
  struct Case {
    int16_t zone;
    const char* text;
  };
  const Case kCases[] = {
      {-32768, "Local"},  {0, "UTC"},       {330, "UTC+0530"},
      {-480, "UTC-0800"}, {60, "UTC+0100"}, {-1, "UTC-0001"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Str(CTime::TimeZoneToStr(c.zone)), c.text);
    // TimeZoneToStr and StrToTimeZone invert each other, including Local for -32768 and a negative
    // one-minute offset.
    EXPECT_EQ(CTime::StrToTimeZone(CTime::TimeZoneToStr(c.zone)), c.zone);
  }
}

// Four threads format local stamps while the main thread keeps refreshing the zone and setting it
// to 60. TZ XST-1 is also +60, so every stamp must read +0100 however the calls interleave.
TEST(TimeFormat, LocalStampsFromManyThreadsWhileTheZoneIsRefreshed) {
  ScopedTz tz("XST-1");
  const CTime t = Utc(2026, 12, 10, 20, 42, 29, 123456);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read only after join.
  bool ok[4] = {};
  for (bool& result : ok) {
    threads.emplace_back([&t, &result] {
      result = true;
      for (int i = 0; i < 500; ++i) {
        result = result && Format(t, kLogStamp, CTime::LOCAL_TZ) ==
                               "2026-12-10 21:42:29.123456 UTC+0100";
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    Kelu::RefreshLocalTimeZone();
    Kelu::SetLocalTimeZone(60);
  }
  for (std::thread& thread : threads) thread.join();
  for (bool result : ok) EXPECT_TRUE(result);
}

}  // namespace
