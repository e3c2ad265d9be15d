#include "log/periodfile.h"

#include <stdint.h>

#include "time/time.h"

namespace Kelu {
namespace {

constexpr int64_t kHour = 3600000000LL;
constexpr int64_t kDay = 86400000000LL;

const char* PeriodFormat(int32_t kind) KL_NOTHROW {
  switch (kind) {
    case PERIOD_HOUR: return "%Y-%M-%d_%H";
    case PERIOD_DAY: return "%Y-%M-%d";
    case PERIOD_WEEK: return "%Y-Week%wm";
    case PERIOD_MONTH: return "%Y-%M";
    case PERIOD_YEAR: return "%Y";
    case PERIOD_CENTURY: return "Century-%Y";
    default: return nullptr;
  }
}

// Floor division, so that times before 1970 fall into their own period.
int64_t Quotient(int64_t value, int64_t unit) KL_NOTHROW {
  int64_t q = value / unit;
  if (value % unit != 0 && value < 0) --q;
  return q;
}

// The number of time's period of kind, its wall clock read with the local
// offset zone: equal for the times of one period, greater for a later one; 0
// for the kinds without periods. A period keeps its number whatever offset it
// is looked at with, so a change of offset moves a time to the period its
// wall clock names.
int64_t PeriodKey(const CTime& time, int32_t kind, int16_t zone) KL_NOTHROW {
  // Wrapping: the times at the ends of the range stay defined.
  const int64_t local = static_cast<int64_t>(static_cast<uint64_t>(time.GetValue()) +
                                             static_cast<uint64_t>(zone * US_PER_MINUTE));
  switch (kind) {
    case PERIOD_HOUR: return Quotient(local, kHour);
    case PERIOD_DAY: return Quotient(local, kDay);
    // Weeks from Monday: 1970-01-01 was a Thursday.
    case PERIOD_WEEK: return Quotient(Quotient(local, kDay) + 3, 7);
    case PERIOD_MONTH: {
      TIME_FIELDS fields;
      CTime::__BreakDown(time, fields, zone);
      return static_cast<int64_t>(fields.year) * 12 + fields.month - 1;
    }
    case PERIOD_YEAR: return time.GetYear(zone);
    case PERIOD_CENTURY: return time.GetCentury(zone);
    default: return 0;
  }
}

// The fopen mode that reopens a file to write at its end: one that would
// empty it or write from its start begins with 'a' instead.
stringEx AppendingMode(const stringEx& mode) {
  const bool update = mode.find('+') < mode.find(',');
  if (mode.empty() || mode[0] == 'a' || (mode[0] == 'r' && !update)) return mode;
  stringEx appending(mode);
  appending[0] = 'a';
  return appending;
}

// Shape matching of a period text: p advances over what matched.
bool Digits(const char*& p, const char* end, size_t min, size_t max) KL_NOTHROW {
  size_t n = 0;
  while (p < end && n < max && *p >= '0' && *p <= '9') {
    ++p;
    ++n;
  }
  return n >= min;
}
bool Literal(const char*& p, const char* end, const char* text) KL_NOTHROW {
  for (; *text != '\0'; ++text, ++p)
    if (p >= end || *p != *text) return false;
  return true;
}
constexpr size_t kAny = static_cast<size_t>(-1);

bool IsPeriodText(const char* begin, const char* end) KL_NOTHROW {
  const char* p = begin;
  if (Literal(p, end, "Century-")) return Digits(p, end, 1, kAny) && p == end;
  p = begin;
  if (!Digits(p, end, 1, kAny)) return false;  // the year
  if (p == end) return true;                   // year
  const char* week = p;
  if (Literal(week, end, "-Week")) return Digits(week, end, 1, 2) && week == end;
  if (!Literal(p, end, "-") || !Digits(p, end, 2, 2)) return false;
  if (p == end) return true;  // month
  if (!Literal(p, end, "-") || !Digits(p, end, 2, 2)) return false;
  if (p == end) return true;  // day
  return Literal(p, end, "_") && Digits(p, end, 2, 2) && p == end;  // hour
}

}  // namespace

stringEx MakePeriodFileName(const CTime& time, int32_t kind, const stringEx& prefix,
                            const stringEx& suffix, int16_t zone) KL_THROWS(timeExp) {
  stringEx name(prefix);
  const char* format = PeriodFormat(kind);
  if (format != nullptr) {
    stringEx text;
    time.Format(text, stringEx(stringEx::ATTACH, format), zone);
    name.append(text);
  }
  name.append(suffix);
  if (name.empty()) name.assign("Invalid_Period_File_Name");
  return name;
}

bool IsSamePeriod(const CTime& a, const CTime& b, int32_t kind) KL_NOTHROW {
  const int16_t zone = GetLocalTimeZone();
  return PeriodKey(a, kind, zone) == PeriodKey(b, kind, zone);
}

bool IsPeriodFileName(const stringEx& name, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const char* text = name.c_str();
  return IsPeriodText(text + prefix.size(), text + name.size() - suffix.size());
}

// ---------------------------------------------------------------------------
// CPeriodSysFile
// ---------------------------------------------------------------------------

CPeriodSysFile::CPeriodSysFile(const stringEx& directory, int32_t kind, uint32_t keep, bool append,
                               const stringEx& prefix, const stringEx& suffix, int access,
                               int creation, int share, int permission, int options) KL_NOTHROW
    : _directory(directory),
      _kind(kind),
      _keep(keep),
      _append(append),
      _periodTime(CTime::INVALID),
      _periodKey(0),
      _latestKey(INT64_MIN),
      _prefix(prefix),
      _suffix(suffix),
      _access(access),
      _creation(creation),
      _share(share),
      _permission(permission),
      _options(options) {}

bool CPeriodSysFile::IsNewPeriod(const CTime& time) const KL_NOTHROW {
  return __IsNewPeriod(time, GetLocalTimeZone());
}

bool CPeriodSysFile::__IsNewPeriod(const CTime& time, int16_t zone) const KL_NOTHROW {
  return GetDescriptor() == -1 || PeriodKey(time, _kind, zone) != _periodKey;
}

void CPeriodSysFile::SwitchPeriod(const CTime& time, bool force)
    KL_THROWS(dirExp, sysfileExp, timeExp) {
  __SwitchPeriod(time, force, GetLocalTimeZone());
}

void CPeriodSysFile::__SwitchPeriod(const CTime& time, bool force, int16_t zone)
    KL_THROWS(dirExp, sysfileExp, timeExp) {
  const int64_t key = PeriodKey(time, _kind, zone);
  if (!force && GetDescriptor() != -1 && key == _periodKey) return;
  _periodTime = time;
  _periodKey = key;
  // A period returned to keeps what its file holds: it is neither emptied nor
  // written over from its start.
  const bool returning = key <= _latestKey;
  const stringEx path = log_internal::PeriodFilePath(
      _directory, MakePeriodFileName(time, _kind, _prefix, _suffix, zone));
  // A link planted at the period's name is not followed (the open fails).
  Open(path, _access, returning ? _creation & ~FILE_TRUNCATE : _creation, _share, _permission,
       _options | FILE_OPTION_NOFOLLOW);
  if (key > _latestKey) _latestKey = key;
  if (_append || returning) {
    log_internal::SetAppendMode(*this, "CPeriodSysFile::SwitchPeriod");
    SeekEnd(0);
  }
  log_internal::PurgePeriodFilesIn(_directory, _keep, _prefix, _suffix);
}

// ---------------------------------------------------------------------------
// CPeriodCFile
// ---------------------------------------------------------------------------

CPeriodCFile::CPeriodCFile(const stringEx& directory, int32_t kind, uint32_t keep,
                           const stringEx& prefix, const stringEx& suffix,
                           const stringEx& mode) KL_NOTHROW : _directory(directory),
                                                              _kind(kind),
                                                              _keep(keep),
                                                              _periodTime(CTime::INVALID),
                                                              _periodKey(0),
                                                              _latestKey(INT64_MIN),
                                                              _prefix(prefix),
                                                              _suffix(suffix),
                                                              _mode(mode),
                                                              _open(false) {}

bool CPeriodCFile::IsNewPeriod(const CTime& time) const KL_NOTHROW {
  return !_open || PeriodKey(time, _kind, GetLocalTimeZone()) != _periodKey;
}

void CPeriodCFile::SwitchPeriod(const CTime& time, bool force)
    KL_THROWS(dirExp, cfileExp, timeExp) {
  const int16_t zone = GetLocalTimeZone();
  const int64_t key = PeriodKey(time, _kind, zone);
  if (!force && _open && key == _periodKey) return;
  _periodTime = time;
  _periodKey = key;
  const bool returning = key <= _latestKey;
  const stringEx path = log_internal::PeriodFilePath(
      _directory, MakePeriodFileName(time, _kind, _prefix, _suffix, zone));
  OpenNoFollow(path, returning ? AppendingMode(_mode) : _mode);
  _open = true;
  if (key > _latestKey) _latestKey = key;
  log_internal::PurgePeriodFilesIn(_directory, _keep, _prefix, _suffix);
}

}  // namespace Kelu
