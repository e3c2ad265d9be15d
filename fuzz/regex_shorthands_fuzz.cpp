// The string classes' expansion of backslash shorthands in a pattern, under
// the compile flags that change how the engine reads brackets and comments
// (extended, basic, advanced, literal, expanded):
// - it reads nothing past the pattern, narrow and wide;
// - the two classes give the same text and the same answer for a pattern
//   whose bytes are taken as wide units of the same value;
// - a literal pattern stays as it is;
// - in the basic and extended syntaxes a pattern without '[', '#', '(' or a
//   director expands exactly as the table restore does (outside brackets
//   nothing is new);
// - expanding an accepted result again changes nothing: what an expansion
//   puts in never moves a bracket's or a comment's end;
// - in advanced syntax, whose engine reads most shorthands itself with the
//   same meaning, a pattern the engine compiles expands to one that compiles
//   and finds the same matches in sample subjects (leaving out the codes the
//   engine reads otherwise; a '-' after a set escaped for the engine, which
//   would take "[\w-~]" as a range from '_').
#include <cctype>
#include <cstdint>
#include <cstring>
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
                      Kelu::RX_EXTENDED | Kelu::RX_EXPANDED,
                      Kelu::RX_ADVANCED | Kelu::RX_EXPANDED | Kelu::RX_NEWLINE | Kelu::RX_ICASE,
                      Kelu::RX_BASIC | Kelu::RX_EXPANDED};

template <class T, class D>
bool Expand(const std::basic_string<T>& pattern, int flags, std::basic_string<T>* out) {
  const Exact<T> exact(pattern);
  D p = kelu_fuzz::View(exact);
  const bool accepted = Kelu::ExpandRegexShorthands<T>(p, D::REGEX_SHORTHANDS, flags);
  out->assign(p.c_str(), p.size());
  return accepted;
}

// The pattern as the advanced engine reads it with the meaning the table
// gives its shorthands, in *engine; false when it has none: a code the engine
// reads otherwise ("\a" is a bell there, "\x" a hexadecimal character, ...)
// or embedded options that leave the advanced syntax. A '-' after a set is
// escaped, a member where the engine would take a range.
bool EngineForm(const std::string& pattern, std::string* engine) {
  const size_t open = pattern.compare(0, 4, "***:") == 0 ? 4 : 0;
  bool literal = pattern.compare(0, 4, "***=") == 0;
  if (pattern.compare(open, 2, "(?") == 0) {
    for (size_t i = open + 2;
         i < pattern.size() && std::isalpha(static_cast<unsigned char>(pattern[i])); ++i) {
      if (pattern[i] == 'b' || pattern[i] == 'e') return false;
      if (pattern[i] == 'q') literal = true;
    }
  }
  if (literal) {
    *engine = pattern;
    return true;
  }
  engine->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    engine->push_back(pattern[i]);
    if (pattern[i] != '\\' || i + 1 == pattern.size()) continue;
    const char code = pattern[++i];
    if (std::strchr("aluxpoOALUXP<>", code) != nullptr) return false;
    engine->push_back(code);
    if (code == 'c' && i + 1 < pattern.size()) {
      engine->push_back(pattern[++i]);
    } else if (std::strchr("dsw", code) != nullptr && i + 1 < pattern.size() &&
               pattern[i + 1] == '-') {
      engine->push_back('\\');
    }
  }
  return true;
}

// A subject the pattern likely matches: a sample character for each
// shorthand, the rest as written.
std::string Witness(const std::string& pattern) {
  static const char kCodes[] = "dDsSwWtnrvb";
  static const char kSamples[] = "5x aa.\t\n\r\v\b";
  std::string w;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char* code = i + 1 < pattern.size() && pattern[i] == '\\'
                           ? std::strchr(kCodes, pattern[i + 1])
                           : nullptr;
    if (code != nullptr && *code != '\0') {
      w.push_back(kSamples[code - kCodes]);
      ++i;
    } else {
      w.push_back(pattern[i]);
    }
  }
  return w;
}

struct Matches {
  int code;
  Kelu::rx_match m[10];
};

Matches Run(const Kelu::rx_handle& h, const std::string& subject) {
  static const char kEmpty[1] = {0};
  const Exact<char> exact(subject);
  Matches r;
  std::memset(r.m, 0, sizeof r.m);
  r.code = Kelu::rx_exec(&h, exact.size() != 0 ? exact.data() : kEmpty, exact.size(), nullptr,
                         10, r.m, 0);
  return r;
}

// The engine's own reading of pattern against that of its expansion.
void CheckAgainstEngine(const std::string& pattern, const std::string& expanded, bool accepted,
                        int flags) {
  std::string engine;
  if (!EngineForm(pattern, &engine)) return;
  Kelu::rx_handle native;
  if (Kelu::rx_compile(&native, engine.data(), engine.size(), flags) != 0) return;
  KELU_FUZZ_CHECK(accepted);
  Kelu::rx_handle ours;
  const int code = Kelu::rx_compile(&ours, expanded.data(), expanded.size(), flags);
  KELU_FUZZ_CHECK(code == 0 || code == Kelu::RX_ESPACE);
  if (code == 0) {
    KELU_FUZZ_CHECK(ours.group_count == native.group_count);
    const size_t slots = native.group_count + 1 < 10 ? native.group_count + 1 : 10;
    const std::string subjects[] = {pattern, Witness(pattern), "", "a-~_{}", "a\tb a\r\nb #5",
                                    "C:\\data\x1c" "d"};
    for (const std::string& subject : subjects) {
      const Matches a = Run(native, subject);
      const Matches b = Run(ours, subject);
      if (a.code == Kelu::RX_ESPACE || b.code == Kelu::RX_ESPACE) continue;
      KELU_FUZZ_CHECK(a.code == b.code);
      if (a.code != 0) continue;
      for (size_t g = 0; g < slots; ++g) {
        KELU_FUZZ_CHECK(a.m[g].start == b.m[g].start && a.m[g].end == b.m[g].end);
      }
    }
    Kelu::rx_free(&ours);
  }
  Kelu::rx_free(&native);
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

  if ((flags & Kelu::RX_LITERAL) != 0 || pattern.compare(0, 4, "***=") == 0) {
    KELU_FUZZ_CHECK(accepted && narrow == pattern);
  }
  if ((flags & (Kelu::RX_ADVANCED_BIT | Kelu::RX_LITERAL | Kelu::RX_EXPANDED)) == 0 &&
      pattern.find_first_of("[#(") == std::string::npos && pattern.compare(0, 3, "***") != 0) {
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
  if ((flags & Kelu::RX_ADVANCED) == Kelu::RX_ADVANCED && pattern.size() <= 256) {
    CheckAgainstEngine(pattern, narrow, accepted, flags);
  }
  return 0;
}
