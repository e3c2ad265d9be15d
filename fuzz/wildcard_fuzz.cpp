// Wildcard matching, all four forms: the narrow and wide matchers agree with
// each other and with a reference matcher written here from the matching
// rules (a table over text and pattern positions, no backtracking).
//
// Rules the reference follows: text and pattern end at their first NUL; a
// position at or past the end matches nothing, not even a lone run wildcard
// (but a text whose NUL stands at the position is an empty text that the
// empty pattern and run wildcards match); the run wildcard takes any run, also an empty one; the
// single wildcard takes one element and is compared unfolded; the escape makes
// the next pattern element literal, and an escape ending the pattern matches
// nothing; a character that is both the run wildcard and the escape is the run
// wildcard, one that is both the escape and the single wildcard is the escape.
// Case folding: narrow tolower of the byte as a signed char (bytes from 0x80
// compare unchanged), wide UnicodeFoldCase; so with nocase the narrow and wide
// matchers differ on Latin-1 letters, which the check leaves out.
//
// The narrow UTF-8 form (no escape) against a reference of its own: where the
// single wildcard stands, it takes the valid UTF-8 sequence that starts there
// (one byte where none does), and the run wildcard takes any run of such
// steps; literals and folding as above.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "string/stringex.h"
#include "string/unicode.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

template <class T>
T Fold(T c);
template <>
char Fold(char c) {
  return static_cast<char>(std::tolower(static_cast<signed char>(c)));
}
template <>
wchar_t Fold(wchar_t c) {
  return Kelu::UnicodeFoldCase(c);
}

template <class T>
struct Chars {
  T any_char, any_run, escape;
  bool use_escape, nocase;
};

enum Kind { kRun, kAny, kLiteral, kNever };
template <class T>
struct Token {
  Kind kind;
  T ch;
};

template <class T>
bool Reference(const std::basic_string<T>& text_in, size_t pos, const std::basic_string<T>& pat_in,
               const Chars<T>& c) {
  if (pos >= text_in.size()) return false;
  std::basic_string<T> text = text_in.substr(pos);
  text = text.substr(0, text.find(T(0)));
  const std::basic_string<T> pat = pat_in.substr(0, pat_in.find(T(0)));

  std::vector<Token<T>> tokens;
  for (size_t i = 0; i < pat.size(); ++i) {
    const T ch = pat[i];
    if (ch == c.any_run) tokens.push_back({kRun, ch});
    else if (c.use_escape && ch == c.escape) {
      if (i + 1 < pat.size()) tokens.push_back({kLiteral, pat[++i]});
      else tokens.push_back({kNever, ch});
    } else if (ch == c.any_char) tokens.push_back({kAny, ch});
    else tokens.push_back({kLiteral, ch});
  }
  // can[j]: the first i text elements can be matched by the first j tokens.
  const size_t n = text.size(), m = tokens.size();
  std::vector<char> prev(m + 1, 0), cur(m + 1, 0);
  prev[0] = 1;
  for (size_t j = 1; j <= m; ++j) prev[j] = prev[j - 1] && tokens[j - 1].kind == kRun;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = 0;
    const T t = text[i - 1];
    for (size_t j = 1; j <= m; ++j) {
      const Token<T>& k = tokens[j - 1];
      switch (k.kind) {
        case kRun: cur[j] = cur[j - 1] || prev[j]; break;
        case kAny: cur[j] = prev[j - 1]; break;
        case kNever: cur[j] = 0; break;
        case kLiteral:
          cur[j] = prev[j - 1] && (c.nocase ? Fold(k.ch) == Fold(t) : k.ch == t);
          break;
      }
    }
    prev.swap(cur);
  }
  return prev[m] != 0;
}

bool ReferenceUtf8(const std::string& text_in, size_t pos, const std::string& pat_in,
                   const Chars<char>& c) {
  if (pos >= text_in.size()) return false;
  std::string text = text_in.substr(pos);
  text = text.substr(0, text.find('\0'));
  const std::string pat = pat_in.substr(0, pat_in.find('\0'));
  const size_t n = text.size(), m = pat.size();
  // reach[i][j]: the first i bytes of text can be matched by the first j of pat.
  std::vector<std::vector<char>> reach(n + 1, std::vector<char>(m + 1, 0));
  reach[0][0] = 1;
  for (size_t i = 0; i <= n; ++i) {
    const size_t step =
        i == n ? 0
               : std::max<size_t>(1, Kelu::Utf8SequenceLength(
                                         reinterpret_cast<const unsigned char*>(text.data()) + i,
                                         n - i));
    for (size_t j = 0; j < m; ++j) {
      if (!reach[i][j]) continue;
      const char ch = pat[j];
      if (ch == c.any_run) {
        reach[i][j + 1] = 1;
        if (i < n) reach[i + step][j] = 1;
      } else if (ch == c.any_char) {
        if (i < n) reach[i + step][j + 1] = 1;
      } else if (i < n && (c.nocase ? Fold(ch) == Fold(text[i]) : ch == text[i])) {
        reach[i + 1][j + 1] = 1;
      }
    }
  }
  return reach[n][m] != 0;
}

template <class T, class S>
bool AllForms(const S& text, const S& pattern, size_t pos, const Chars<T>& c) {
  bool result;
  size_t out = 12345;
  if (c.use_escape) {
    result = text.wildcard_match(pattern, pos, c.any_char, c.any_run, c.escape, c.nocase);
    const bool with_pos =
        text.wildcard_match(pattern, &out, pos, c.any_char, c.any_run, c.escape, c.nocase);
    KELU_FUZZ_CHECK(result == with_pos);
  } else {
    result = text.wildcard_match(pattern, pos, c.any_char, c.any_run, c.nocase);
    const bool with_pos = text.wildcard_match(pattern, &out, pos, c.any_char, c.any_run, c.nocase);
    KELU_FUZZ_CHECK(result == with_pos);
  }
  // The position is written on success only, and lies in the matched text;
  // on a text empty up to its NUL it is the position after a run wildcard,
  // else the index before the position (the last element of an empty text),
  // so npos at position 0.
  size_t nul = pos;
  while (nul < text.size() && text[nul] != T(0)) ++nul;
  if (!result) KELU_FUZZ_CHECK(out == 12345);
  else if (nul == pos) KELU_FUZZ_CHECK(out == pos - 1 || out == pos);
  else KELU_FUZZ_CHECK(out >= pos && out <= nul);
  return result;
}

bool Ascii(const std::string& s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) > 127) return false;
  return true;
}

// Bytes 0xF0 to 0xFF of the narrow input stand for wide units beyond Latin-1
// in the wide-only check, so that Unicode folding is exercised.
const wchar_t kWideUnits[16] = {0x130, 0x131, 0x17F, 0x212A, 0x3A3, 0x3C2, 0x3C3, 0x1E9E,
                                0xDF,  0x10400, 0x10428, 0xD800, 0xFFFF, 0x7FFFFFFF,
                                static_cast<wchar_t>(0x80000000u), static_cast<wchar_t>(-1)};

std::wstring WideUnits(const std::string& s) {
  std::wstring w;
  for (unsigned char ch : s) w.push_back(ch >= 0xF0 ? kWideUnits[ch - 0xF0] : wchar_t(ch));
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // Usually the customary ? * and \, sometimes any three bytes.
  const bool custom = in.Byte() < 32;
  Chars<char> c{'?', '*', '\\', in.Bool(), in.Bool()};
  if (custom) {
    c.any_char = static_cast<char>(in.Byte());
    c.any_run = static_cast<char>(in.Byte());
    c.escape = static_cast<char>(in.Byte());
  }
  const size_t pos = in.Pick(3);
  std::string pattern = in.Until('\x01');
  std::string text = in.Rest();
  if (pattern.size() > 200) pattern.resize(200);
  if (text.size() > 200) text.resize(200);

  const Exact<char> et(text), ep(pattern);
  const stringEx nt = kelu_fuzz::View(et), np = kelu_fuzz::View(ep);
  const bool narrow = AllForms(nt, np, pos, c);
  KELU_FUZZ_CHECK(narrow == Reference(text, pos, pattern, c));
  KELU_FUZZ_CHECK(nt.wildcard_match_utf8(np, pos, c.any_char, c.any_run, c.nocase) ==
                  ReferenceUtf8(text, pos, pattern, c));

  const auto widen = [](char ch) { return static_cast<wchar_t>(static_cast<unsigned char>(ch)); };
  const Chars<wchar_t> wc{widen(c.any_char), widen(c.any_run), widen(c.escape), c.use_escape,
                          c.nocase};
  const Exact<wchar_t> wt(kelu_fuzz::Widen(text)), wp(kelu_fuzz::Widen(pattern));
  const bool wide = AllForms(kelu_fuzz::View(wt), kelu_fuzz::View(wp), pos, wc);
  if (!c.nocase || (Ascii(text) && Ascii(pattern))) KELU_FUZZ_CHECK(wide == narrow);

  const std::wstring ut = WideUnits(text), up = WideUnits(pattern);
  const Exact<wchar_t> xt(ut), xp(up);
  KELU_FUZZ_CHECK(AllForms(kelu_fuzz::View(xt), kelu_fuzz::View(xp), pos, wc) ==
                  Reference(ut, pos, up, wc));
  return 0;
}
