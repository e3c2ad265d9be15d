// Case conversion, narrow/wide casts and raw byte appends of the text classes.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "string/bytex.h"
#include "string/internal/char_class.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

// Case mappings of one element: narrow bytes go to the C library as signed
// char values (bytes 0x80 and above arrive negative) and the low byte of the
// result is kept; wide units go through the Unicode tables.
inline int CaseArg(char c) { return static_cast<signed char>(c); }
inline wchar_t CaseArg(wchar_t c) { return c; }

template <class T>
T ToLowerElement(T c) {
  return static_cast<T>(internal::char_class<T>::to_lower(CaseArg(c)));
}
template <class T>
T ToUpperElement(T c) {
  return static_cast<T>(internal::char_class<T>::to_upper(CaseArg(c)));
}

// The casts of one unit: narrowing keeps the low byte, widening sign-extends.
inline char CastElement(wchar_t u, char*) { return static_cast<char>(u & 0xFF); }
inline wchar_t CastElement(char b, wchar_t*) {
  return static_cast<wchar_t>(static_cast<signed char>(b));
}

inline size_t LengthOf(const char* s) { return std::strlen(s); }
inline size_t LengthOf(const wchar_t* s) { return std::wcslen(s); }

// Makes [pos, pos + n) of s (clamped) private and terminated, and maps it.
template <class D, class Map>
D& MapRange(D& s, size_t pos, size_t n, Map map) {
  const size_t size = s.size();
  s.reserve(size + 1);
  auto* p = &s[0];
  p[size] = 0;
  if (pos >= size) return s;
  const size_t end = n > size - pos ? size : pos + n;
  for (size_t i = pos; i < end; ++i) p[i] = map(p[i]);
  return s;
}

// Appends n units of src cast to out's element. The room is reserved exactly
// (exact) or by the growth rule. A source lying in storage that the growth may
// move (out's own block, held by out alone) is copied out first.
template <class D, class U>
void AppendCast(D& out, const U* src, size_t n, bool exact) {
  using T = typename D::value_type;
  if (n == 0) return;
  const size_t size = out.size();
  if (out.use_count() == 1 &&
      reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(out.data()) <
          out.capacity() * sizeof(T)) {
    const std::basic_string<U> copy(src, n);
    AppendCast(out, copy.data(), n, exact);
    return;
  }
  if (n > D::max_size() - size) throw std::bad_alloc();
  if (exact) {
    out.reserve(size + n + 1);
  } else {
    out.grow(size + n + 1);
  }
  out.set_length(size + n);
  T* d = &out[size];
  for (size_t i = 0; i < n; ++i) d[i] = CastElement(src[i], static_cast<T*>(nullptr));
}

}  // namespace

template <class T, class D>
D& basic_text<T, D>::make_lower(size_t pos, size_t n) {
  return MapRange(this->_self(), pos, n, [](T c) { return ToLowerElement(c); });
}

template <class T, class D>
D& basic_text<T, D>::make_upper(size_t pos, size_t n) {
  return MapRange(this->_self(), pos, n, [](T c) { return ToUpperElement(c); });
}

template <class T, class D>
D& basic_text<T, D>::append(const cast_text& text) {
  AppendCast(this->_self(), text.data(), text.size(), true);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append(const std::basic_string<cast_char>& text) {
  AppendCast(this->_self(), text.data(), text.size(), true);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append(const cast_char* text) {
  if (text != nullptr) AppendCast(this->_self(), text, LengthOf(text), false);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append(const byteEx& bytes) {
  const unsigned char* b = bytes.data();
  const size_t units = bytes.size() / sizeof(T);
  if (units == 0) return this->_self();
  if (reinterpret_cast<uintptr_t>(b) % alignof(T) != 0) {
    // Units that do not lie on a unit boundary are gathered into one first.
    std::basic_string<T> copy(units, T());
    std::memcpy(&copy[0], b, units * sizeof(T));
    return base::append(copy.data(), units);
  }
  // basic_buffer::append copes with units in this string's own content.
  return base::append(reinterpret_cast<const T*>(b), units);
}

template <class T, class D>
byteEx basic_text<T, D>::as_bytes() const KL_NOTHROW {
  byteEx result;
  result.__share_converted(*this);
  return result;
}

wstringEx stringEx::to_wstring() const {
  wstringEx result;
  AppendCast(result, data(), size(), true);
  return result;
}

stringEx wstringEx::to_string() const {
  stringEx result;
  AppendCast(result, data(), size(), true);
  return result;
}

wstringEx& wstringEx::swap_byte_order() {
  return MapRange(*this, 0, npos, [](wchar_t u) {
    return static_cast<wchar_t>(__builtin_bswap32(static_cast<uint32_t>(u)));
  });
}

#define KELU_CASE_CAST_MEMBERS(T, D)                                                           \
  template D& basic_text<T, D>::make_lower(size_t, size_t);                                    \
  template D& basic_text<T, D>::make_upper(size_t, size_t);                                    \
  template D& basic_text<T, D>::append(const basic_text<T, D>::cast_text&);                    \
  template D& basic_text<T, D>::append(const std::basic_string<basic_text<T, D>::cast_char>&); \
  template D& basic_text<T, D>::append(const basic_text<T, D>::cast_char*);                    \
  template D& basic_text<T, D>::append(const byteEx&);                                         \
  template byteEx basic_text<T, D>::as_bytes() const KL_NOTHROW;
KELU_INSTANTIATE_TEXT_FAMILY(KELU_CASE_CAST_MEMBERS)
#undef KELU_CASE_CAST_MEMBERS

}  // namespace Kelu
