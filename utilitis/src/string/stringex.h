// The library's text strings: stringEx (char, text in the system encoding) and
// wstringEx (4-byte wchar_t, one UTF-32 unit per element). Both are
// copy-on-write buffers (string/buffer.h) that keep a zero element behind their
// content; their algorithm families are declared once, in basic_text below.
//
// Thread-safety: copies may be used and released from different threads; one
// object is used by one thread at a time.
#ifndef KELU_STRING_STRINGEX_H_
#define KELU_STRING_STRINGEX_H_

#include <cstddef>

#include "string/buffer.h"
#include "string/throws.h"

namespace Kelu {

class stringEx;
class wstringEx;

// The members common to the two text classes, written once over the element
// type T (char or wchar_t) for the concrete class D (stringEx or wstringEx).
//
// Where new families go: add the family's member declarations to this class in
// a section of its own (a banner comment naming the family, as below), and put
// the definitions in a source file of their own, string/<family>.cpp, written
// as templates over <T, D> and explicitly instantiated for both classes:
//
//   // string/trim.cpp
//   template <class T, class D>
//   D basic_text<T, D>::trim_view() const { ... }
//
//   #define KELU_TRIM_MEMBERS(T, D) template D basic_text<T, D>::trim_view() const;
//   KELU_INSTANTIATE_TEXT_FAMILY(KELU_TRIM_MEMBERS)
//
// The algorithms themselves belong in string/internal/ as templates over
// (const T* data, size_t size), so that byteEx can reuse them for its byte
// forms. Static character tests (stringEx::is_space and the like) are static
// members of a section here as well.
template <class T, class D>
class basic_text : public basic_buffer<T, D> {
  using base = basic_buffer<T, D>;

 public:
  using base::base;
  using base::operator=;
  constexpr basic_text() KL_NOTHROW {}

  // ---------------------------------------------------------------------------
  // Concatenation
  // ---------------------------------------------------------------------------

  // a followed by b, in one exact allocation. Throws std::bad_alloc.
  friend D operator+(const D& a, const D& b) {
    D result;
    result.reserve(a.size() + b.size() + 1);
    if (!a.empty()) result.append(a);
    if (!b.empty()) result.append(b);
    return result;
  }

  // ---------------------------------------------------------------------------
  // Families of the text classes follow, one section each.
  // ---------------------------------------------------------------------------
};

// Expands FAMILY(T, D) once for each text class: FAMILY is a macro that lists
// the explicit instantiations of a family's members (see basic_text).
#define KELU_INSTANTIATE_TEXT_FAMILY(FAMILY) \
  FAMILY(char, ::Kelu::stringEx)             \
  FAMILY(wchar_t, ::Kelu::wstringEx)

// Narrow text in the system encoding.
class stringEx : public basic_text<char, stringEx> {
 public:
  using basic_text::basic_text;
  using basic_text::operator=;
  constexpr stringEx() KL_NOTHROW {}

  // The process-wide empty string (four zero words, valid before any static
  // initialiser runs). Operations that have no result return a copy of it.
  static const stringEx EMPTY;
};

// Wide text, one UTF-32 unit per element.
class wstringEx : public basic_text<wchar_t, wstringEx> {
 public:
  using basic_text::basic_text;
  using basic_text::operator=;
  constexpr wstringEx() KL_NOTHROW {}

  // The process-wide empty wide string.
  static const wstringEx EMPTY;
};

static_assert(sizeof(stringEx) == 32 && sizeof(wstringEx) == 32, "a string is four words");

extern template class basic_buffer<char, stringEx>;
extern template class basic_buffer<wchar_t, wstringEx>;

}  // namespace Kelu

#endif  // KELU_STRING_STRINGEX_H_
