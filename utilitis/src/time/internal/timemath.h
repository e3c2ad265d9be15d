// Arithmetic shared by the sources of the time module: counts that wrap in 64
// bits instead of overflowing, divisions rounded towards minus infinity, and
// the offset of a zone argument.
#ifndef KELU_TIME_INTERNAL_TIMEMATH_H_
#define KELU_TIME_INTERNAL_TIMEMATH_H_

#include <stdint.h>

#include "time/time.h"

namespace Kelu {
namespace time_internal {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Quotient and remainder rounded towards minus infinity; Requires: d > 0.
inline int64_t FloorDiv(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d < 0) ? q - 1 : q;
}
inline int64_t FloorMod(int64_t n, int64_t d) {
  const int64_t r = n % d;
  return r < 0 ? r + d : r;
}

// The zone in minutes: the cached local offset for CTime::LOCAL_TZ.
inline int16_t ResolveZone(int16_t zone) {
  return zone == CTime::LOCAL_TZ ? GetLocalTimeZone() : zone;
}
// The zone's offset in microseconds.
inline int64_t ZoneOffset(int16_t zone) { return ResolveZone(zone) * US_PER_MINUTE; }

// The week of the year of broken-down fields, weeks beginning on firstWeekDay;
// the days before the first such week start belong to week 1.
inline int16_t WeekOfYear(const TIME_FIELDS& f, int32_t firstWeekDay) {
  const int64_t k = FloorMod(int64_t{f.weekDay} - firstWeekDay, 7);
  if (f.dayOfYear <= k) return 1;
  return static_cast<int16_t>((f.dayOfYear - k + 6) / 7);
}

// The century of a calendar year: 2000 is in 21, -1 in -1, -100 in -2.
inline int16_t Century(int32_t year) {
  return static_cast<int16_t>(year >= 1 ? year / 100 + 1 : year / 100 - 1);
}

}  // namespace time_internal
}  // namespace Kelu

#endif  // KELU_TIME_INTERNAL_TIMEMATH_H_
