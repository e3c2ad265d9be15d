// Helpers shared by the fuzz targets: a reader that takes option bytes from
// the front of the input, views and copies of the rest, and the check that
// reports a broken property.
//
// A target defines LLVMFuzzerTestOneInput (and, when it needs to set up the
// process once, LLVMFuzzerInitialize). It is linked with libFuzzer in a
// -DKELU_FUZZ=ON build and with replay_main.cpp otherwise, which feeds it the
// files of its corpus directory.
#ifndef KELU_FUZZ_FUZZ_UTIL_H_
#define KELU_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "string/stringex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kelu_fuzz {

// Ends the run with a message when a property does not hold: libFuzzer keeps
// the input as a crash, the replay test fails.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define KELU_FUZZ_CHECK(cond) \
  do {                        \
    if (!(cond)) ::kelu_fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Reads an input from the front: option bytes one at a time (0 once the input
// is used up), then the rest as text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  bool Bool() { return Byte() & 1; }
  // A value in [0, n).
  unsigned Pick(unsigned n) { return n == 0 ? 0 : Byte() % n; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // The next n bytes (fewer at the end).
  std::string Take(size_t n) {
    if (n > Left()) n = Left();
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // Text up to the next byte equal to sep (consumed) or the end.
  std::string Until(char sep) {
    const uint8_t* q = p_;
    while (q < end_ && *q != static_cast<uint8_t>(sep)) ++q;
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(q - p_));
    p_ = q < end_ ? q + 1 : q;
    return s;
  }
  std::string Rest() { return Take(Left()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bytes in a heap block of exactly their size, so that a read past the end is
// caught by AddressSanitizer; View() lends them to a string without a
// terminator behind them.
template <class T>
class Exact {
 public:
  explicit Exact(const std::basic_string<T>& s) : v_(s.begin(), s.end()) {}
  const T* data() const { return v_.empty() ? nullptr : v_.data(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<T> v_;
};

inline Kelu::stringEx View(const Exact<char>& e) {
  return e.size() == 0 ? Kelu::stringEx() : Kelu::stringEx(Kelu::stringEx::ATTACH, e.data(), e.size());
}
inline Kelu::wstringEx View(const Exact<wchar_t>& e) {
  return e.size() == 0 ? Kelu::wstringEx()
                       : Kelu::wstringEx(Kelu::wstringEx::ATTACH, e.data(), e.size());
}

inline std::string Str(const Kelu::stringEx& s) { return std::string(s.c_str(), s.size()); }
inline std::wstring WStr(const Kelu::wstringEx& s) { return std::wstring(s.c_str(), s.size()); }
inline Kelu::stringEx S(const std::string& s) { return Kelu::stringEx(s.data(), s.size()); }
inline Kelu::wstringEx W(const std::wstring& s) { return Kelu::wstringEx(s.data(), s.size()); }

// Each byte as one wide unit of the same value (0 to 255).
inline std::wstring Widen(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

// Whether the two instances of the regular-expression engine must agree on
// a pattern: ASCII only, and no numeric escapes (the narrow instance keeps 8
// signed bits of them, so "\200" is a back reference there and an octal
// character in the wide instance).
inline bool RegexComparable(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c > 127) return false;
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if ((next >= '0' && next <= '9') || next == 'x' || next == 'u' || next == 'U') return false;
    }
  }
  return true;
}

}  // namespace kelu_fuzz

#endif  // KELU_FUZZ_FUZZ_UTIL_H_
