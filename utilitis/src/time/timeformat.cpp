// Text forms of times and spans: the '%' escapes of CTime::Format and
// CTimeSpan::Format, and the names of months, weekdays and zones both ways.
// Formatting runs the string classes' escape engine with a match command that
// answers each escape from a breakdown of the value (or from the span).

#include "string/ascii_case.h"
#include "string/errmsg.h"
#include "string/strmatchcmd.h"
#include "time/internal/timemath.h"
#include "time/time.h"

namespace Kelu {

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthFullNames[12] = {"january",   "february", "march",    "april",
                                             "may",       "june",     "july",     "august",
                                             "september", "october",  "november", "december"};
constexpr const char* kWeekDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekDayFullNames[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                              "thursday", "friday", "saturday"};

// Room for any number written below: sign and 20 digits.
constexpr size_t kNumberRoom = 24;

// Writes value in decimal, at least minDigits digits, so that it ends at end;
// returns its first element.
template <class C>
C* WriteUnsigned(C* end, uint64_t value, int minDigits) {
  C* p = end;
  do {
    *--p = static_cast<C>('0' + value % 10);
    value /= 10;
  } while (--minDigits > 0 || value != 0);
  return p;
}

// As printf's "%0<width>li": the sign counts towards the width.
template <class C>
C* WriteSigned(C* end, int64_t value, int width) {
  if (value >= 0) return WriteUnsigned(end, static_cast<uint64_t>(value), width);
  C* p = WriteUnsigned(end, 0 - static_cast<uint64_t>(value), width - 1);
  *--p = '-';
  return p;
}

// A zone offset in minutes as "+hhmm" or "-hhmm", ending at end; returns its
// first element.
template <class C>
C* WriteZoneOffset(C* end, int zone) {
  const int magnitude = zone < 0 ? -zone : zone;
  C* p = WriteUnsigned(end, static_cast<uint64_t>(magnitude % 60), 2);
  p = WriteUnsigned(p, static_cast<uint64_t>(magnitude / 60), 2);
  *--p = static_cast<C>(zone < 0 ? '-' : '+');
  return p;
}

// The replacement of one escape, written from the back into the command's own
// buffer. Store makes the engine's replacement string a view of it: nothing is
// allocated per escape, and the view stays valid until the next Start, by
// which time the engine has copied it.
template <class S>
class Replacement {
 public:
  using C = typename S::value_type;

  void Start() { first_ = buf_ + kNumberRoom; }
  void Store(S& out) const { out.attach(first_, static_cast<size_t>(buf_ + kNumberRoom - first_)); }

  void Unsigned(uint64_t value, int minDigits = 1) {
    first_ = WriteUnsigned(first_, value, minDigits);
  }
  void Signed(int64_t value, int width = 1) { first_ = WriteSigned(first_, value, width); }
  void ZoneOffset(int zone) { first_ = WriteZoneOffset(first_, zone); }
  void Text(const char* text) {
    const char* e = text;
    while (*e != 0) ++e;
    while (e != text) *--first_ = static_cast<C>(*--e);
  }

 private:
  C buf_[kNumberRoom];
  C* first_ = buf_ + kNumberRoom;  // written from the back
};

// What the two formatting commands share: the reply buffer and the length of
// the last match. Their Match always answers 1 (replace); an escape they do not
// know gets the empty replacement and length 0, so only its '%' vanishes.
template <class S>
class CEscapeCmdBase : public IStrMatchCmd<S> {
 public:
  size_t GetMatchLength() override { return length_; }

 protected:
  // Starts the reply to one escape, taking length characters unless changed.
  Replacement<S>& Begin(size_t length) {
    length_ = length;
    reply_.Start();
    return reply_;
  }
  // Hands the reply to the engine.
  int Reply(S& replacement) {
    reply_.Store(replacement);
    return 1;
  }

  size_t length_ = 0;

 private:
  Replacement<S> reply_;
};

// Answers the time escapes from the fields of one value.
template <class S>
class CTimeStrEscapeCmd : public CEscapeCmdBase<S> {
 public:
  explicit CTimeStrEscapeCmd(const TIME_FIELDS* fields) : fields_(fields) {}

  int Match(const S& text, S& replacement) override {
    const TIME_FIELDS& f = *fields_;
    const auto next = text.size() > 1 ? text[1] : 0;
    Replacement<S>& r = this->Begin(1);
    switch (text[0]) {
      case 'Y':
        r.Signed(f.year);
        break;
      case 'y':
        r.Signed(f.year >= 1970 && f.year <= 2038 ? f.year % 100 : f.year, 2);
        break;
      case 'M':
        r.Unsigned(f.month, 2);
        break;
      case 'A':
        r.Text(kMonthNames[f.month - 1]);
        break;
      case 'd':
        r.Unsigned(f.day, 2);
        break;
      case 'D':
        r.Unsigned(f.dayOfYear, 3);
        break;
      case 'W':
        r.Unsigned(f.weekDay == 0 ? 7 : f.weekDay);
        break;
      case 'B':
        r.Text(kWeekDayNames[f.weekDay]);
        break;
      case 'w':
        if (next == 'm' || next == 's') {
          r.Unsigned(time_internal::WeekOfYear(f, next == 'm' ? 1 : 0), 2);
          this->length_ = 2;
        } else {
          this->length_ = 0;
        }
        break;
      case 'H':
        r.Unsigned(f.hour, 2);
        break;
      case 'h':
        r.Unsigned(f.hour % 12 == 0 ? 12 : f.hour % 12);
        break;
      case 'T':
        r.Unsigned(f.minute, 2);
        break;
      case 'S':
        r.Unsigned(f.second, 2);
        break;
      case 'm':
      case 'u':
        if (next == 's') {
          r.Unsigned(text[0] == 'm' ? f.microsecond / 1000 : f.microsecond, text[0] == 'm' ? 3 : 6);
          this->length_ = 2;
        } else {
          this->length_ = 0;
        }
        break;
      case 'P':
        r.Text(f.hour < 12 ? "AM" : "PM");
        break;
      case 'p':
        r.Text(f.hour < 12 ? "am" : "pm");
        break;
      case 'Z':
        r.ZoneOffset(f.zone);
        break;
      case 'z':
        r.Signed(f.zone);
        break;
      case 'C':
        r.Signed(time_internal::Century(f.year));
        break;
      default:
        this->length_ = 0;
        break;
    }
    return this->Reply(replacement);
  }

 private:
  const TIME_FIELDS* fields_;
};

// Answers the span escapes from the magnitude of one span. The magnitude is
// kept unsigned, so the smallest span shows the same figures as the largest.
template <class S>
class CTimeSpanStrEscapeCmd : public CEscapeCmdBase<S> {
 public:
  explicit CTimeSpanStrEscapeCmd(uint64_t span) : span_(span) {}

  int Match(const S& text, S& replacement) override {
    Replacement<S>& r = this->Begin(0);
    const uint64_t days = span_ / US_PER_DAY;
    const auto at = [&text](size_t i) { return i < text.size() ? text[i] : 0; };
    if (text[0] == 'W') {
      r.Unsigned(days / 7);
      this->length_ = 1;
    } else if (text[0] == 's' && at(1) == 'T' && at(2) == 'H') {
      r.Unsigned(span_ / US_PER_HOUR);
      this->length_ = 3;
    } else if (text[0] == 'T' || text[0] == 'P') {
      const bool total = text[0] == 'T';
      this->length_ = 2;
      switch (at(1)) {
        case 'D':
          r.Unsigned(total ? days : days % 7);
          break;
        case 'H':
          r.Unsigned(total ? span_ / US_PER_HOUR : span_ % US_PER_DAY / US_PER_HOUR, 2);
          break;
        case 'M':
          r.Unsigned(total ? span_ / US_PER_MINUTE : span_ % US_PER_HOUR / US_PER_MINUTE,
                     total ? 1 : 2);
          break;
        case 'S':
          r.Unsigned(total ? span_ / US_PER_SECOND : span_ % US_PER_MINUTE / US_PER_SECOND,
                     total ? 1 : 2);
          break;
        case 'm':
        case 'u':
          if (at(2) != 's') {
            this->length_ = 0;
          } else if (at(1) == 'm') {
            r.Unsigned(total ? span_ / 1000 : span_ % US_PER_SECOND / 1000, total ? 1 : 3);
            this->length_ = 3;
          } else {
            r.Unsigned(total ? span_ : span_ % 1000, total ? 1 : 3);
            this->length_ = 3;
          }
          break;
        default:
          this->length_ = 0;
          break;
      }
    }
    return this->Reply(replacement);
  }

 private:
  uint64_t span_;
};

template <class S>
void FormatTime(const CTime& value, S& out, const S& format, int16_t zone) {
  TIME_FIELDS fields;
  CTime::__BreakDown(value, fields, zone);
  CTimeStrEscapeCmd<S> cmd(&fields);
  format.substitute_escapes_append_to(out, '%', cmd, true, false);
}

template <class S>
void FormatSpan(int64_t span, S& out, const S& format) {
  const uint64_t magnitude = span < 0 ? 0 - static_cast<uint64_t>(span) : span;
  CTimeSpanStrEscapeCmd<S> cmd(magnitude);
  format.substitute_escapes_append_to(out, '%', cmd, true, false);
}

// The text without leading and trailing whitespace, as a view.
stringEx Trimmed(const stringEx& text) { return text.trim_right_view().trim_left_view(); }

// The index of the name that text spells (three letters or in full, any case
// of the ASCII letters) or whose number the text begins with; -1 when there is
// none.
int FindName(const stringEx& text, long number, const char* const* names,
             const char* const* fullNames, const long* numbers, int count) {
  for (int i = 0; i < count; ++i) {
    if (AsciiEqualsNoCase(text, names[i]) || AsciiEqualsNoCase(text, fullNames[i]) ||
        number == numbers[i]) {
      return i;
    }
  }
  return -1;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At most two decimal digits from pos (which holds one); pos moves past them.
int ReadTwoDigits(const stringEx& text, size_t& pos) {
  int value = text[pos++] - '0';
  if (pos < text.size() && IsDigit(text[pos])) value = value * 10 + (text[pos++] - '0');
  return value;
}

}  // namespace

void CTime::Format(stringEx& out, const stringEx& format, int16_t zone) const KL_THROWS(timeExp) {
  FormatTime(*this, out, format, zone);
}

void CTime::Format(wstringEx& out, const wstringEx& format, int16_t zone) const KL_THROWS(timeExp) {
  FormatTime(*this, out, format, zone);
}

void CTimeSpan::Format(stringEx& out, const stringEx& format) const KL_THROWS(timeExp) {
  FormatSpan(_span, out, format);
}

void CTimeSpan::Format(wstringEx& out, const wstringEx& format) const KL_THROWS(timeExp) {
  FormatSpan(_span, out, format);
}

stringEx CTime::MonthToStr(int32_t month) KL_THROWS(timeExp) {
  if (month < 1 || month > 12) {
    throw timeExp(
        CErrMsg("CTime::MonthToStr", "Unknown Month : " + CErrMsg::Number(month)).OneLine(), 4);
  }
  return stringEx(stringEx::ATTACH, kMonthNames[month - 1]);
}

stringEx CTime::WeekDayToStr(int32_t weekDay) KL_THROWS(timeExp) {
  if (weekDay < 0 || weekDay > 6) {
    throw timeExp(
        CErrMsg("CTime::WeekDayToStr", "Unknown Weekday : " + CErrMsg::Number(weekDay)).OneLine(),
        4);
  }
  return stringEx(stringEx::ATTACH, kWeekDayNames[weekDay]);
}

int32_t CTime::StrToMonth(const stringEx& text) KL_THROWS(timeExp) {
  static const long kNumbers[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const stringEx t = Trimmed(text);
  // Read unsigned: a '-' wraps the number out of the months' range.
  const long number = static_cast<long>(t.to_ulong());
  const int i = FindName(t, number, kMonthNames, kMonthFullNames, kNumbers, 12);
  if (i < 0) throw timeExp(CErrMsg("CTime::StrToMonth", "Unknown Month : " + text).OneLine(), 3);
  return i + 1;
}

int32_t CTime::StrToWeekDay(const stringEx& text) KL_THROWS(timeExp) {
  // The numbers of the "W" escape: 7 for Sunday, 1 to 6 for Monday to Saturday.
  static const long kNumbers[7] = {7, 1, 2, 3, 4, 5, 6};
  const stringEx t = Trimmed(text);
  const int i = FindName(t, t.to_long(), kWeekDayNames, kWeekDayFullNames, kNumbers, 7);
  if (i < 0)
    throw timeExp(CErrMsg("CTime::StrToWeekDay", "Unknown Weekday : " + text).OneLine(), 3);
  return i;
}

int16_t CTime::StrToTimeZone(const stringEx& text) KL_THROWS(timeExp) {
  const stringEx t = Trimmed(text);
  if (t.empty()) return LOCAL_TZ;
  if (AsciiStartsWithNoCase(t, "NOTZ")) return 0;
  size_t p;
  if (AsciiStartsWithNoCase(t, "UTC") || AsciiStartsWithNoCase(t, "GMT") ||
      AsciiStartsWithNoCase(t, "CUT") || AsciiStartsWithNoCase(t, "TAI")) {
    p = 3;
  } else if (AsciiStartsWithNoCase(t, "UT")) {
    p = 2;
  } else if (IsDigit(t[0]) || t[0] == '+' || t[0] == '-') {
    p = 0;
  } else {
    return LOCAL_TZ;  // a zone name this module does not know
  }
  if (p == t.size()) return 0;
  const bool west = t[p] == '-';
  if (west || t[p] == '+') ++p;
  if (p == t.size() || !IsDigit(t[p])) return 0;
  const int hours = ReadTwoDigits(t, p);
  int minutes = 0;
  if (p < t.size()) {
    const size_t colon = t.find(':', p);
    if (colon != stringEx::npos) p = colon + 1;
    if (p < t.size() && IsDigit(t[p])) minutes = ReadTwoDigits(t, p);
  }
  // No clock is a day or more off UTC, and an hour has 60 minutes.
  if (hours > 23 || minutes > 59) return 0;
  const int offset = hours * 60 + minutes;
  return static_cast<int16_t>(west ? -offset : offset);
}

stringEx CTime::TimeZoneToStr(int16_t zone) KL_THROWS(timeExp) {
  if (zone == LOCAL_TZ) return stringEx(stringEx::ATTACH, "Local");
  if (zone == 0) return stringEx(stringEx::ATTACH, "UTC");
  char buf[kNumberRoom];
  const char* first = WriteZoneOffset(buf + kNumberRoom, zone);
  return stringEx("UTC").append(first, static_cast<size_t>(buf + kNumberRoom - first));
}

}  // namespace Kelu
