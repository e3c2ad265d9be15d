// The string classes' expansion of backslash shorthands in a pattern, under
// the compile flags that change how the engine reads brackets and comments
// (extended, basic, advanced, literal, expanded):
// - it reads nothing past the pattern, narrow and wide;
// - the two classes give the same text and the same answer for a pattern
//   whose bytes are taken as wide units of the same value;
// - a pattern without '[', '#' or '(' expands exactly as the table restore
//   does (outside brackets nothing is new);
// - expanding an accepted result again changes nothing: what an expansion
//   puts in never moves a bracket's or a comment's end.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "regex/internal/shorthands.h"
#include "regex/regex.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

const int kFlags[] = {Kelu::RX_EXTENDED,
                      Kelu::RX_BASIC,
                      Kelu::RX_ADVANCED,
                      Kelu::RX_LITERAL,
                      Kelu::RX_ADVANCED | Kelu::RX_EXPANDED,
                      Kelu::RX_EXTENDED | Kelu::RX_EXPANDED};

template <class T, class D>
bool Expand(const std::basic_string<T>& pattern, int flags, std::basic_string<T>* out) {
  const Exact<T> exact(pattern);
  D p = kelu_fuzz::View(exact);
  const bool accepted = Kelu::ExpandRegexShorthands<T>(p, D::REGEX_SHORTHANDS, flags);
  out->assign(p.c_str(), p.size());
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int flags = kFlags[in.Pick(sizeof kFlags / sizeof kFlags[0])];
  std::string pattern = in.Rest();
  if (pattern.size() > 4096) pattern.resize(4096);

  std::string narrow;
  const bool accepted = Expand<char, stringEx>(pattern, flags, &narrow);
  std::wstring wide;
  const bool wide_accepted = Expand<wchar_t, wstringEx>(kelu_fuzz::Widen(pattern), flags, &wide);
  KELU_FUZZ_CHECK(wide_accepted == accepted);
  KELU_FUZZ_CHECK(wide == kelu_fuzz::Widen(narrow));

  if (pattern.find_first_of("[#(") == std::string::npos) {
    stringEx restored = kelu_fuzz::S(pattern);
    restored.restore_by_table('\\', stringEx::REGEX_SHORTHANDS, false, true);
    KELU_FUZZ_CHECK(accepted);
    KELU_FUZZ_CHECK(kelu_fuzz::Str(restored) == narrow);
  }
  if (accepted) {
    std::string again;
    const bool again_accepted = Expand<char, stringEx>(narrow, flags, &again);
    KELU_FUZZ_CHECK(again_accepted);
    KELU_FUZZ_CHECK(again == narrow);
  }
  return 0;
}
