#include "log/periodfile.h"

#include <stdint.h>

#include <algorithm>

#include "platform/nocancel.h"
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
// empty it or write from its start begins with 'a' instead, and one that
// asks for a new file ('x') takes the file there.
stringEx AppendingMode(const stringEx& mode) {
  const size_t flags = std::min(mode.find(','), mode.size());
  const bool update = mode.find('+') < flags;
  if (mode.empty() || (mode[0] == 'r' && !update)) return mode;
  stringEx appending(mode, 0, 1);
  appending[0] = 'a';
  for (size_t i = 1; i < mode.size(); ++i) {
    if (i >= flags || mode[i] != 'x') appending.push_back(mode[i]);
  }
  return appending;
}

// The reading of a period text: p advances over what was read.
bool Literal(const char*& p, const char* end, const char* text) KL_NOTHROW {
  for (; *text != '\0'; ++text, ++p)
    if (p >= end || *p != *text) return false;
  return true;
}
// Exactly two digits, a number from min to max.
bool TwoDigits(const char*& p, const char* end, int32_t min, int32_t max,
               int32_t& value) KL_NOTHROW {
  if (end - p < 2 || p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  value = (p[0] - '0') * 10 + (p[1] - '0');
  p += 2;
  return value >= min && value <= max;
}
// A year as %Y writes one of a period: from 1, no leading zero.
bool Year(const char*& p, const char* end, int32_t& year) KL_NOTHROW {
  if (p == end || *p < '1' || *p > '9') return false;
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > CTime::GetMaxYear()) return false;
  }
  year = static_cast<int32_t>(value);
  return true;
}
// The weeks of a year, weeks from Monday: the week of 31 December.
int32_t WeeksOf(int32_t year) KL_NOTHROW {
  CTime last;
  last.Set(year, 12, 31, 0, 0, 0, 0, 0);
  return last.GetWeekOfYear(1, 0);
}

// Whether [p, end) is a period text of kind.
bool IsPeriodText(const char* p, const char* end, int32_t kind) KL_NOTHROW {
  int32_t year, month, n;
  if (kind == PERIOD_CENTURY && !Literal(p, end, "Century-")) return false;
  if (!Year(p, end, year)) return false;
  switch (kind) {
    case PERIOD_YEAR:
    case PERIOD_CENTURY:
      break;
    case PERIOD_WEEK:
      if (!Literal(p, end, "-Week") || !TwoDigits(p, end, 1, WeeksOf(year), n)) return false;
      break;
    case PERIOD_MONTH:
    case PERIOD_DAY:
    case PERIOD_HOUR:
      if (!Literal(p, end, "-") || !TwoDigits(p, end, 1, 12, month)) return false;
      if (kind == PERIOD_MONTH) break;
      if (!Literal(p, end, "-") || !TwoDigits(p, end, 1, CTime::GetNumOfDays(month, year), n))
        return false;
      if (kind == PERIOD_DAY) break;
      if (!Literal(p, end, "_") || !TwoDigits(p, end, 0, 23, n)) return false;
      break;
    default:
      return false;
  }
  return p == end;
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

bool IsPeriodFileName(const stringEx& name, int32_t kind, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const char* text = name.c_str();
  return IsPeriodText(text + prefix.size(), text + name.size() - suffix.size(), kind);
}

void log_internal::CPeriodRun::Note(int64_t key, const stringEx& name) {
  if (key > latestKey_) latestKey_ = key;
  openName_ = name;
  if (name.compare(greatestName_) > 0) greatestName_ = name;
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
  const bool open = GetDescriptor() != -1;
  if (!force && open && key == _periodKey) return;
  _periodTime = time;
  _periodKey = key;
  const stringEx name = MakePeriodFileName(time, _kind, _prefix, _suffix, zone);
  if (!force && open && name == _run.OpenName()) {
    _run.Note(key, name);
    return;
  }
  // A file that the run has had open keeps what it holds: it is neither
  // emptied nor written over from its start, and is taken though the
  // creation values ask for a new file.
  const bool continuing = _run.Continues(key, name);
  const stringEx path = log_internal::PeriodFilePath(_directory, name);
  // A link planted at the period's name is not followed (the open fails).
  // Only a regular file is taken, and nothing else at the name waited for (a
  // FIFO without a peer would stop every thread that logs).
  __OpenRegular("CPeriodSysFile::SwitchPeriod", path, _access,
                continuing ? _creation & ~(FILE_TRUNCATE | FILE_EXCLUSIVE) : _creation, _share,
                _permission, _options | FILE_OPTION_NOFOLLOW);
  _run.Note(key, name);
  if (_append || continuing) {
    log_internal::SetAppendMode(*this, "CPeriodSysFile::SwitchPeriod");
    SeekEnd(0);
  }
  log_internal::PurgePeriodFilesIn(_directory, _keep, _prefix, _suffix, _kind, name);
  TakeUpCancellation();  // one held off while the last period's file closed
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
  const stringEx name = MakePeriodFileName(time, _kind, _prefix, _suffix, zone);
  if (!force && _open && name == _run.OpenName()) {
    _run.Note(key, name);
    return;
  }
  const bool continuing = _run.Continues(key, name);
  __OpenRegular("CPeriodCFile::SwitchPeriod", log_internal::PeriodFilePath(_directory, name),
                continuing ? AppendingMode(_mode) : _mode);
  _open = true;
  _run.Note(key, name);
  log_internal::PurgePeriodFilesIn(_directory, _keep, _prefix, _suffix, _kind, name);
  TakeUpCancellation();  // one held off while the last period's file closed
}

}  // namespace Kelu
