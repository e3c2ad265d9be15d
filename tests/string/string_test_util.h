// Helpers shared by the string tests: the text forms of common/text.h and the
// byte string as a standard string and back.
#ifndef KELU_TESTS_STRING_STRING_TEST_UTIL_H_
#define KELU_TESTS_STRING_STRING_TEST_UTIL_H_

#include <string>

#include "common/text.h"
#include "string/bytex.h"
#include "string/stringex.h"

namespace kelu_test {

inline std::string Bytes(const Kelu::byteEx& b) {
  return b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The bytes of a narrow text, for the byte class's pointer arguments.
inline const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
// A byte string of n characters at s, or of s's characters (zero bytes kept).
inline Kelu::byteEx MakeBytes(const char* s, size_t n) { return Kelu::byteEx(U(s), n); }
inline Kelu::byteEx MakeBytes(const std::string& s) { return MakeBytes(s.data(), s.size()); }

// True when the owned text buffer holds its terminator behind the content.
template <class B>
bool Terminated(const B& b) {
  return b.data() != nullptr && b.data()[b.size()] == 0;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_STRING_STRING_TEST_UTIL_H_
