// Test helper: the library's text strings as standard strings for assertions,
// and standard strings as the library's for arguments (zero units kept).
#ifndef KELU_TESTS_COMMON_TEXT_H_
#define KELU_TESTS_COMMON_TEXT_H_

#include <string>

#include "string/stringex.h"

namespace kelu_test {

inline std::string Str(const Kelu::stringEx& s) { return std::string(s.c_str(), s.size()); }
inline std::wstring WStr(const Kelu::wstringEx& s) { return std::wstring(s.c_str(), s.size()); }
inline Kelu::stringEx S(const std::string& s) { return Kelu::stringEx(s.data(), s.size()); }
inline Kelu::wstringEx W(const std::wstring& s) { return Kelu::wstringEx(s.data(), s.size()); }

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_TEXT_H_
