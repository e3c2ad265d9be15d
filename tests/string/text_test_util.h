// Helpers of the text-family tests: build narrow or wide strings from ASCII
// literals so one table of cases serves both text classes, and read them back.
#ifndef KELU_TESTS_STRING_TEXT_TEST_UTIL_H_
#define KELU_TESTS_STRING_TEXT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "string/stringex.h"
#include "string_test_util.h"

namespace kelu_test {

// An owned string of class S holding the characters of text (widened for
// wstringEx: each char becomes the unit of the same value as unsigned char).
template <class S>
S Text(const char* text, size_t len) {
  S s;
  s.reserve(len + 1);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(static_cast<typename S::value_type>(static_cast<unsigned char>(text[i])));
  }
  return s;
}

template <class S>
S Text(const char* text) {
  return Text<S>(text, std::strlen(text));
}

// The content as a narrow std::string (wide units are cut to their low byte;
// the tests compare ASCII texts only).
template <class S>
std::string Ascii(const S& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(static_cast<char>(s.data()[i]));
  return out;
}

using TextTypes = ::testing::Types<Kelu::stringEx, Kelu::wstringEx>;

}  // namespace kelu_test

#endif  // KELU_TESTS_STRING_TEXT_TEST_UTIL_H_
