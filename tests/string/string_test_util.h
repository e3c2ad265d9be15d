// Helpers shared by the string tests: content of a buffer as a standard string.
#ifndef KELU_TESTS_STRING_STRING_TEST_UTIL_H_
#define KELU_TESTS_STRING_STRING_TEST_UTIL_H_

#include <string>

#include "string/bytex.h"
#include "string/stringex.h"

namespace kelu_test {

inline std::string Str(const Kelu::stringEx& s) { return std::string(s.c_str(), s.size()); }
inline std::wstring WStr(const Kelu::wstringEx& s) { return std::wstring(s.c_str(), s.size()); }
inline std::string Bytes(const Kelu::byteEx& b) {
  return b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Kelu::byteEx MakeBytes(const char* s) {
  return Kelu::byteEx(reinterpret_cast<const unsigned char*>(s), std::char_traits<char>::length(s));
}

// True when the owned text buffer holds its terminator behind the content.
template <class B>
bool Terminated(const B& b) {
  return b.data() != nullptr && b.data()[b.size()] == 0;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_STRING_STRING_TEST_UTIL_H_
