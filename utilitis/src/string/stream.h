// Standard stream input and output of the text classes, behaving as the
// standard library's operators for its own strings: the inserters honour
// width, fill and adjustment; the extractor reads one word (width limits
// it); getline reads up to a delimiter. Failures only set the stream state
// (and throw what the stream's exception mask asks for).
// Thread-safety: as the stream and the string involved.
#ifndef KELU_STRING_STREAM_H_
#define KELU_STRING_STREAM_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <type_traits>

#include "string/stringex.h"

namespace Kelu {

// Writes s (embedded NULs included), padded with the stream's fill to its
// width; the width is reset to 0. badbit when a write fails.
std::ostream& operator<<(std::ostream& os, const stringEx& s);
std::wostream& operator<<(std::wostream& os, const wstringEx& s);

// Reads one word into s (emptied first): whitespace is skipped as skipws says,
// the word ends at whitespace (left in the stream), at end of input (eofbit)
// or after width() characters when width() > 0. failbit when nothing was
// stored; then s keeps its content if the stream could not be read at all.
std::istream& operator>>(std::istream& is, stringEx& s);
std::wistream& operator>>(std::wistream& is, wstringEx& s);

// Reads a line into s (emptied first) up to delim, which is taken and not
// stored. eofbit at end of input, with failbit when nothing was taken.
std::istream& getline(std::istream& is, stringEx& s, char delim = '\n');
std::wistream& getline(std::wistream& is, wstringEx& s, wchar_t delim = L'\n');

// Writes a 64-bit value in the stream's base (hex or oct alone, else decimal)
// with upper-case digits and a '-' in decimal only, through the string
// inserter (width, fill and adjustment apply). The stream's own operator<<
// is preferred for a plain `os << v`; call these explicitly:
//   Kelu::operator<<(std::cout << std::hex, int64_t(-255))  // "FF"
template <class I>
typename std::enable_if<std::is_same<I, int64_t>::value || std::is_same<I, uint64_t>::value,
                        std::ostream&>::type
operator<<(std::ostream& os, const I& value);

extern template std::ostream& operator<< <int64_t>(std::ostream&, const int64_t&);
extern template std::ostream& operator<< <uint64_t>(std::ostream&, const uint64_t&);

}  // namespace Kelu

#endif  // KELU_STRING_STREAM_H_
