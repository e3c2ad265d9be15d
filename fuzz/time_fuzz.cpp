// Time texts: formatting any value with any format string (narrow and wide
// agree, a format without '%' comes back unchanged, each escape writes a
// bounded text), span formatting likewise (the sign is not shown), and the
// month, weekday and zone names: reading what was written gives the value
// back, and any text is read as the reference below reads it.
//
// Known: a zone of 100 hours or more is written with more than two digits of
// hours, which the reader does not take back; zones beyond 99:59 are not
// round-tripped.
#include <cctype>
#include <string>

#include "fuzz_util.h"
#include "string/stringex.h"
#include "time/time.h"

namespace {

using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};
const char* const kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                             "thursday", "friday", "saturday"};
const char kPads[] = {' ', '\t', '\n', '\v', '\r', '\0'};

bool Blank(char c) {
  for (char p : kPads)
    if (c == p) return true;
  return false;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// -1 when the text names no month (weekday).
int ReferenceMonth(const std::string& text) {
  std::string t = Trim(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const unsigned long n = stringEx(t.data(), t.size()).to_ulong(0, stringEx::npos, 10, nullptr);
  for (int m = 0; m < 12; ++m)
    if (t == kMonths[m] || t == std::string(kMonths[m], 3) || n == static_cast<unsigned long>(m + 1))
      return m + 1;
  return -1;
}

int ReferenceWeekDay(const std::string& text) {
  std::string t = Trim(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const long n = stringEx(t.data(), t.size()).to_long(0, stringEx::npos, 10, nullptr);
  for (int d = 0; d < 7; ++d)
    if (t == kDays[d] || t == std::string(kDays[d], 3) || n == (d == 0 ? 7 : d)) return d;
  return -1;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Up to two digits at p; p moves past them.
int TwoDigits(const std::string& t, size_t& p) {
  int v = 0;
  for (int k = 0; k < 2 && p < t.size() && Digit(t[p]); ++k) v = v * 10 + (t[p++] - '0');
  return v;
}

int ReferenceZone(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) return CTime::LOCAL_TZ;
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.compare(0, 4, "NOTZ") == 0) return 0;
  size_t p;
  if (t.compare(0, 3, "UTC") == 0 || t.compare(0, 3, "GMT") == 0 || t.compare(0, 3, "CUT") == 0 ||
      t.compare(0, 3, "TAI") == 0)
    p = 3;
  else if (t.compare(0, 2, "UT") == 0)
    p = 2;
  else if (Digit(t[0]) || t[0] == '+' || t[0] == '-')
    p = 0;
  else
    return CTime::LOCAL_TZ;
  if (p == t.size()) return 0;
  const bool negative = t[p] == '-';
  if (t[p] == '-' || t[p] == '+') ++p;
  if (p == t.size() || !Digit(t[p])) return 0;
  const int hours = TwoDigits(t, p);
  int minutes = 0;
  if (p < t.size()) {
    const size_t colon = t.find(':', p);
    if (colon != std::string::npos) p = colon + 1;
    if (p < t.size() && Digit(t[p])) minutes = TwoDigits(t, p);
  }
  if (hours > 23 || minutes > 59) return 0;  // no clock is that far off
  const int offset = hours * 60 + minutes;
  return negative ? -offset : offset;
}

template <class F>
int Reads(F read, const std::string& text) {
  try {
    return read(stringEx(text.data(), text.size()));
  } catch (const Kelu::timeExp& e) {
    KELU_FUZZ_CHECK(e.code == 3);
    return -1;
  }
}

// Letters in the case the input asks for, blanks around.
std::string Dress(std::string name, Input& in) {
  for (char& c : name)
    if (in.Bool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string s;
  for (unsigned k = in.Pick(3); k > 0; --k) s += kPads[in.Pick(6)];
  s += name;
  for (unsigned k = in.Pick(3); k > 0; --k) s += kPads[in.Pick(6)];
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Kelu::SetLocalTimeZone(75);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8 | in.Byte();
  const int16_t zone = static_cast<int16_t>(in.Byte() << 8 | in.Byte());

  // Names written and read back.
  const int month = 1 + static_cast<int>(in.Pick(12)), day = static_cast<int>(in.Pick(7));
  KELU_FUZZ_CHECK(CTime::StrToMonth(CTime::MonthToStr(month)) == month);
  KELU_FUZZ_CHECK(CTime::StrToWeekDay(CTime::WeekDayToStr(day)) == day);
  const std::string mname = in.Bool() ? kMonths[month - 1] : std::string(kMonths[month - 1], 3);
  KELU_FUZZ_CHECK(Reads(CTime::StrToMonth, Dress(mname, in)) == month);
  const std::string dname = in.Bool() ? kDays[day] : std::string(kDays[day], 3);
  KELU_FUZZ_CHECK(Reads(CTime::StrToWeekDay, Dress(dname, in)) == day);
  const stringEx zname = CTime::TimeZoneToStr(zone);
  if (zone == CTime::LOCAL_TZ || (zone > -24 * 60 && zone < 24 * 60))  // less than a day off
    KELU_FUZZ_CHECK(CTime::StrToTimeZone(zname) == zone);

  const std::string text = in.Rest();
  // Any text as a name.
  KELU_FUZZ_CHECK(Reads(CTime::StrToMonth, text) == ReferenceMonth(text));
  KELU_FUZZ_CHECK(Reads(CTime::StrToWeekDay, text) == ReferenceWeekDay(text));
  KELU_FUZZ_CHECK(CTime::StrToTimeZone(stringEx(text.data(), text.size())) == ReferenceZone(text));

  // Any text as a format.
  const stringEx format(text.data(), text.size());
  const wstringEx wformat = kelu_fuzz::W(kelu_fuzz::Widen(text));
  const CTime time(static_cast<int64_t>(bits));
  stringEx out("x");
  wstringEx wout;
  time.Format(out, format, zone);
  time.Format(wout, wformat, zone);
  KELU_FUZZ_CHECK(out.size() >= 1 && out[0] == 'x');
  const std::string formatted = kelu_fuzz::Str(out).substr(1);
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wout) == kelu_fuzz::Widen(formatted));
  KELU_FUZZ_CHECK(formatted.size() <= 6 * text.size());
  if (text.find('%') == std::string::npos) KELU_FUZZ_CHECK(formatted == text);

  const int64_t span = static_cast<int64_t>(bits);
  stringEx sout, nout;
  wstringEx wsout;
  CTimeSpan(span).Format(sout, format);
  CTimeSpan(span).Format(wsout, wformat);
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wsout) == kelu_fuzz::Widen(kelu_fuzz::Str(sout)));
  KELU_FUZZ_CHECK(sout.size() <= 11 * text.size());
  if (span != INT64_MIN) {
    CTimeSpan(-span).Format(nout, format);
    KELU_FUZZ_CHECK(nout == sout);
  }
  if (text.find('%') == std::string::npos) KELU_FUZZ_CHECK(kelu_fuzz::Str(sout) == text);
  return 0;
}
