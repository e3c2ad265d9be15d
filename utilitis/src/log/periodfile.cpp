#include "log/periodfile.h"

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

int64_t LocalValue(const CTime& time) KL_NOTHROW {
  return time.GetValue() + static_cast<int64_t>(GetLocalTimeZone()) * 60000000LL;
}

// Floor division, so that times before 1970 fall into their own period.
int64_t Quotient(int64_t value, int64_t unit) KL_NOTHROW {
  int64_t q = value / unit;
  if (value % unit != 0 && value < 0) --q;
  return q;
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
                            const stringEx& suffix) KL_THROWS(timeExp) {
  stringEx name(prefix);
  const char* format = PeriodFormat(kind);
  if (format != nullptr) {
    stringEx text;
    time.Format(text, stringEx(stringEx::ATTACH, format), CTime::LOCAL_TZ);
    name.append(text);
  }
  name.append(suffix);
  if (name.empty()) name.assign("Invalid_Period_File_Name");
  return name;
}

bool IsSamePeriod(const CTime& a, const CTime& b, int32_t kind) KL_NOTHROW {
  switch (kind) {
    case PERIOD_HOUR:
      return Quotient(LocalValue(a), kHour) == Quotient(LocalValue(b), kHour);
    case PERIOD_DAY:
      return static_cast<uint32_t>(Quotient(LocalValue(a), kDay)) ==
             static_cast<uint32_t>(Quotient(LocalValue(b), kDay));
    case PERIOD_WEEK:
      return a.GetWeekStart(1, CTime::LOCAL_TZ).GetValue() ==
             b.GetWeekStart(1, CTime::LOCAL_TZ).GetValue();
    case PERIOD_MONTH: return a.IsSameMonth(b, CTime::LOCAL_TZ);
    case PERIOD_YEAR: return a.GetYear(CTime::LOCAL_TZ) == b.GetYear(CTime::LOCAL_TZ);
    case PERIOD_CENTURY: return a.GetCentury(CTime::LOCAL_TZ) == b.GetCentury(CTime::LOCAL_TZ);
    default: return true;
  }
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
      _prefix(prefix),
      _suffix(suffix),
      _access(access),
      _creation(creation),
      _share(share),
      _permission(permission),
      _options(options) {}

bool CPeriodSysFile::IsNewPeriod(const CTime& time) const KL_NOTHROW {
  if (GetDescriptor() == -1) return true;
  return !IsSamePeriod(_periodTime, time, _kind);
}

void CPeriodSysFile::SwitchPeriod(const CTime& time, bool force)
    KL_THROWS(dirExp, sysfileExp, timeExp) {
  if (!force && !IsNewPeriod(time)) return;
  _periodTime = time;
  const stringEx path =
      log_internal::PeriodFilePath(_directory, MakePeriodFileName(time, _kind, _prefix, _suffix));
  // A link planted at the period's name is not followed (the open fails).
  Open(path, _access, _creation, _share, _permission, _options | FILE_OPTION_NOFOLLOW);
  if (_append) {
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
                                                              _prefix(prefix),
                                                              _suffix(suffix),
                                                              _mode(mode),
                                                              _open(false) {}

bool CPeriodCFile::IsNewPeriod(const CTime& time) const KL_NOTHROW {
  if (!_open) return true;
  return !IsSamePeriod(_periodTime, time, _kind);
}

void CPeriodCFile::SwitchPeriod(const CTime& time, bool force)
    KL_THROWS(dirExp, cfileExp, timeExp) {
  if (!force && !IsNewPeriod(time)) return;
  _periodTime = time;
  const stringEx path =
      log_internal::PeriodFilePath(_directory, MakePeriodFileName(time, _kind, _prefix, _suffix));
  OpenNoFollow(path, _mode);
  _open = true;
  log_internal::PurgePeriodFilesIn(_directory, _keep, _prefix, _suffix);
}

}  // namespace Kelu
