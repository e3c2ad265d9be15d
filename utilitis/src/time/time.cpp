// Time values, the clock, the conversions to the system's time records and
// the cached offset of the local zone.
#include "time/time.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "platform/forkrules.h"
#include "string/errmsg.h"
#include "time/internal/timemath.h"
#include "time/posix_time.h"

namespace Kelu {

using time_internal::FloorDiv;
using time_internal::FloorMod;
using time_internal::WrapAdd;
using time_internal::WrapMul;
using time_internal::WrapSub;
using time_internal::ZoneOffset;

// Constant-initialised: valid before any static initialiser of the process.
const CTimeSpan CTimeSpan::MAX(INT64_MAX);
const CTimeSpan CTimeSpan::ZERO(0);
const CTimeSpan CTimeSpan::MIN(INT64_MIN);
const CTime CTime::INVALID(INT64_MIN);
const CTime CTime::MAX(INT64_MAX);
const CTime CTime::MIN(INT64_MIN + 1);
const CTime CTime::EPOCH(0);
constexpr int16_t CTime::LOCAL_TZ;

namespace {

// The local offset in minutes, or kZoneUnknown until first read. Written only
// by atomic exchange; two threads that fill it at once store the same value.
constexpr int32_t kZoneUnknown = 0x7FFFFFFF;
std::atomic<int32_t> g_localZone(kZoneUnknown);

int32_t g_timeInitCounter = 0;

int32_t ReadLocalZone() {
  PosixTzSet();
  const time_t now = PosixTime(nullptr);
  struct tm fields;
  if (PosixLocalTime(&now, &fields) == nullptr) return 0;
  // Zones are whole minutes: an offset with seconds (a local mean time, a TZ
  // such as "XST-5:30:45") is taken to the nearest one, half away from zero.
  const long seconds = fields.tm_gmtoff;
  return static_cast<int32_t>((seconds < 0 ? seconds - 30 : seconds + 30) / 60);
}

// A child forked while another thread reads the zone would find the C
// library's zone lock held by a thread it does not have, and wait for good at
// its own first reading. So every fork that finds the zone unread reads it
// first (waiting, at most, for that other thread's reading to end): no child
// needs to read it.
bool ReadZoneBeforeFork() {
  GetLocalTimeZone();
  return true;
}

const CForkRule zoneRule("local zone", ForkRule::kState, fork_rank::kLocalZone,
                         {ReadZoneBeforeFork, nullptr, nullptr, nullptr}, {nullptr, nullptr});

}  // namespace

// -----------------------------------------------------------------------------
// CTimeSpan
// -----------------------------------------------------------------------------

CTimeSpan::CTimeSpan(int32_t days, int64_t hours, int64_t minutes, int64_t seconds,
                     int64_t milliseconds, int64_t microseconds) KL_NOTHROW {
  int64_t span = WrapMul(days, US_PER_DAY);
  span = WrapAdd(span, WrapMul(hours, US_PER_HOUR));
  span = WrapAdd(span, WrapMul(minutes, US_PER_MINUTE));
  span = WrapAdd(span, WrapMul(seconds, US_PER_SECOND));
  span = WrapAdd(span, WrapMul(milliseconds, US_PER_MILLISECOND));
  _span = WrapAdd(span, microseconds);
}

void CTimeSpan::ToTimespec(timespec& out) const KL_NOTHROW {
  out.tv_sec = static_cast<time_t>(_span / US_PER_SECOND);
  out.tv_nsec = static_cast<int32_t>(_span % US_PER_SECOND * 1000);
}

CTimeSpan CTimeSpan::operator-() const KL_NOTHROW { return CTimeSpan(WrapSub(0, _span)); }

CTimeSpan& CTimeSpan::operator+=(const CTimeSpan& other) KL_NOTHROW {
  _span = WrapAdd(_span, other._span);
  return *this;
}

CTimeSpan& CTimeSpan::operator-=(const CTimeSpan& other) KL_NOTHROW {
  _span = WrapSub(_span, other._span);
  return *this;
}

CTimeSpan operator+(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW {
  return CTimeSpan(WrapAdd(a.GetValue(), b.GetValue()));
}

CTimeSpan operator-(const CTimeSpan& a, const CTimeSpan& b) KL_NOTHROW {
  return CTimeSpan(WrapSub(a.GetValue(), b.GetValue()));
}

// -----------------------------------------------------------------------------
// CTime: clock, parts of a value, conversions
// -----------------------------------------------------------------------------

CTime CTime::Now() KL_NOTHROW {
  struct timeval now;
  if (PosixGetTimeOfDay(&now) != 0) return INVALID;
  return CTime(static_cast<int64_t>(now.tv_sec) * US_PER_SECOND + now.tv_usec);
}

uint32_t CTime::GetMicrosecond() const KL_NOTHROW {
  return static_cast<uint32_t>(FloorMod(_time, US_PER_SECOND));
}

uint16_t CTime::GetSecond() const KL_NOTHROW {
  return static_cast<uint16_t>(FloorMod(_time, US_PER_MINUTE) / US_PER_SECOND);
}

uint16_t CTime::GetMinute(int16_t zone) const KL_NOTHROW {
  return static_cast<uint16_t>(FloorMod(WrapAdd(_time, ZoneOffset(zone)), US_PER_HOUR) /
                               US_PER_MINUTE);
}

uint16_t CTime::GetHour(int16_t zone) const KL_NOTHROW {
  return static_cast<uint16_t>(FloorMod(WrapAdd(_time, ZoneOffset(zone)), US_PER_DAY) /
                               US_PER_HOUR);
}

CTime& CTime::FromTimeval(const timeval& tv) KL_NOTHROW {
  _time = WrapAdd(WrapMul(tv.tv_sec, US_PER_SECOND), tv.tv_usec);
  return *this;
}

CTime& CTime::FromTimespec(const timespec& ts) KL_NOTHROW {
  _time = WrapAdd(WrapMul(ts.tv_sec, US_PER_SECOND), ts.tv_nsec / 1000);
  return *this;
}

void CTime::ToTimeval(timeval& out) const KL_NOTHROW {
  out.tv_sec = static_cast<time_t>(_time / US_PER_SECOND);
  out.tv_usec = static_cast<suseconds_t>(_time % US_PER_SECOND);
}

int64_t CTime::ToFileTime(int16_t zone) const KL_NOTHROW {
  return WrapMul(WrapAdd(WrapAdd(_time, US_FILETIME_TO_UNIX), ZoneOffset(zone)), 10);
}

CTime& CTime::FromFileTime(const int64_t& fileTime, int16_t zone) KL_NOTHROW {
  _time = WrapSub(fileTime / 10 - US_FILETIME_TO_UNIX, ZoneOffset(zone));
  return *this;
}

CTime& CTime::operator+=(const CTimeSpan& span) KL_NOTHROW {
  _time = WrapAdd(_time, span.GetValue());
  return *this;
}

CTime& CTime::operator-=(const CTimeSpan& span) KL_NOTHROW {
  _time = WrapSub(_time, span.GetValue());
  return *this;
}

CTime operator+(const CTime& time, const CTimeSpan& span) KL_NOTHROW {
  return CTime(WrapAdd(time.GetValue(), span.GetValue()));
}

CTime operator+(const CTimeSpan& span, const CTime& time) KL_NOTHROW { return time + span; }

CTime operator-(const CTime& time, const CTimeSpan& span) KL_NOTHROW {
  return CTime(WrapSub(time.GetValue(), span.GetValue()));
}

CTimeSpan operator-(const CTime& a, const CTime& b) KL_NOTHROW {
  return CTimeSpan(WrapSub(a.GetValue(), b.GetValue()));
}

// -----------------------------------------------------------------------------
// Local zone and system clock
// -----------------------------------------------------------------------------

int16_t GetLocalTimeZone() KL_NOTHROW {
  int32_t zone = g_localZone.load(std::memory_order_relaxed);
  if (zone == kZoneUnknown) {
    zone = ReadLocalZone();
    g_localZone.exchange(zone);
  }
  return static_cast<int16_t>(zone);
}

void RefreshLocalTimeZone() KL_NOTHROW { g_localZone.exchange(ReadLocalZone()); }

void SetLocalTimeZone(int16_t zone) KL_NOTHROW { g_localZone.exchange(zone); }

void SetSysTime(const CTime& time) KL_THROWS(timeExp) {
  struct timeval tv;
  time.ToTimeval(tv);
  if (PosixSetTimeOfDay(&tv) == 0) return;
  const int err = errno;
  ThrowError<timeExp>(CErrMsg("SetSysTime", "system error, failed set system time")
                          .Line("             may be out of range")
                          .Field("microseconds since unix epoch", time.GetValue())
                          .Field("system error", err)
                          .Field("system error description", CErrMsg::SystemText(err)),
                      err, 8);
}

CTimeInit::CTimeInit() KL_NOTHROW { ++g_timeInitCounter; }

int32_t* CTimeInit::GetInitCounter() KL_NOTHROW { return &g_timeInitCounter; }

}  // namespace Kelu
