// Number parsing and formatting: the narrow and wide parsers agree, formatting
// then parsing gives the value back, and on the subset both accept the
// parsers agree with strtoll, strtoull and strtod.
//
// Known, intended differences from the C library (not checked):
// - a radix of 16 takes no "0x" prefix (only radix -1 detects 0x, 0b, 0 and a
//   bare x or b); strtol takes "0x" in base 16;
// - whitespace is NUL, TAB, LF, VT, CR and space (no form feed); the text is
//   a counted window, so a NUL does not end it;
// - without digits, end is where the digits would have begun (after blanks,
//   sign and prefix), not the start of the text;
// - an unsigned overflow after a minus sign gives 1 (all ones negated), not
//   all ones;
// - to_double: no hexadecimal, infinity or NaN forms; "1e" takes the "e" and
//   "." alone takes the point (the value and errno are strtod's, to the bit);
// - the wide parsers take every Unicode control and space unit as blank.
#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "string/numbers.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

const int kRadixes[] = {-1, 2, 8, 10, 16, 36, 3, 7, 35, 0, 1, 37};

bool NarrowBlank(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

// The bytes the wide parsers take as blank and the narrow ones do not become
// spaces, so that the narrow result predicts the wide one.
std::string NarrowTwin(const std::string& s) {
  std::string t(s);
  for (char& c : t) {
    if (wstringEx::is_space(static_cast<wchar_t>(static_cast<unsigned char>(c))) &&
        !NarrowBlank(static_cast<unsigned char>(c)))
      c = ' ';
  }
  return t;
}

struct Parsed {
  uint64_t value;
  size_t end;
  int err;
};

template <class S>
Parsed ToLong(const S& s, size_t pos, size_t len, int radix, bool is_unsigned) {
  Parsed p{0, 12345, 0};
  errno = 0;
  p.value = is_unsigned ? static_cast<uint64_t>(s.to_ulong(pos, len, radix, &p.end))
                        : static_cast<uint64_t>(s.to_long(pos, len, radix, &p.end));
  p.err = errno;
  return p;
}

template <class S>
Parsed Whole(const S& s, int radix, bool is_unsigned) {
  Parsed p{0, 12345, 0};
  errno = 0;
  if (is_unsigned) {
    uint64_t v;
    p.value = Kelu::StringToNumber(v, s, radix, &p.end);
  } else {
    int64_t v;
    p.value = static_cast<uint64_t>(Kelu::StringToNumber(v, s, radix, &p.end));
  }
  p.err = errno;
  return p;
}

bool Same(const Parsed& a, const Parsed& b) {
  return a.value == b.value && a.end == b.end && a.err == b.err;
}

// Where the digits begin after blanks and one sign; npos when the text ends.
size_t DigitsStart(const std::string& s, bool* negative) {
  size_t i = 0;
  while (i < s.size() && NarrowBlank(static_cast<unsigned char>(s[i]))) ++i;
  *negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
  return i;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

void CheckAgainstStrtol(const std::string& text, int radix) {
  if (radix < 2 || radix > 36) return;
  // The common subset: no NUL (strtol stops there), no blank the two treat
  // apart, no "0x" in radix 16, and a digit where the digits begin.
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == 0 || u == '\f' || (!NarrowBlank(u) && std::isspace(u))) return;
  }
  bool negative;
  const size_t i = DigitsStart(text, &negative);
  if (i >= text.size() || DigitValue(text[i]) >= radix) return;
  if (radix == 16 && text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X'))
    return;
  const stringEx s(text.data(), text.size());

  errno = 0;
  char* cend;
  const long long expect = std::strtoll(text.c_str(), &cend, radix);
  const int expect_err = errno;
  const Parsed got = ToLong(s, 0, stringEx::npos, radix, false);
  KELU_FUZZ_CHECK(static_cast<uint64_t>(expect) == got.value);
  KELU_FUZZ_CHECK(static_cast<size_t>(cend - text.c_str()) == got.end);
  KELU_FUZZ_CHECK(expect_err == got.err);

  errno = 0;
  const unsigned long long uexpect = std::strtoull(text.c_str(), &cend, radix);
  const int uexpect_err = errno;
  const Parsed ugot = ToLong(s, 0, stringEx::npos, radix, true);
  KELU_FUZZ_CHECK(static_cast<size_t>(cend - text.c_str()) == ugot.end);
  KELU_FUZZ_CHECK(uexpect_err == ugot.err);
  if (!(negative && uexpect_err == ERANGE)) KELU_FUZZ_CHECK(uexpect == ugot.value);
  else KELU_FUZZ_CHECK(ugot.value == 1);
}

// The plain decimal form both read alike: blanks, sign, digits with at most
// one point, an exponent with digits; nothing that strtod reads on.
bool PlainDecimal(const std::string& s, size_t* length) {
  bool negative;
  size_t i = DigitsStart(s, &negative);
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j]))) return false;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    i = j;
  }
  *length = i;
  return true;
}

// On that form to_double gives strtod's double in the C locale, bit for bit,
// and its errno: subnormals, overflow and underflow included.
void CheckAgainstStrtod(const std::string& text) {
  for (char c : text)
    if (c == 0 || c == '\f' || (!NarrowBlank(static_cast<unsigned char>(c)) &&
                                std::isspace(static_cast<unsigned char>(c))))
      return;
  size_t length;
  if (!PlainDecimal(text, &length)) return;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  KELU_FUZZ_CHECK(c_locale != static_cast<locale_t>(0));
  errno = 0;
  char* cend;
  const double expect = strtod_l(text.c_str(), &cend, c_locale);
  const int expect_err = errno;
  const stringEx s(text.data(), text.size());
  size_t end = 12345;
  errno = 0;
  const double got = s.to_double(0, stringEx::npos, &end);
  KELU_FUZZ_CHECK(errno == expect_err);
  KELU_FUZZ_CHECK(end == length);
  KELU_FUZZ_CHECK(static_cast<size_t>(cend - text.c_str()) == length);
  KELU_FUZZ_CHECK(std::memcmp(&got, &expect, sizeof got) == 0);
}

// Formatting then parsing gives the value back; narrow and wide text agree.
void CheckRoundTrip(Input& in) {
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8 | in.Byte();
  const int radix = 2 + static_cast<int>(in.Pick(35));
  const int64_t sv = static_cast<int64_t>(bits);

  stringEx u, sn;
  Kelu::NumberAppendTo(bits, u, radix);
  Kelu::NumberAppendTo(sv, sn, radix);
  stringEx m;
  m.append_integer(static_cast<long>(sv), radix);
  KELU_FUZZ_CHECK(m == sn);
  KELU_FUZZ_CHECK(Kelu::NumberToString(sv, radix) == sn);
  wstringEx wu, wsn;
  Kelu::NumberAssignTo(bits, wu, radix);
  Kelu::NumberAssignTo(sv, wsn, radix);
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wu) == kelu_fuzz::Widen(kelu_fuzz::Str(u)));
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wsn) == kelu_fuzz::Widen(kelu_fuzz::Str(sn)));

  uint64_t back;
  size_t end;
  errno = 0;
  Kelu::StringToNumber(back, u, radix, &end);
  KELU_FUZZ_CHECK(back == bits && end == u.size() && errno == 0);
  Kelu::StringToNumber(back, wu, radix, &end);
  KELU_FUZZ_CHECK(back == bits && end == wu.size() && errno == 0);
  // A negative value keeps its sign in radix 10 only; elsewhere its
  // magnitude is written.
  const uint64_t magnitude = sv < 0 ? 0 - bits : bits;
  if (radix == 10) {
    int64_t sback;
    Kelu::StringToNumber(sback, sn, radix, &end);
    KELU_FUZZ_CHECK(sback == sv && end == sn.size() && errno == 0);
    KELU_FUZZ_CHECK(sn.to_long(0, stringEx::npos, 10, nullptr) == sv);
  } else {
    Kelu::StringToNumber(back, sn, radix, &end);
    KELU_FUZZ_CHECK(back == magnitude && end == sn.size() && errno == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int radix = kRadixes[in.Pick(sizeof(kRadixes) / sizeof(kRadixes[0]))];
  const bool is_unsigned = in.Bool();
  const size_t pos = in.Pick(4);
  const uint8_t len_byte = in.Byte();
  const size_t len = len_byte >= 64 ? stringEx::npos : len_byte;
  CheckRoundTrip(in);
  const std::string text = in.Rest();

  // Views without a terminator: nothing may read past the window.
  const Exact<char> narrow(text);
  const Exact<char> twin(NarrowTwin(text));
  const Exact<wchar_t> wide(kelu_fuzz::Widen(text));
  const stringEx n = kelu_fuzz::View(narrow);
  const stringEx t = kelu_fuzz::View(twin);
  const wstringEx w = kelu_fuzz::View(wide);

  // The members and the free parser read the same numbers; the wide forms
  // read what the narrow ones read once the extra wide blanks are spaces.
  const Parsed pn = ToLong(n, pos, len, radix, is_unsigned);
  const Parsed pt = ToLong(t, pos, len, radix, is_unsigned);
  const Parsed pw = ToLong(w, pos, len, radix, is_unsigned);
  KELU_FUZZ_CHECK(Same(pt, pw));
  if (pos >= text.size()) KELU_FUZZ_CHECK(pn.value == 0 && pn.end == 12345);
  else KELU_FUZZ_CHECK(pn.end >= pos && pn.end <= text.size());
  // (On an empty text the member leaves end alone; the free parser sets 0.)
  if (!text.empty())
    KELU_FUZZ_CHECK(Same(Whole(n, radix, is_unsigned), ToLong(n, 0, stringEx::npos, radix, is_unsigned)));
  KELU_FUZZ_CHECK(Same(Whole(t, radix, is_unsigned), Whole(w, radix, is_unsigned)));

  size_t dn = 12345, dw = 12345;
  errno = 0;
  const double vn = t.to_double(pos, len, &dn);
  const int en = errno;
  errno = 0;
  const double vw = w.to_double(pos, len, &dw);
  KELU_FUZZ_CHECK(dn == dw && en == errno);
  KELU_FUZZ_CHECK((std::isnan(vn) && std::isnan(vw)) || (vn == vw && std::signbit(vn) == std::signbit(vw)));
  n.to_double(pos, len, nullptr);

  CheckAgainstStrtol(text, radix);
  CheckAgainstStrtod(text);
  return 0;
}
