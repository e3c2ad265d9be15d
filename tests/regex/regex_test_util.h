// Helpers of the regular-expression compile tests: compile a pattern in the
// narrow or the wide instance, capture the debug tree dump, read colours.
#ifndef KELU_TESTS_REGEX_REGEX_TEST_UTIL_H_
#define KELU_TESTS_REGEX_REGEX_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "regex/internal/rx_front.h"
#include "regex/regex.h"

namespace Kelu {
namespace rx_test {

// ASCII text widened one unit per byte (bytes above 0x7F as their value).
inline std::wstring Widen(const std::string& text) {
  std::wstring w;
  for (unsigned char c : text) w.push_back(static_cast<wchar_t>(c));
  return w;
}

inline std::basic_string<char> As(const std::string& text, char) { return text; }
inline std::basic_string<wchar_t> As(const std::string& text, wchar_t) { return Widen(text); }

// A handle that releases its program.
struct Compiled {
  rx_handle handle;
  int code = -1;
  Compiled() { handle.magic = 0; }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { rx_free(&handle); }
};

template <class Char>
int CompileInto(Compiled* c, const std::basic_string<Char>& pattern, int flags) {
  c->code = rx_compile(&c->handle, pattern.data(), pattern.size(), flags);
  return c->code;
}

template <class Char>
int CompileCode(const std::string& pattern, int flags) {
  Compiled c;
  return CompileInto(&c, As(pattern, Char()), flags);
}

// The tree as the debug dump shows it after numbering ("TREE FIXED").
template <class Char>
std::string FixedTree(const std::string& pattern, int flags, int* code = nullptr) {
  Compiled c;
  testing::internal::CaptureStdout();
  const int r = CompileInto(&c, As(pattern, Char()), flags | RX_DEBUG_DUMP);
  const std::string out = testing::internal::GetCapturedStdout();
  if (code != nullptr) *code = r;
  const std::string heading = "========= TREE FIXED ==========\n";
  const size_t at = out.find(heading);
  if (at == std::string::npos) return std::string();
  // The automata's headings follow the tree.
  const size_t tree = at + heading.size();
  const size_t next = out.find("\n\n\n=========", tree);
  return out.substr(tree, next == std::string::npos ? std::string::npos : next - tree);
}

template <class Char>
const rx_colour_map<Char>* MapOf(const Compiled& c) {
  return static_cast<const rx_colour_map<Char>*>(c.handle.program->cmap);
}

// Compiles and matches; returns the code and, on a match, the spans of the
// first `slots` slots as "b-e" separated by blanks ("-" for an unset one).
template <class Char>
int Match(const std::string& pattern, int flags, const std::string& subject, std::string* spans,
          int eflags = 0, size_t slots = 10) {
  Compiled c;
  const int code = CompileInto(&c, As(pattern, Char()), flags);
  if (code != 0) return 100 + code;
  const std::basic_string<Char> s = As(subject, Char());
  rx_match m[32];
  for (rx_match& x : m) x.start = x.end = -7;
  rx_details details;
  const int r = rx_exec(&c.handle, s.data(), s.size(), &details, slots, m, eflags);
  if (spans != nullptr) {
    spans->clear();
    const size_t shown = slots < c.handle.group_count + 1 ? slots : c.handle.group_count + 1;
    for (size_t i = 0; r == 0 && i < shown; ++i) {
      if (!spans->empty()) *spans += ' ';
      *spans += m[i].start == -1 ? std::string("-")
                                 : std::to_string(m[i].start) + "-" + std::to_string(m[i].end);
    }
  }
  return r;
}

}  // namespace rx_test
}  // namespace Kelu

#endif  // KELU_TESTS_REGEX_REGEX_TEST_UTIL_H_
