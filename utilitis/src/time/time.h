// Time values of the library: CTime, a point in time as signed 64-bit
// microseconds since 1970-01-01 00:00:00 UTC, and CTimeSpan, a signed 64-bit
// length of time in microseconds; with the clock, the proleptic Gregorian
// calendar, and text forms built from the library's own '%' escapes.
//
// Zones: every operation that reads a value in a calendar takes a signed 16-bit
// zone, the offset in minutes east of UTC (UTC+01:00 is 60, UTC-05:00 is -300);
// CTime::LOCAL_TZ (-32768) stands for the local zone, whose offset is cached
// once (GetLocalTimeZone) and applied to every value whatever its date.
//
// Arithmetic on counts wraps in 64 bits; nothing is checked for overflow.
//
// Thread-safety: values have no shared state and may be used on any thread;
// one object changed in place belongs to one thread at a time. The local-zone
// cache is updated atomically.
//
//   CTime now = CTime::Now();
//   stringEx stamp;
//   now.Format(stamp, "%Y-%M-%d %H:%T:%S.%us UTC%Z", CTime::LOCAL_TZ);
//   // "2026-12-10 21:42:29.123456 UTC+0100"
#ifndef KELU_TIME_TIME_H_
#define KELU_TIME_TIME_H_

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Microseconds in each unit of time.
constexpr int64_t US_PER_MILLISECOND = 1000;
constexpr int64_t US_PER_SECOND = 1000000;
constexpr int64_t US_PER_MINUTE = 60000000;
constexpr int64_t US_PER_HOUR = 3600000000LL;
constexpr int64_t US_PER_DAY = 86400000000LL;
constexpr int64_t US_PER_WEEK = 604800000000LL;
// Microseconds from 1601-01-01 00:00:00 (the origin of file-time counts, in
// 100-nanosecond units) to 1970-01-01 00:00:00.
constexpr int64_t US_FILETIME_TO_UNIX = 11644473600000000LL;

// A length of time in microseconds; negative spans are allowed.
class CTimeSpan {
 public:
  constexpr CTimeSpan() KL_NOTHROW : _span(0) {}
  explicit constexpr CTimeSpan(int64_t microseconds) KL_NOTHROW : _span(microseconds) {}
  // The sum of the parts; any part may be negative or beyond its usual range.
  //   CTimeSpan(1, 2, 3, 4, 5, 6).GetValue() == 93784005006
  CTimeSpan(int32_t days, int64_t hours, int64_t minutes, int64_t seconds, int64_t milliseconds,
            int64_t microseconds) KL_NOTHROW;

  // The count of microseconds.
  constexpr int64_t GetValue() const KL_NOTHROW { return _span; }
  void SetValue(int64_t microseconds) KL_NOTHROW { _span = microseconds; }

  // Seconds and nanoseconds, both truncated towards zero (so both carry the
  // sign of a negative span); what nanosleep takes.
  void ToTimespec(timespec& out) const KL_NOTHROW;

  // Appends the span, taken without its sign, formatted by the span escapes
  // (%W %TD %PD %TH %sTH %PH %TM %PM %TS %PS %Tms %Pms %Tus %Pus; "%%" is one
  // '%'); unknown escapes lose their '%'. Never fails for a span.
  //   CTimeSpan(93784005006).Format(out, "%TD Days %PH:%PM:%PS.%Pms")
  //   // "1 Days 02:03:04.005"
  void Format(stringEx& out, const stringEx& format) const KL_THROWS(timeExp);
  void Format(wstringEx& out, const wstringEx& format) const KL_THROWS(timeExp);

  CTimeSpan operator-() const KL_NOTHROW;
  CTimeSpan& operator+=(const CTimeSpan& other) KL_NOTHROW;
  CTimeSpan& operator-=(const CTimeSpan& other) KL_NOTHROW;

  static const CTimeSpan MAX;   // 9223372036854775807
  static const CTimeSpan ZERO;  // 0
  static const CTimeSpan MIN;   // -9223372036854775808

 private:
  int64_t _span;
};

CTimeSpan operator+(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW;
CTimeSpan operator-(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW;
inline bool operator==(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW {
  return a.GetValue() == b.GetValue();
}
inline bool operator!=(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW { return !(a == b); }
inline bool operator<(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW {
  return a.GetValue() < b.GetValue();
}
inline bool operator>(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW { return b < a; }
inline bool operator<=(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW { return !(b < a); }
inline bool operator>=(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW { return !(a < b); }

// A value broken into calendar fields in one zone (CTime::__BreakDown). Years
// run ..., -2, -1, 1, 2, ...: there is no year 0.
struct TIME_FIELDS {
  int32_t year = 0;
  int32_t month = 0;        // 1 to 12
  int16_t dayOfYear = 1;    // 1 to 366
  int16_t day = 1;          // 1 to 31
  int32_t weekDay = 7;      // 0 Sunday to 6 Saturday; 7 not set
  int16_t hour = 0;         // 0 to 23
  int16_t minute = 0;       // 0 to 59
  int16_t second = 0;       // 0 to 59
  int32_t microsecond = 0;  // 0 to 999999
  // The offset in minutes east of UTC the fields hold in; after a breakdown
  // the offset actually used (never LOCAL_TZ).
  int16_t zone = -32768;
};

// A point in time: microseconds since 1970-01-01 00:00:00 UTC.
class CTime {
 public:
  // The zone argument that stands for the local zone.
  static constexpr int16_t LOCAL_TZ = -32768;

  constexpr CTime() KL_NOTHROW : _time(0) {}
  explicit constexpr CTime(int64_t microseconds) KL_NOTHROW : _time(microseconds) {}

  // The count of microseconds since 1970-01-01 00:00:00 UTC.
  constexpr int64_t GetValue() const KL_NOTHROW { return _time; }
  void SetValue(int64_t microseconds) KL_NOTHROW { _time = microseconds; }

  // ---------------------------------------------------------------------------
  // Clock and limits
  // ---------------------------------------------------------------------------

  // The current time from the system clock; INVALID when it cannot be read.
  static CTime Now() KL_NOTHROW;
  // The supported range of calendar years (1970 plus and minus 291670); no
  // operation checks against it.
  static int32_t GetMaxYear() KL_NOTHROW { return 293640; }
  static int32_t GetMinYear() KL_NOTHROW { return -289700; }

  // ---------------------------------------------------------------------------
  // Parts of a value (remainders taken towards minus infinity)
  // ---------------------------------------------------------------------------

  // The microsecond within the second, 0 to 999999 (-1 gives 999999).
  uint32_t GetMicrosecond() const KL_NOTHROW;
  // The second within the minute, 0 to 59 (zones are whole minutes).
  uint16_t GetSecond() const KL_NOTHROW;
  // The minute within the hour in the zone, 0 to 59.
  uint16_t GetMinute(int16_t zone) const KL_NOTHROW;
  // The hour of the day in the zone, 0 to 23.
  uint16_t GetHour(int16_t zone) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Conversions (no overflow checks)
  // ---------------------------------------------------------------------------

  CTime& FromTimeval(const timeval& tv) KL_NOTHROW;
  // Nanoseconds are truncated to microseconds.
  CTime& FromTimespec(const timespec& ts) KL_NOTHROW;
  // Seconds and microseconds truncated towards zero (both carry the sign).
  void ToTimeval(timeval& out) const KL_NOTHROW;
  // The 100-nanosecond count since 1601-01-01 of the wall clock in the zone
  // (zone 0: the UTC file time).
  int64_t ToFileTime(int16_t zone) const KL_NOTHROW;
  // The value whose wall clock in the zone is the file time.
  CTime& FromFileTime(const int64_t& fileTime, int16_t zone) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Calendar: breakdown and construction
  // ---------------------------------------------------------------------------

  // Breaks value down into out in the zone; out.zone receives the offset used.
  static void __BreakDown(const CTime& value, TIME_FIELDS& out, int16_t zone) KL_NOTHROW;
  // The value whose wall clock in the zone has these fields. Day and the time
  // of day are not checked: day 0 is the last day of the month before, hour
  // 24 is 00:00 of the next day. Year 0, which the calendar lacks, is placed
  // 365 days before 0001-01-01 with the current year's leap status.
  // Throws timeExp 3 for a month outside 1 to 12 (the value is unchanged).
  CTime& Set(int32_t year, int32_t month, uint16_t day, uint16_t hour, uint16_t minute,
             uint16_t second, uint32_t microsecond, int16_t zone) KL_THROWS(timeExp);
  // Gregorian leap years; year -1 is leap (years before 1 count from -1), and
  // year 0 stands for the current year in the local zone.
  static bool IsLeapYear(int32_t year) KL_NOTHROW;
  // The length of the month; year 0 stands for the current year.
  // Throws timeExp 3 for a month outside 1 to 12.
  static uint16_t GetNumOfDays(int32_t month, int32_t year) KL_THROWS(timeExp);

  // ---------------------------------------------------------------------------
  // Calendar: changing a value in place (break down, replace, rebuild)
  // ---------------------------------------------------------------------------

  // 29 February becomes 28 February in a year that is not leap. SetYear
  // takes year 0 as Set does; AddYears never lands on it (-1 + 1 is year 1).
  CTime& SetYear(int32_t year, int16_t zone) KL_THROWS(timeExp);
  CTime& AddYears(int32_t years, int16_t zone) KL_THROWS(timeExp);
  // The day is cut to the length of the new month. Throws timeExp 3 for a
  // month outside 1 to 12.
  CTime& SetMonth(int32_t month, int16_t zone) KL_THROWS(timeExp);
  // The day is cut to the length of the new month (31 January + 1 month gives
  // the last day of February); December of year -1 + 1 month is January of 1.
  CTime& AddMonths(int32_t months, int16_t zone) KL_THROWS(timeExp);
  // Keeps the time of day. Throws timeExp 3 for a month outside 1 to 12.
  CTime& SetDate(int32_t year, int32_t month, uint16_t day, int16_t zone) KL_THROWS(timeExp);
  CTime& SetDay(uint16_t day, int16_t zone) KL_THROWS(timeExp);
  CTime& SetHour(uint16_t hour, int16_t zone) KL_THROWS(timeExp);
  CTime& SetMinute(uint16_t minute, int16_t zone) KL_THROWS(timeExp);
  CTime& SetSecond(uint16_t second) KL_THROWS(timeExp);
  CTime& SetMicrosecond(uint32_t microsecond) KL_THROWS(timeExp);
  // Moves the value by whole days within its year; day 0 is 31 December of the
  // year before. Throws timeExp 4 for a day beyond the length of the year.
  CTime& SetDayOfYear(uint16_t dayOfYear, int16_t zone) KL_THROWS(timeExp);

  // ---------------------------------------------------------------------------
  // Calendar: derived points in time
  // ---------------------------------------------------------------------------

  // 00:00 in the zone of the first day of the week that holds the value; weeks
  // begin on firstWeekDay (0 Sunday to 6 Saturday).
  CTime GetWeekStart(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW;
  // The week start nearest to the value's day: days 0 to 3 of a week give its
  // own start, days 4 to 6 the start of the next week.
  CTime GetNearestWeekStart(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW;
  // 00:00 in the zone of the first day of the value's month.
  CTime GetMonthStart(int16_t zone) const KL_THROWS(timeExp);
  // The n-th weekDay of the value's month: at the value's time of day when the
  // month begins on that weekday, at 00:00 otherwise.
  CTime GetNthWeekDayOfMonth(uint16_t n, int32_t weekDay, int16_t zone) const KL_THROWS(timeExp);
  // 00:00 of the last weekDay of the value's month.
  CTime GetLastWeekDayOfMonth(int32_t weekDay, int16_t zone) const KL_THROWS(timeExp);

  // ---------------------------------------------------------------------------
  // Calendar: queries in a zone
  // ---------------------------------------------------------------------------

  int32_t GetYear(int16_t zone) const KL_NOTHROW;
  int32_t GetMonth(int16_t zone) const KL_NOTHROW;    // 1 to 12
  uint16_t GetDay(int16_t zone) const KL_NOTHROW;     // 1 to 31
  int32_t GetWeekDay(int16_t zone) const KL_NOTHROW;  // 0 Sunday to 6 Saturday
  // The week of the year, weeks beginning on firstWeekDay; the days before the
  // first such week start belong to week 1.
  int16_t GetWeekOfYear(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW;
  uint16_t GetQuarter(int16_t zone) const KL_NOTHROW;  // 1 to 4
  // year / 100 + 1 for years from 1 on, year / 100 - 1 before (2000 is in 21).
  int16_t GetCentury(int16_t zone) const KL_NOTHROW;
  bool IsSameMonth(const CTime& other, int16_t zone) const KL_NOTHROW;
  bool IsSameQuarter(const CTime& other, int16_t zone) const KL_NOTHROW;
  // Fills the date and time members and tm_wday, tm_yday, tm_isdst (-1); the
  // other members of out are left as they are. tm_year counts from 1900 with a
  // year 0, as the C library does: year -1 (1 BC) is -1900, year 1 is -1899.
  void ToTm(struct tm& out, int16_t zone) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Text forms
  // ---------------------------------------------------------------------------

  // Appends the value in the zone formatted by the time escapes: %Y year, %y
  // two-digit year (1970 to 2038 only), %M month, %A month name, %d day, %D
  // day of year, %W weekday 1 (Monday) to 7, %B weekday name, %wm / %ws week
  // of year (Monday / Sunday weeks), %H hour, %h 12-hour hour, %T minute, %S
  // second, %ms milliseconds, %us microseconds, %P / %p AM or PM, %Z zone as
  // +hhmm, %z zone in minutes, %C century; "%%" is one '%'; unknown escapes
  // lose their '%'. Never fails for a value.
  void Format(stringEx& out, const stringEx& format, int16_t zone) const KL_THROWS(timeExp);
  void Format(wstringEx& out, const wstringEx& format, int16_t zone) const KL_THROWS(timeExp);

  // "Jan" to "Dec" for 1 to 12. Throws timeExp 4 for any other number.
  static stringEx MonthToStr(int32_t month) KL_THROWS(timeExp);
  // "Sun" to "Sat" for 0 to 6. Throws timeExp 4 for any other number.
  static stringEx WeekDayToStr(int32_t weekDay) KL_THROWS(timeExp);
  // 1 to 12 from a month's three-letter or full name in any case, or its
  // number. Throws timeExp 3 for anything else.
  static int32_t StrToMonth(const stringEx& text) KL_THROWS(timeExp);
  // 0 (Sunday) to 6 from a weekday's three-letter or full name in any case, or
  // its number 1 (Monday) to 7 (Sunday). Throws timeExp 3 for anything else.
  static int32_t StrToWeekDay(const stringEx& text) KL_THROWS(timeExp);
  // The zone of "UTC+01:00", "GMT-0530", "+5", "NOTZ" and the like; LOCAL_TZ
  // for an empty text or a zone name it does not know; 0 for an offset it
  // cannot read, also one of 24 hours or more or with 60 minutes or more
  // ("UTC+99:99"). Never fails.
  static int16_t StrToTimeZone(const stringEx& text) KL_THROWS(timeExp);
  // "Local", "UTC", or "UTC" with a sign, two digits of hours and two of
  // minutes ("UTC+0530").
  static stringEx TimeZoneToStr(int16_t zone) KL_THROWS(timeExp);

  CTime& operator+=(const CTimeSpan& span) KL_NOTHROW;
  CTime& operator-=(const CTimeSpan& span) KL_NOTHROW;

  static const CTime INVALID;  // -9223372036854775808: no time at all
  static const CTime MAX;      // 9223372036854775807
  static const CTime MIN;      // -9223372036854775807, the earliest valid time
  static const CTime EPOCH;    // 0: 1970-01-01 00:00:00 UTC

 private:
  int64_t _time;
};

CTime operator+(const CTime& time, const CTimeSpan& span) KL_NOTHROW;
CTime operator+(const CTimeSpan& span, const CTime& time) KL_NOTHROW;
CTime operator-(const CTime& time, const CTimeSpan& span) KL_NOTHROW;
CTimeSpan operator-(const CTime& a, const CTime& b) KL_NOTHROW;
inline bool operator==(const CTime& a, const CTime& b) KL_NOTHROW {
  return a.GetValue() == b.GetValue();
}
inline bool operator!=(const CTime& a, const CTime& b) KL_NOTHROW { return !(a == b); }
inline bool operator<(const CTime& a, const CTime& b) KL_NOTHROW {
  return a.GetValue() < b.GetValue();
}
inline bool operator>(const CTime& a, const CTime& b) KL_NOTHROW { return b < a; }
inline bool operator<=(const CTime& a, const CTime& b) KL_NOTHROW { return !(b < a); }
inline bool operator>=(const CTime& a, const CTime& b) KL_NOTHROW { return !(a < b); }

// ---------------------------------------------------------------------------
// Local zone and system clock
// ---------------------------------------------------------------------------

// The local zone's offset in minutes east of UTC, as cached; the first call
// reads it from the system (tzset, localtime_r of the current time), and so
// does the first fork() when no call came before it (a forked child never
// reads it: one forked while another thread was inside the C library's zone
// lock would wait for good). An offset the system cannot tell is taken as 0. Zones are whole minutes: an
// offset with seconds (a TZ such as "XST-5:30:45") is rounded to the nearest
// minute, so local wall-clock times may differ from localtime's by up to 30 s.
int16_t GetLocalTimeZone() KL_NOTHROW;
// Reads the local offset from the system again (after a change of TZ or of
// daylight-saving time). Not in a forked child whose parent had other
// threads: one of them may have held the C library's zone lock at the fork.
void RefreshLocalTimeZone() KL_NOTHROW;
// Makes zone the cached local offset for every later use of CTime::LOCAL_TZ.
void SetLocalTimeZone(int16_t zone) KL_NOTHROW;

// Sets the system clock to time. Throws timeExp 8 when the system refuses
// (no privilege, a value out of its range); the clock is then unchanged.
void SetSysTime(const CTime& time) KL_THROWS(timeExp);

// Start-up object of the time module, kept for the library's start-up order:
// each construction counts, nothing more is needed, as the module's constants
// are constant-initialised and valid before any static initialiser runs.
class CTimeInit {
 public:
  CTimeInit() KL_NOTHROW;
  // The process-wide construction counter.
  static int32_t* GetInitCounter() KL_NOTHROW;
};

}  // namespace Kelu

#endif  // KELU_TIME_TIME_H_
