// Text helpers of the text-conversion component.
#include "TextConv/internal/textutil.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "string/errmsg.h"

namespace Kelu {
namespace textconv {

namespace {

inline signed char Fold(char c) {
  return static_cast<signed char>(std::tolower(static_cast<unsigned char>(c)));
}

inline bool IsBlank(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

}  // namespace

int CompareNoCase(const char* a, size_t na, const char* b, size_t nb) {
  const size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    const signed char ca = Fold(a[i]);
    const signed char cb = Fold(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool EqualsNoCase(const stringEx& a, const char* b) {
  const size_t nb = stringEx::length_of(b);
  return a.size() == nb && CompareNoCase(a.data(), a.size(), b, nb) == 0;
}

bool HasCodePagePrefix(const stringEx& name) {
  return name.size() >= 2 && Fold(name[0]) == 'c' && Fold(name[1]) == 'p';
}

uint32_t CodePageOfCPName(const stringEx& name) {
  const char* p = name.data();
  const size_t n = name.size();
  size_t i = 2;
  while (i < n && IsBlank(p[i])) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  // Accumulate the magnitude, saturating at the signed 64-bit limits.
  const uint64_t limit = negative ? static_cast<uint64_t>(LLONG_MAX) + 1 : LLONG_MAX;
  uint64_t value = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(p[i] - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  const uint64_t result = negative ? 0 - value : value;
  return static_cast<uint32_t>(result);
}

stringEx CPName(uint32_t codePage) { return stringEx("CP").append(Decimal(codePage)); }

stringEx Decimal(uint64_t value) { return CErrMsg::Number(static_cast<unsigned long long>(value)); }

stringEx SignedDecimal(int64_t value) { return CErrMsg::Number(static_cast<long long>(value)); }

stringEx TrimView(const stringEx& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  if (first == last) return stringEx::EMPTY;
  return text.substr_view(first, last - first);
}

stringEx Owned(const stringEx& text) {
  stringEx copy(text);
  copy.make_owned();
  return copy;
}

void AppendSignExtended(wstringEx& out, const stringEx& in) {
  const size_t n = in.size();
  if (n == 0) return;
  const size_t old = out.size();
  out.reserve(old + n + 1);
  out.set_length(old + n);
  wchar_t* dst = const_cast<wchar_t*>(out.data()) + old;
  const char* src = in.data();
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(static_cast<signed char>(src[i]));
}

void AppendLowBytes(stringEx& out, const wstringEx& in) {
  const size_t n = in.size();
  if (n == 0) return;
  const size_t old = out.size();
  out.reserve(old + n + 1);
  out.set_length(old + n);
  char* dst = const_cast<char*>(out.data()) + old;
  const wchar_t* src = in.data();
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
}

stringEx HexUpper(const void* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  stringEx hex;
  if (n == 0) return hex;
  hex.reserve(2 * n + 1);
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    hex.push_back(kDigits[p[i] >> 4]);
    hex.push_back(kDigits[p[i] & 0x0F]);
  }
  return hex;
}

stringEx OneLineMessage(const char* where, const char* what) {
  stringEx text = CErrMsg(where, what).Text();
  text.set_length(text.size() - 1);  // the head's line feed
  return text;
}

}  // namespace textconv
}  // namespace Kelu
