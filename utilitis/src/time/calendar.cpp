// The proleptic Gregorian calendar of CTime: breakdown into fields, building
// from fields, and the operations built on the two.
#include <algorithm>

#include "string/errmsg.h"
#include "time/internal/timemath.h"
#include "time/time.h"

namespace Kelu {

using time_internal::FloorDiv;
using time_internal::FloorMod;
using time_internal::ResolveZone;
using time_internal::WrapAdd;
using time_internal::WrapMul;
using time_internal::WrapSub;

namespace {

// Day 0 is 1970-01-01; 0001-01-01 is day -719162, a Monday; 1970-01-01 a Thursday.
constexpr int64_t kDaysFrom0001To1970 = 719162;
// This is 400 x 365 plus the 97 leap days of a Gregorian cycle. Because the cycle repeats exactly,
// the year estimate in __BreakDown holds.
constexpr int64_t kDaysIn400Years = 146097;
// This is the weekday number of day 0, with Sunday as 0. FloorMod(days + 4, 7) gives 4 for
// 1970-01-01 and 3 for the day before.
constexpr int kThursday = 4;

// [leap][month - 1]: the month's length, and the days before the month less
// 31 x (month - 1), so that a month follows from day-of-year / 31 with at
// most one step forward.
constexpr int16_t kMonthLength[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                         {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// For example, 59 days precede March in a common year and 31 x 2 = 62, so its entry is -3. In a
// leap year 60 days precede it, giving -2.
constexpr int16_t kMonthCorrection[2][12] = {{0, 0, -3, -3, -4, -4, -5, -5, -5, -6, -6, -7},
                                             {0, 0, -2, -2, -3, -3, -4, -4, -4, -5, -5, -6}};

// Internally years are counted astronomically: year y >= 1 is y, year y <= -1
// is y + 1 (so year -1 is 0), which makes the leap rule and the day count
// regular across the missing year 0.
inline int64_t ToAstronomical(int32_t year) { return year >= 1 ? year : int64_t{year} + 1; }
// The inverse of ToAstronomical: astronomical 0 is year -1, and -1 is year -2.
inline int32_t FromAstronomical(int64_t year) {
  return static_cast<int32_t>(year >= 1 ? year : year - 1);
}

// Works on astronomical numbers, so 0 (year -1) and -4 are leap. -100 is not, since -100 % 400 is
// -100.
inline bool IsLeapAstronomical(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days before 1 January of the astronomical year, counted from 0001-01-01.
inline int64_t DaysBeforeYear(int64_t year) {
  // FloorDiv keeps the count right below year 1. For astronomical 0, y = -1 gives -365 - 1 + 1 - 1
  // = -366, the length of leap year 0.
  const int64_t y = year - 1;
  return 365 * y + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Rebuilds a value from fields, in the zone the fields hold in.
inline CTime& Rebuild(CTime& time, const TIME_FIELDS& f) {
  return time.Set(f.year, f.month, static_cast<uint16_t>(f.day), static_cast<uint16_t>(f.hour),
                  static_cast<uint16_t>(f.minute), static_cast<uint16_t>(f.second),
                  static_cast<uint32_t>(f.microsecond), f.zone);
}

inline TIME_FIELDS BreakDown(const CTime& time, int16_t zone) {
  TIME_FIELDS f;
  CTime::__BreakDown(time, f, zone);
  return f;
}

// Takes a calendar year through IsLeapYear, so year 0 means the current local year.
inline uint16_t MonthLength(int32_t month, int32_t year) {
  return static_cast<uint16_t>(kMonthLength[CTime::IsLeapYear(year)][month - 1]);
}

}  // namespace

void CTime::__BreakDown(const CTime& value, TIME_FIELDS& out, int16_t zone) KL_NOTHROW {
  out.zone = ResolveZone(zone);
  // Shifting by the zone first makes every field below local. FloorDiv and FloorMod keep times
  // before 1970 right, so t = -1 gives day -1 at 23:59:59.999999.
  const int64_t t = WrapAdd(value._time, out.zone * US_PER_MINUTE);
  const int64_t days = FloorDiv(t, US_PER_DAY);
  int64_t tod = FloorMod(t, US_PER_DAY);
  out.weekDay = static_cast<int32_t>(FloorMod(days + kThursday, 7));

  // One estimate from the 400-year cycle, never too high and at most one year
  // too low (the cycle repeats exactly, so this holds before year 1 as well).
  const int64_t d = days + kDaysFrom0001To1970;
  // For example, 1970-01-01 gives d = 719162 and 287664800 / 146097 floors to 1968. So year = 1969
  // and doy0 = 719162 - 718797 = 365, which the step below moves to day 0 of 1970.
  int64_t year = FloorDiv(d * 400, kDaysIn400Years) + 1;
  int64_t doy0 = d - DaysBeforeYear(year);
  bool leap = IsLeapAstronomical(year);
  if (doy0 >= 365 + leap) {
    doy0 -= 365 + leap;
    ++year;
    leap = IsLeapAstronomical(year);
  }
  out.year = FromAstronomical(year);
  out.dayOfYear = static_cast<int16_t>(doy0 + 1);

  // For example, 1 March of a common year gives doy0 = 59, m0 = 1 and r = 59 - 31 - 0 = 28. That
  // is not below February's 28, so the result is month 3, day 1. In a leap year, doy0 = 59 stays
  // 29 February.
  const int m0 = static_cast<int>(doy0 / 31);
  int r = static_cast<int>(doy0) - 31 * m0 - kMonthCorrection[leap][m0];
  if (r >= kMonthLength[leap][m0]) {
    r -= kMonthLength[leap][m0];
    out.month = m0 + 2;
  } else {
    out.month = m0 + 1;
  }
  out.day = static_cast<int16_t>(r + 1);

  out.hour = static_cast<int16_t>(tod / US_PER_HOUR);
  tod %= US_PER_HOUR;
  out.minute = static_cast<int16_t>(tod / US_PER_MINUTE);
  tod %= US_PER_MINUTE;
  out.second = static_cast<int16_t>(tod / US_PER_SECOND);
  out.microsecond = static_cast<int32_t>(tod % US_PER_SECOND);
}

CTime& CTime::Set(int32_t year, int32_t month, uint16_t day, uint16_t hour, uint16_t minute,
                  uint16_t second, uint32_t microsecond, int16_t zone) KL_THROWS(timeExp) {
  if (month < 1 || month > 12)
    throw timeExp(CErrMsg("CTime::Set", "invalid month value").OneLine(), 3);
  int64_t before;
  bool leap;
  if (year == 0) {
    // Not a calendar year: placed as a common-length year right before year 1.
    before = -365;
    leap = IsLeapYear(0);
  } else {
    before = DaysBeforeYear(ToAstronomical(year));
    leap = IsLeapAstronomical(ToAstronomical(year));
  }
  // For example, 1970-03-01 has before = 719162, so days = 0 + 62 - 3 + 0 = 59.
  const int64_t days =
      before - kDaysFrom0001To1970 + 31 * (month - 1) + kMonthCorrection[leap][month - 1] + day - 1;
  int64_t t = WrapMul(days, US_PER_DAY);
  t = WrapAdd(t,
              hour * US_PER_HOUR + minute * US_PER_MINUTE + second * US_PER_SECOND + microsecond);
  // The fields are local to zone, so its offset is subtracted to reach UTC: 01:00 in zone +60
  // becomes 00:00 UTC.
  _time = WrapSub(t, time_internal::ZoneOffset(zone));
  return *this;
}

bool CTime::IsLeapYear(int32_t year) KL_NOTHROW {
  // Year 0 is taken as the current year in the local zone.
  if (year == 0) year = Now().GetYear(LOCAL_TZ);
  return IsLeapAstronomical(ToAstronomical(year));
}

uint16_t CTime::GetNumOfDays(int32_t month, int32_t year) KL_THROWS(timeExp) {
  if (month < 1 || month > 12) {
    throw timeExp(CErrMsg("CTime::GetNumOfDays", "invalid month value").OneLine(), 3);
  }
  return MonthLength(month, year);
}

// -----------------------------------------------------------------------------
// Changing a value in place
// -----------------------------------------------------------------------------

CTime& CTime::SetYear(int32_t year, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  // 29 February moves to the 28th when the target year has no leap day, so the rebuild stays in
  // February.
  if (f.month == 2 && f.day == 29 && !IsLeapYear(year)) f.day = 28;
  f.year = year;
  return Rebuild(*this, f);
}

CTime& CTime::AddYears(int32_t years, int16_t zone) KL_THROWS(timeExp) {
  // Counted astronomically, so that year -1 + 1 is year 1.
  return SetYear(FromAstronomical(ToAstronomical(GetYear(zone)) + years), zone);
}

CTime& CTime::SetMonth(int32_t month, int16_t zone) KL_THROWS(timeExp) {
  if (month < 1 || month > 12) {
    throw timeExp(CErrMsg("CTime::SetMonth", "invalid month value").OneLine(), 3);
  }
  TIME_FIELDS f = BreakDown(*this, zone);
  f.month = month;
  // Clamps the day, so setting 31 May to month 6 gives 30 June.
  f.day = std::min<int16_t>(f.day, MonthLength(month, f.year));
  return Rebuild(*this, f);
}

CTime& CTime::AddMonths(int32_t months, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  // m is the target month counted from January of f.year, starting at 1. It may fall outside 1..12
  // in either direction.
  const int64_t m = int64_t{months} + f.month;
  int64_t year = ToAstronomical(f.year);  // so that December of -1 + 1 month is January of 1
  if (m > 0) {
    year += (m - 1) / 12;
    f.month = static_cast<int32_t>((m - 1) % 12 + 1);
  } else {
    // For m <= 0 the truncating division is moved down one year. m = 0 is December of the previous
    // year and m = -12 is December two years back.
    year += m / 12 - 1;
    f.month = static_cast<int32_t>(m % 12 + 12);
  }
  f.year = FromAstronomical(year);
  // For example, 31 January plus one month clamps to 28 or 29 February.
  f.day = std::min<int16_t>(f.day, MonthLength(f.month, f.year));
  return Rebuild(*this, f);
}

CTime& CTime::SetDate(int32_t year, int32_t month, uint16_t day, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  // Only the date changes; the time of day is kept in the resolved zone.
  return Set(year, month, day, static_cast<uint16_t>(f.hour), static_cast<uint16_t>(f.minute),
             static_cast<uint16_t>(f.second), static_cast<uint32_t>(f.microsecond), f.zone);
}

CTime& CTime::SetDay(uint16_t day, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  return Set(f.year, f.month, day, static_cast<uint16_t>(f.hour), static_cast<uint16_t>(f.minute),
             static_cast<uint16_t>(f.second), static_cast<uint32_t>(f.microsecond), f.zone);
}

CTime& CTime::SetHour(uint16_t hour, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  return Set(f.year, f.month, static_cast<uint16_t>(f.day), hour, static_cast<uint16_t>(f.minute),
             static_cast<uint16_t>(f.second), static_cast<uint32_t>(f.microsecond), f.zone);
}

CTime& CTime::SetMinute(uint16_t minute, int16_t zone) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, zone);
  return Set(f.year, f.month, static_cast<uint16_t>(f.day), static_cast<uint16_t>(f.hour), minute,
             static_cast<uint16_t>(f.second), static_cast<uint32_t>(f.microsecond), f.zone);
}

CTime& CTime::SetSecond(uint16_t second) KL_THROWS(timeExp) {
  // Seconds and microseconds do not depend on a zone of whole minutes, so UTC fields serve.
  TIME_FIELDS f = BreakDown(*this, 0);
  return Set(f.year, f.month, static_cast<uint16_t>(f.day), static_cast<uint16_t>(f.hour),
             static_cast<uint16_t>(f.minute), second, static_cast<uint32_t>(f.microsecond), 0);
}

CTime& CTime::SetMicrosecond(uint32_t microsecond) KL_THROWS(timeExp) {
  TIME_FIELDS f = BreakDown(*this, 0);
  return Set(f.year, f.month, static_cast<uint16_t>(f.day), static_cast<uint16_t>(f.hour),
             static_cast<uint16_t>(f.minute), static_cast<uint16_t>(f.second), microsecond, 0);
}

CTime& CTime::SetDayOfYear(uint16_t dayOfYear, int16_t zone) KL_THROWS(timeExp) {
  const TIME_FIELDS f = BreakDown(*this, zone);
  if (dayOfYear > (IsLeapYear(f.year) ? 366 : 365)) {
    throw timeExp(CErrMsg("CTime::SetDayOfYear", "Invalid day of year")
                      .Field("current obj's year", f.year)
                      .Field("current timezone in minutes", f.zone)
                      .Field("the day of year value", dayOfYear)
                      .Text(),
                  4);
  }
  // Moves by whole days from the current day of the year and keeps the time of day. The check
  // above bounds the target by the year's length.
  _time = WrapAdd(_time, (int64_t{dayOfYear} - f.dayOfYear) * US_PER_DAY);
  return *this;
}

// -----------------------------------------------------------------------------
// Derived points in time
// -----------------------------------------------------------------------------

CTime CTime::GetWeekStart(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW {
  // Whole days in the zone suffice; no full breakdown is needed.
  const int64_t offset = time_internal::ZoneOffset(zone);
  // Floor division gives the same local day number that the breakdown computes.
  const int64_t days = FloorDiv(WrapAdd(_time, offset), US_PER_DAY);
  const int64_t weekDay = FloorMod(days + kThursday, 7);
  // These are the days back to the latest firstWeekDay on or before today. For example, Thursday
  // (4) with weeks starting Monday (1) goes 3 days back.
  const int64_t back = FloorMod(weekDay - firstWeekDay, 7);
  // Returns that day's local midnight, converted back to UTC.
  return CTime(WrapSub(WrapMul(days - back, US_PER_DAY), offset));
}

CTime CTime::GetNearestWeekStart(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW {
  const int64_t offset = time_internal::ZoneOffset(zone);
  const int64_t start = GetWeekStart(firstWeekDay, zone)._time;
  const int64_t next = WrapAdd(start, US_PER_WEEK);
  const int64_t day =
      WrapSub(WrapMul(FloorDiv(WrapAdd(_time, offset), US_PER_DAY), US_PER_DAY), offset);
  // Both distances are measured from this value's local midnight, and the next week wins when it
  // is no farther. So with Monday weeks, Friday picks the next Monday and Thursday picks the
  // current one.
  return CTime(WrapSub(next, day) <= WrapSub(day, start) ? next : start);
}

CTime CTime::GetMonthStart(int16_t zone) const KL_THROWS(timeExp) {
  const TIME_FIELDS f = BreakDown(*this, zone);
  CTime start;
  // Local midnight on the 1st, in the resolved zone.
  return start.Set(f.year, f.month, 1, 0, 0, 0, 0, f.zone);
}

CTime CTime::GetNthWeekDayOfMonth(uint16_t n, int32_t weekDay, int16_t zone) const
    KL_THROWS(timeExp) {
  const TIME_FIELDS f = BreakDown(*this, zone);
  CTime first;
  first.Set(f.year, f.month, 1, static_cast<uint16_t>(f.hour), static_cast<uint16_t>(f.minute),
            static_cast<uint16_t>(f.second), static_cast<uint32_t>(f.microsecond), f.zone);
  if (first.GetWeekDay(f.zone) != weekDay) {
    // The 1st is not weekDay, so GetWeekStart finds the one before it, at local midnight. A week
    // later is the first one inside the month.
    first = first.GetWeekStart(weekDay, f.zone) + CTimeSpan(US_PER_WEEK);
  }
  const uint16_t weeks = static_cast<uint16_t>(n - 1);
  // Then n - 1 further weeks.
  return first + CTimeSpan(weeks * US_PER_WEEK);
}

CTime CTime::GetLastWeekDayOfMonth(int32_t weekDay, int16_t zone) const KL_THROWS(timeExp) {
  const TIME_FIELDS f = BreakDown(*this, zone);
  int32_t year = f.year;
  int32_t month = f.month + 1;
  if (month > 12) {
    month = 1;
    year = (year == -1) ? 1 : year + 1;  // the calendar has no year 0
  }
  CTime next;
  next.Set(year, month, 1, 0, 0, 0, 0, f.zone);
  const CTime start = next.GetWeekStart(weekDay, f.zone);
  // GetWeekStart on the 1st of the next month finds the last weekDay before it. If that 1st is
  // itself weekDay, the answer is the one a week earlier.
  return start == next ? start - CTimeSpan(US_PER_WEEK) : start;
}

// -----------------------------------------------------------------------------
// Queries
// -----------------------------------------------------------------------------

int32_t CTime::GetYear(int16_t zone) const KL_NOTHROW { return BreakDown(*this, zone).year; }

int32_t CTime::GetMonth(int16_t zone) const KL_NOTHROW { return BreakDown(*this, zone).month; }

uint16_t CTime::GetDay(int16_t zone) const KL_NOTHROW {
  return static_cast<uint16_t>(BreakDown(*this, zone).day);
}

int32_t CTime::GetWeekDay(int16_t zone) const KL_NOTHROW {
  const int64_t days = FloorDiv(WrapAdd(_time, time_internal::ZoneOffset(zone)), US_PER_DAY);
  // Gives 0..6 for every day, and 4 for 1970-01-01.
  return static_cast<int32_t>(FloorMod(days + kThursday, 7));
}

int16_t CTime::GetWeekOfYear(int32_t firstWeekDay, int16_t zone) const KL_NOTHROW {
  return time_internal::WeekOfYear(BreakDown(*this, zone), firstWeekDay);
}

uint16_t CTime::GetQuarter(int16_t zone) const KL_NOTHROW {
  // Months 1-3 give 1, and 10-12 give 4.
  return static_cast<uint16_t>((BreakDown(*this, zone).month - 1) / 3 + 1);
}

int16_t CTime::GetCentury(int16_t zone) const KL_NOTHROW {
  return time_internal::Century(GetYear(zone));
}

bool CTime::IsSameMonth(const CTime& other, int16_t zone) const KL_NOTHROW {
  const TIME_FIELDS a = BreakDown(*this, zone);
  const TIME_FIELDS b = BreakDown(other, zone);
  return a.year == b.year && a.month == b.month;
}

bool CTime::IsSameQuarter(const CTime& other, int16_t zone) const KL_NOTHROW {
  const TIME_FIELDS a = BreakDown(*this, zone);
  const TIME_FIELDS b = BreakDown(other, zone);
  // Quarters are compared by (month - 1) / 3 within the same year.
  return a.year == b.year && (a.month - 1) / 3 == (b.month - 1) / 3;
}

void CTime::ToTm(struct tm& out, int16_t zone) const KL_NOTHROW {
  const TIME_FIELDS f = BreakDown(*this, zone);
  out.tm_sec = f.second;
  out.tm_min = f.minute;
  out.tm_hour = f.hour;
  out.tm_mday = f.day;
  out.tm_mon = f.month - 1;
  out.tm_year = static_cast<int>(ToAstronomical(f.year) - 1900);  // 1 BC is -1900, as gmtime has it
  out.tm_wday = f.weekDay;
  out.tm_yday = f.dayOfYear - 1;
  // -1 leaves the daylight-saving state unknown to functions that read the record.
  out.tm_isdst = -1;
}

}  // namespace Kelu
