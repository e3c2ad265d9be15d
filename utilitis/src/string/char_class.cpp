// Character classes and case-insensitive comparison of the text classes.
#include "string/internal/char_class.h"

#include <cwchar>

#include "string/internal/char_core.h"
#include "string/internal/search.h"
#include "string/stringex.h"

namespace Kelu {
namespace {

// The case folder of an element type, made once per operation.
template <class T>
typename internal::text_fold<T>::type folder() {
  // A fresh folder is value-constructed for each call, and every case-insensitive member below
  // passes its own folder to the internal compare or search routine.
  return typename internal::text_fold<T>::type();
}

// Two-unit characters. Narrow: a byte with its top bit set followed by a byte
// up to 0xBF. Wide: a high surrogate followed by a low one (low 16 bits).
bool is_lead(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Any byte up to 0xBF counts as a trail, ASCII included: 0xC3 followed by 0x41 is treated as one
// two-unit character.
bool is_trail(char c) { return static_cast<unsigned char>(c) <= 0xBF; }
// The top six bits select high surrogates 0xD800 to 0xDBFF; for example, 0xD83D is a lead.
bool is_lead(wchar_t c) { return (c & 0xFC00) == 0xD800; }
// Low surrogates are 0xDC00 to 0xDFFF.
bool is_trail(wchar_t c) { return (c & 0xFC00) == 0xDC00; }

// Units of the character that begins at i (Requires: i < size).
template <class T>
size_t units_at(const T* data, size_t size, size_t i) {
  // A lead in the last position has no partner and counts as one unit. For "ab" followed by 0xC3,
  // units_at(2) is 1 because i + 1 < size fails.
  return is_lead(data[i]) && i + 1 < size && is_trail(data[i + 1]) ? 2 : 1;
}

}  // namespace

// Each test passes ch unchanged to the char_class member of the same name, so the narrow and wide
// results follow that class's rules.
#define KELU_CHAR_TEST(name)                            \
  template <class T, class D>                           \
  bool basic_text<T, D>::name(char_arg ch) KL_NOTHROW { \
    return internal::char_class<T>::name(ch);           \
  }
KELU_CHAR_TEST(is_digit)
KELU_CHAR_TEST(is_alpha)
KELU_CHAR_TEST(is_alnum)
KELU_CHAR_TEST(is_xdigit)
KELU_CHAR_TEST(is_lower)
KELU_CHAR_TEST(is_upper)
KELU_CHAR_TEST(is_punct)
KELU_CHAR_TEST(is_cntrl)
KELU_CHAR_TEST(is_print)
KELU_CHAR_TEST(is_graph)
KELU_CHAR_TEST(is_space)
KELU_CHAR_TEST(is_ascii)
#undef KELU_CHAR_TEST

template <class T, class D>
typename basic_text<T, D>::char_arg basic_text<T, D>::to_lower(char_arg ch) KL_NOTHROW {
  // The argument goes to char_class as char_arg, with no narrowing to T here.
  return internal::char_class<T>::to_lower(ch);
}

template <class T, class D>
typename basic_text<T, D>::char_arg basic_text<T, D>::to_upper(char_arg ch) KL_NOTHROW {
  return internal::char_class<T>::to_upper(ch);
}

template <class T, class D>
T* basic_text<T, D>::copy_chars(T* dst, const T* src, size_t n) KL_NOTHROW {
  // With npos as n, src must be zero-terminated; its length is measured and the terminator is not
  // copied.
  if (n == base::npos) n = base::length_of(src);
  base::copy_elements(dst, src, n);
  return dst;
}

template <class T, class D>
T* basic_text<T, D>::move_chars(T* dst, const T* src, size_t n) KL_NOTHROW {
  // The length rule is the same as in copy_chars, but the elements go through move_elements.
  if (n == base::npos) n = base::length_of(src);
  base::move_elements(dst, src, n);
  return dst;
}

template <class T, class D>
int basic_text<T, D>::compare_chars(const T* a, const T* b, size_t n) KL_NOTHROW {
  // With npos, only the shorter terminated length is compared: "abc" and "ab" compare 2 elements.
  if (n == base::npos) n = internal::min_size(base::length_of(a), base::length_of(b));
  return base::compare_elements(a, b, n);
}

template <class T, class D>
int basic_text<T, D>::compare_nocase(const D& other) const KL_NOTHROW {
  // Sizes are passed explicitly, so embedded zero elements take part in the comparison.
  return internal::compare_folded(folder<T>(), this->data(), this->size(), other.data(),
                                  other.size());
}

template <class T, class D>
int basic_text<T, D>::compare_nocase(size_t pos, size_t n, const D& other) const KL_NOTHROW {
  // A null data pointer only occurs for an empty string, where pos is 0.
  const T* window = this->data() == nullptr ? nullptr : this->data() + pos;
  // The window is clamped to what follows pos. With size 10, pos 4 and n npos, 6 elements are
  // compared against all of other.
  return internal::compare_folded(folder<T>(), window, internal::min_size(n, this->size() - pos),
                                  other.data(), other.size());
}

template <class T, class D>
bool basic_text<T, D>::equals_nocase(const D& other) const KL_NOTHROW {
  // The sizes are checked first, so equal_folded only ever runs over one common length, element by
  // element.
  return this->size() == other.size() &&
         internal::equal_folded(folder<T>(), this->data(), other.data(), this->size());
}

template <class T, class D>
size_t basic_text<T, D>::find_nocase(const D& needle, size_t pos) const KL_NOTHROW {
  // pos is passed through to find_folded unchanged, and the result is whatever find_folded
  // returns.
  return internal::find_folded(folder<T>(), this->data(), this->size(), needle.data(),
                               needle.size(), pos);
}

template <class T, class D>
size_t basic_text<T, D>::find_nocase(T ch, size_t pos) const KL_NOTHROW {
  // The single element is searched as a one-element needle through its address; ch lives for the
  // whole call.
  return internal::find_folded(folder<T>(), this->data(), this->size(), &ch, 1, pos);
}

template <class T, class D>
size_t basic_text<T, D>::rfind_nocase(const D& needle, size_t pos) const KL_NOTHROW {
  return internal::rfind_folded(folder<T>(), this->data(), this->size(), needle.data(),
                                needle.size(), pos);
}

template <class T, class D>
size_t basic_text<T, D>::rfind_nocase(T ch, size_t pos) const KL_NOTHROW {
  return internal::rfind_folded(folder<T>(), this->data(), this->size(), &ch, 1, pos);
}

template <class T, class D>
size_t basic_text<T, D>::find_first_of_nocase(const D& set, size_t pos) const KL_NOTHROW {
  // The true flag selects the "any of set" test; the not-of variant below passes false.
  return internal::find_first_folded(folder<T>(), this->data(), this->size(), set.data(),
                                     set.size(), pos, true);
}

template <class T, class D>
size_t basic_text<T, D>::find_first_not_of_nocase(const D& set, size_t pos) const KL_NOTHROW {
  return internal::find_first_folded(folder<T>(), this->data(), this->size(), set.data(),
                                     set.size(), pos, false);
}

template <class T, class D>
size_t basic_text<T, D>::find_last_of_nocase(const D& set, size_t pos) const KL_NOTHROW {
  // The search runs backwards from pos, with true selecting elements that are in the folded set.
  return internal::find_last_folded(folder<T>(), this->data(), this->size(), set.data(), set.size(),
                                    pos, true);
}

template <class T, class D>
size_t basic_text<T, D>::find_last_not_of_nocase(const D& set, size_t pos) const KL_NOTHROW {
  return internal::find_last_folded(folder<T>(), this->data(), this->size(), set.data(), set.size(),
                                    pos, false);
}

template <class T, class D>
bool basic_text<T, D>::starts_with(const D& text) const KL_NOTHROW {
  // This compare is exact, element for element, with no folding.
  return internal::starts_with(this->data(), this->size(), text.data(), text.size());
}

template <class T, class D>
bool basic_text<T, D>::ends_with(const D& text) const KL_NOTHROW {
  return internal::ends_with(this->data(), this->size(), text.data(), text.size());
}

template <class T, class D>
bool basic_text<T, D>::starts_with_nocase(const D& text) const KL_NOTHROW {
  // The size check keeps equal_folded from reading past this text's end.
  return text.size() <= this->size() &&
         internal::equal_folded(folder<T>(), this->data(), text.data(), text.size());
}

template <class T, class D>
bool basic_text<T, D>::ends_with_nocase(const D& text) const KL_NOTHROW {
  // An empty suffix returns true before any pointer arithmetic is done.
  if (text.empty()) return true;
  // Only the last text.size() elements are compared. With size 10 and a 3-element text, the
  // comparison starts at element 7.
  return text.size() <= this->size() &&
         internal::equal_folded(folder<T>(), this->data() + (this->size() - text.size()),
                                text.data(), text.size());
}

template <class T, class D>
bool basic_text<T, D>::starts_with_any_of(const D& set) const KL_NOTHROW {
  return internal::starts_with_any_of(this->data(), this->size(), set.data(), set.size());
}

template <class T, class D>
bool basic_text<T, D>::ends_with_any_of(const D& set) const KL_NOTHROW {
  return internal::ends_with_any_of(this->data(), this->size(), set.data(), set.size());
}

template <class T, class D>
bool basic_text<T, D>::starts_with_any_of_nocase(const D& set) const KL_NOTHROW {
  // An empty text returns false without calling front().
  return !this->empty() &&
         internal::in_folded_set(folder<T>(), this->front(), set.data(), set.size());
}

template <class T, class D>
bool basic_text<T, D>::ends_with_any_of_nocase(const D& set) const KL_NOTHROW {
  // The same rule applies at the end: an empty text never reads back().
  return !this->empty() &&
         internal::in_folded_set(folder<T>(), this->back(), set.data(), set.size());
}

template <class T, class D>
bool basic_text<T, D>::is_ascii() const KL_NOTHROW {
  for (size_t i = 0; i < this->size(); ++i) {
    // Each element is tested on its own, so each unit of a two-unit character is judged
    // separately.
    if (!internal::char_class<T>::is_ascii(this->data()[i])) return false;
  }
  return true;
}

template <class T, class D>
size_t basic_text<T, D>::char_start(size_t index) const KL_NOTHROW {
  // An index at or past the end has no character and gives npos.
  if (index >= this->size()) return base::npos;
  size_t start = 0;
  // The walk starts at 0 and steps by whole characters, so the cost grows with index. For 'a',
  // 0xC3, 0xA9 and index 2, start goes from 0 to 1, and 1 is returned because the next start, 3,
  // lies past 2.
  while (true) {
    const size_t next = start + units_at(this->data(), this->size(), start);
    if (next > index) return start;
    start = next;
  }
}

template <class T, class D>
size_t basic_text<T, D>::char_offset(size_t n) const KL_NOTHROW {
  size_t offset = 0;
  // Each step skips one character.
  for (; offset < this->size() && n > 0; --n)
    offset += units_at(this->data(), this->size(), offset);
  // Reaching or passing the end gives npos. For 'a', 0xC3, 0xA9: n = 1 gives 1, and n = 2 reaches
  // 3, giving npos, so char_offset(char_count()) is always npos.
  return offset < this->size() ? offset : base::npos;
}

template <class T, class D>
size_t basic_text<T, D>::char_count() const KL_NOTHROW {
  size_t count = 0;
  // Each character is counted once, whether it has one or two units.
  for (size_t i = 0; i < this->size(); i += units_at(this->data(), this->size(), i)) ++count;
  return count;
}

template <class T, class D>
int basic_text<T, D>::char_units(size_t n) const KL_NOTHROW {
  const size_t offset = char_offset(n);
  // -1 means there is no nth character; otherwise the result is that character's 1 or 2 units.
  return offset == base::npos ? -1 : static_cast<int>(units_at(this->data(), this->size(), offset));
}

// next_char and char_units_at: narrow by the byte pairs above; wide as the
// serialisation format reads UTF-16 units: a low surrogate after index is
// skipped, and any surrogate counts as two units.
template <>
size_t basic_text<char, stringEx>::next_char(size_t index) const KL_NOTHROW {
  if (index >= size()) return npos;
  const size_t next = index + units_at(data(), size(), index);
  // A next character that would start at or past the end gives npos.
  return next < size() ? next : npos;
}

template <>
size_t basic_text<wchar_t, wstringEx>::next_char(size_t index) const KL_NOTHROW {
  // There must be at least one unit after index, or the result is npos.
  if (index >= size() || index + 1 >= size()) return npos;
  // The unit at index itself is not examined. For 0x41, 0xDC00, 0x42 and index 0, the low
  // surrogate at 1 is skipped and 2 is returned.
  if (!is_trail(data()[index + 1])) return index + 1;
  return index + 2 < size() ? index + 2 : npos;
}

template <>
int basic_text<char, stringEx>::char_units_at(size_t index) const KL_NOTHROW {
  return index >= size() ? -1 : static_cast<int>(units_at(data(), size(), index));
}

template <>
int basic_text<wchar_t, wstringEx>::char_units_at(size_t index) const KL_NOTHROW {
  if (index >= size()) return -1;
  // The mask 0xF800 matches all of 0xD800 to 0xDFFF, so a lone low surrogate also reports 2.
  return (data()[index] & 0xF800) == 0xD800 ? 2 : 1;
}

// This is the range of a signed char: 200 gives false and -56 gives true.
bool stringEx::fits_char(int ch) KL_NOTHROW { return ch >= -128 && ch <= 127; }

int wstringEx::category(wchar_t ch) KL_NOTHROW { return UnicodeCategory(ch); }

// Category 0 marks an undefined code point.
bool wstringEx::is_defined(wchar_t ch) KL_NOTHROW { return UnicodeCategory(ch) != 0; }

bool wstringEx::is_wide_char(wchar_t ch) KL_NOTHROW {
  struct Range {
    wchar_t first, last;
  };
  // The ranges are inclusive. The last two lie above 0xFFFF, which fits the 4-byte wide units.
  static const Range kWide[] = {{0x2E80, 0xA4CF}, {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},
                                {0xFE30, 0xFE4F}, {0x20000, 0x2A6DF}, {0x2F800, 0x2FA1F}};
  // A linear scan over the six ranges; the first hit returns true.
  for (const Range& r : kWide) {
    if (ch >= r.first && ch <= r.last) return true;
  }
  return false;
}

// text is returned unchanged, and nothing is converted.
wstringEx& wstringEx::to_serial_units(wstringEx& text) KL_NOTHROW { return text; }

// Each generic member defined above needs a line here to be instantiated for the text families in
// this unit. next_char and char_units_at are full specialisations and need none.
#define KELU_CHAR_CLASS_MEMBERS(T, D)                                                 \
  template bool basic_text<T, D>::is_digit(char_arg);                                 \
  template bool basic_text<T, D>::is_alpha(char_arg);                                 \
  template bool basic_text<T, D>::is_alnum(char_arg);                                 \
  template bool basic_text<T, D>::is_xdigit(char_arg);                                \
  template bool basic_text<T, D>::is_lower(char_arg);                                 \
  template bool basic_text<T, D>::is_upper(char_arg);                                 \
  template bool basic_text<T, D>::is_punct(char_arg);                                 \
  template bool basic_text<T, D>::is_cntrl(char_arg);                                 \
  template bool basic_text<T, D>::is_print(char_arg);                                 \
  template bool basic_text<T, D>::is_graph(char_arg);                                 \
  template bool basic_text<T, D>::is_space(char_arg);                                 \
  template bool basic_text<T, D>::is_ascii(char_arg);                                 \
  template basic_text<T, D>::char_arg basic_text<T, D>::to_lower(char_arg);           \
  template basic_text<T, D>::char_arg basic_text<T, D>::to_upper(char_arg);           \
  template T* basic_text<T, D>::copy_chars(T*, const T*, size_t);                     \
  template T* basic_text<T, D>::move_chars(T*, const T*, size_t);                     \
  template int basic_text<T, D>::compare_chars(const T*, const T*, size_t);           \
  template int basic_text<T, D>::compare_nocase(const D&) const;                      \
  template int basic_text<T, D>::compare_nocase(size_t, size_t, const D&) const;      \
  template bool basic_text<T, D>::equals_nocase(const D&) const;                      \
  template size_t basic_text<T, D>::find_nocase(const D&, size_t) const;              \
  template size_t basic_text<T, D>::find_nocase(T, size_t) const;                     \
  template size_t basic_text<T, D>::rfind_nocase(const D&, size_t) const;             \
  template size_t basic_text<T, D>::rfind_nocase(T, size_t) const;                    \
  template size_t basic_text<T, D>::find_first_of_nocase(const D&, size_t) const;     \
  template size_t basic_text<T, D>::find_first_not_of_nocase(const D&, size_t) const; \
  template size_t basic_text<T, D>::find_last_of_nocase(const D&, size_t) const;      \
  template size_t basic_text<T, D>::find_last_not_of_nocase(const D&, size_t) const;  \
  template bool basic_text<T, D>::starts_with(const D&) const;                        \
  template bool basic_text<T, D>::ends_with(const D&) const;                          \
  template bool basic_text<T, D>::starts_with_nocase(const D&) const;                 \
  template bool basic_text<T, D>::ends_with_nocase(const D&) const;                   \
  template bool basic_text<T, D>::starts_with_any_of(const D&) const;                 \
  template bool basic_text<T, D>::ends_with_any_of(const D&) const;                   \
  template bool basic_text<T, D>::starts_with_any_of_nocase(const D&) const;          \
  template bool basic_text<T, D>::ends_with_any_of_nocase(const D&) const;            \
  template bool basic_text<T, D>::is_ascii() const;                                   \
  template size_t basic_text<T, D>::char_start(size_t) const;                         \
  template size_t basic_text<T, D>::char_offset(size_t) const;                        \
  template size_t basic_text<T, D>::char_count() const;                               \
  template int basic_text<T, D>::char_units(size_t) const;
// The macro expands the list once for each text family, narrow and wide.
KELU_INSTANTIATE_TEXT_FAMILY(KELU_CHAR_CLASS_MEMBERS)

}  // namespace Kelu
