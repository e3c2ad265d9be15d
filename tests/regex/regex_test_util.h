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
  return at == std::string::npos ? std::string() : out.substr(at + heading.size());
}

template <class Char>
const rx_colour_map<Char>* MapOf(const Compiled& c) {
  return static_cast<const rx_colour_map<Char>*>(c.handle.program->cmap);
}

}  // namespace rx_test
}  // namespace Kelu

#endif  // KELU_TESTS_REGEX_REGEX_TEST_UTIL_H_
