// The library's text strings: stringEx (char, text in the system encoding) and
// wstringEx (4-byte wchar_t, one UTF-32 unit per element). Both are
// copy-on-write buffers (string/buffer.h) that keep a zero element behind their
// content; their algorithm families are declared once, in basic_text below.
//
// Thread-safety: copies may be used and released from different threads; one
// object is used by one thread at a time.
#ifndef KELU_STRING_STRINGEX_H_
#define KELU_STRING_STRINGEX_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "string/buffer.h"
#include "string/rangelist.h"
#include "string/sharedhandle.h"
#include "string/strmatchcmd.h"
#include "string/throws.h"

namespace Kelu {

class stringEx;
class wstringEx;
class byteEx;

// A compiled regular expression (regex/strregex.h completes it; include that
// header wherever a CSharedHandle<CompiledRegex> is made, copied or dropped).
struct CompiledRegex;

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

  // ---------------------------------------------------------------------------
  // Character classes and case-insensitive comparison (string/char_class.cpp).
  // Narrow tests take an int and follow the C library in the current locale
  // (is_digit and is_space are fixed: ASCII digits; NUL, TAB, LF, VT, CR and
  // space). Wide tests take a wchar_t and follow the Unicode 3.1 tables of
  // every code point (string/unicode.h) in every locale; wide whitespace is
  // every unit of category Mc, Zs, Zl, Zp or Cc. Case folding: narrow tolower
  // of the byte as a signed char, wide UnicodeFoldCase (so the three sigmas
  // are one letter, and so are k, K and the Kelvin sign; sharp s and "ss" are
  // not); folded narrow bytes order as signed values, so 0x80-0xFF sort
  // before ASCII. Positions at or past the end give npos. Nothing here
  // allocates or throws.
  // ---------------------------------------------------------------------------

  // The argument type of the static tests: int for stringEx, wchar_t for
  // wstringEx.
  using char_arg = typename std::conditional<std::is_same<T, char>::value, int, wchar_t>::type;

  static bool is_digit(char_arg ch) KL_NOTHROW;
  static bool is_alpha(char_arg ch) KL_NOTHROW;
  static bool is_alnum(char_arg ch) KL_NOTHROW;
  static bool is_xdigit(char_arg ch) KL_NOTHROW;
  static bool is_lower(char_arg ch) KL_NOTHROW;
  static bool is_upper(char_arg ch) KL_NOTHROW;
  static bool is_punct(char_arg ch) KL_NOTHROW;
  static bool is_cntrl(char_arg ch) KL_NOTHROW;
  // Wide: controls count as printable; unassigned units and format characters
  // do not.
  static bool is_print(char_arg ch) KL_NOTHROW;
  static bool is_graph(char_arg ch) KL_NOTHROW;
  static bool is_space(char_arg ch) KL_NOTHROW;
  // ch, taken as unsigned, is 0 to 127.
  static bool is_ascii(char_arg ch) KL_NOTHROW;
  static char_arg to_lower(char_arg ch) KL_NOTHROW;
  static char_arg to_upper(char_arg ch) KL_NOTHROW;

  // Copies n elements (npos: the zero-terminated length of src); returns dst.
  static T* copy_chars(T* dst, const T* src, size_t n) KL_NOTHROW;
  // The same for overlapping ranges.
  static T* move_chars(T* dst, const T* src, size_t n) KL_NOTHROW;
  // -1, 0 or 1 over n elements (narrow: unsigned bytes); npos compares the
  // shorter of the two zero-terminated lengths, so a text equals any longer
  // text that begins with it.
  static int compare_chars(const T* a, const T* b, size_t n) KL_NOTHROW;

  // Three-way comparison after folding: -1, 0 or 1.
  int compare_nocase(const D& other) const KL_NOTHROW;
  // The window of min(n, size() - pos) elements at pos against other.
  // Requires: pos <= size().
  int compare_nocase(size_t pos, size_t n, const D& other) const KL_NOTHROW;
  bool equals_nocase(const D& other) const KL_NOTHROW;
  // First folded match starting at or after pos (empty needle: pos if < size).
  size_t find_nocase(const D& needle, size_t pos = 0) const KL_NOTHROW;
  size_t find_nocase(T ch, size_t pos = 0) const KL_NOTHROW;
  // Last folded match that ENDS at or before pos (unlike rfind, where the
  // match starts at or before pos); with npos both agree.
  size_t rfind_nocase(const D& needle, size_t pos = base::npos) const KL_NOTHROW;
  size_t rfind_nocase(T ch, size_t pos = base::npos) const KL_NOTHROW;
  // Set searches after folding both sides.
  size_t find_first_of_nocase(const D& set, size_t pos = 0) const KL_NOTHROW;
  size_t find_first_not_of_nocase(const D& set, size_t pos = 0) const KL_NOTHROW;
  size_t find_last_of_nocase(const D& set, size_t pos = base::npos) const KL_NOTHROW;
  size_t find_last_not_of_nocase(const D& set, size_t pos = base::npos) const KL_NOTHROW;
  // Prefix and suffix tests; the empty text is a prefix and suffix of all.
  bool starts_with(const D& text) const KL_NOTHROW;
  bool ends_with(const D& text) const KL_NOTHROW;
  bool starts_with_nocase(const D& text) const KL_NOTHROW;
  bool ends_with_nocase(const D& text) const KL_NOTHROW;
  // Whether the first (last) element occurs in set; false when either is empty.
  bool starts_with_any_of(const D& set) const KL_NOTHROW;
  bool ends_with_any_of(const D& set) const KL_NOTHROW;
  bool starts_with_any_of_nocase(const D& set) const KL_NOTHROW;
  bool ends_with_any_of_nocase(const D& set) const KL_NOTHROW;
  // No element above 127 (taken as unsigned).
  bool is_ascii() const KL_NOTHROW;

  // Helpers for text in which one character may take two units (narrow: a
  // lead byte has its top bit set, bytes up to 0xBF can trail it; wide: UTF-16
  // surrogate pairs, one code unit per element, by their low 16 bits). Each
  // returns npos (-1) where it finds no answer.
  // The index at which the character containing index begins.
  size_t char_start(size_t index) const KL_NOTHROW;
  // The element offset of the n-th character.
  size_t char_offset(size_t n) const KL_NOTHROW;
  // The number of characters.
  size_t char_count() const KL_NOTHROW;
  // The index of the character after the one at index.
  size_t next_char(size_t index) const KL_NOTHROW;
  // Units of the character at element index (-1 past the end).
  int char_units_at(size_t index) const KL_NOTHROW;
  // Units of the n-th character (-1 past the end).
  int char_units(size_t n) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Number conversion (string/numbers.cpp). The parsers read the window of
  // min(len, size() - pos) elements at pos: blanks, one sign, a radix prefix
  // when radix is -1 (0x, 0b, 0, bare x or b), then digits; radix 2 to 36 or
  // -1. They never throw: overflow saturates with errno = ERANGE; a text
  // without digits gives 0 and leaves errno; end (when given) receives the
  // index in the whole string after the number, and is left alone when pos
  // >= size(). Formatting writes upper-case digits; a negative value gets a
  // '-' in radix 10 only (its magnitude otherwise); a radix outside 2 to 36
  // writes "0".
  //   stringEx("0x1F").to_long(0, npos, -1)  // 31
  // ---------------------------------------------------------------------------

  long to_long(size_t pos = 0, size_t len = base::npos, int radix = 10,
               size_t* end = nullptr) const KL_NOTHROW;
  // As to_long; after a '-' the value is negated modulo 2^64.
  unsigned long to_ulong(size_t pos = 0, size_t len = base::npos, int radix = 10,
                         size_t* end = nullptr) const KL_NOTHROW;
  // Decimal text (blanks, sign, digits, fraction, exponent) to double, as
  // strtod reads it in the C locale whatever the locale: the nearest double,
  // subnormals included, with ERANGE for infinity past the largest double and
  // for a result below the smallest normal one. No hexadecimal, infinity or
  // NaN forms; "1e" takes the 'e'.
  double to_double(size_t pos = 0, size_t len = base::npos, size_t* end = nullptr) const KL_NOTHROW;
  // Appends the text of value. Throws std::bad_alloc.
  void append_integer(long value, int radix = 10);
  void append_integer(unsigned long value, int radix = 10);
  // Empties the string (as clear()), then appends. Throws std::bad_alloc.
  void assign_integer(long value, int radix = 10);
  void assign_integer(unsigned long value, int radix = 10);
  // Other integer types go to the long or unsigned long form.
  template <class I>
  using long_form_t =
      typename std::conditional<std::is_signed<I>::value, long, unsigned long>::type;
  template <class I>
  using if_other_integer_t = typename std::enable_if<std::is_integral<I>::value &&
                                                     !std::is_same<I, long_form_t<I>>::value>::type;
  template <class I, class = if_other_integer_t<I>>
  void append_integer(I value, int radix = 10) {
    append_integer(static_cast<long_form_t<I>>(value), radix);
  }
  template <class I, class = if_other_integer_t<I>>
  void assign_integer(I value, int radix = 10) {
    assign_integer(static_cast<long_form_t<I>>(value), radix);
  }
  // The integer parser of to_long (flags 0) and to_ulong (flags 1) over count
  // elements at p; end relative to p. Returns the value's 64 bits.
  static uint64_t parse_integer(const T* p, size_t count, int radix, int flags,
                                size_t* end) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Wildcard matching (string/wildcard.cpp). Matches this string from pos (up
  // to a NUL) against pattern (up to a NUL): any_char stands for one
  // element, any_run for any run of elements, escape (when given) makes the
  // next pattern element literal. nocase compares folded elements (any_char
  // is compared raw). A greedy scan that backtracks to the most recent run
  // wildcard only; no allocation. pos >= size() never matches, nor does an
  // empty text. The position forms set *out on success to where the trailing
  // wildcard-matched stretch begins, or to the index of the last element when
  // the pattern ended with a literal.
  //   stringEx("a.txt").wildcard_match("*.TXT", 0, '?', '*', true)  // true
  // ---------------------------------------------------------------------------

  bool wildcard_match(const D& pattern, size_t pos, T any_char, T any_run,
                      bool nocase) const KL_NOTHROW;
  bool wildcard_match(const D& pattern, size_t pos, T any_char, T any_run, T escape,
                      bool nocase) const KL_NOTHROW;
  bool wildcard_match(const D& pattern, size_t* out, size_t pos, T any_char, T any_run,
                      bool nocase) const KL_NOTHROW;
  bool wildcard_match(const D& pattern, size_t* out, size_t pos, T any_char, T any_run, T escape,
                      bool nocase) const KL_NOTHROW;
  // As the plain form, with any_char standing for one character of UTF-8
  // text: the whole sequence where the bytes at its place form a valid one
  // (no overlong form, surrogate or value past U+10FFFF), else one byte; a
  // run wildcard gives up whole characters alike. Literals still compare
  // byte for byte. Wide text holds one character per element, so there it
  // is the plain form.
  //   stringEx("\xC3\xA9").wildcard_match_utf8("?", 0, '?', '*', false)  // true
  bool wildcard_match_utf8(const D& pattern, size_t pos, T any_char, T any_run,
                           bool nocase) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Formatted text (string/format.cpp). limit is the room for the text and its
  // NUL, as vsnprintf's size; the forms without it use 256. Narrow members
  // format with vsnprintf and keep the first limit - 1 characters of a longer
  // text; wide members format with WideVFormat (string/wformat.h) and take a
  // text that does not fit as no text. No text (empty, cut or an error)
  // leaves format with an empty string and append_format with the string
  // unchanged. The va_list forms consume args. Requires: limit >= 1. Throws
  // std::bad_alloc, the string unchanged.
  //   s.format(24, "%d", 42)  // "42"
  // ---------------------------------------------------------------------------

  D& vformat(size_t limit, const T* format, va_list args);
  D& vformat(const T* format, va_list args);
  D& format(size_t limit, const T* format, ...);
  D& format(const T* format, ...);
  D& append_vformat(size_t limit, const T* format, va_list args);
  D& append_vformat(const T* format, va_list args);
  D& append_format(size_t limit, const T* format, ...);
  D& append_format(const T* format, ...);
  // Formats into buffer of size elements. Narrow: vsnprintf's result (the full
  // length also when cut); wide: WideVFormat's (-1 when it does not fit).
  static int vformat_buffer(T* buffer, size_t size, const T* format, va_list args) KL_NOTHROW;
  static int format_buffer(T* buffer, size_t size, const T* format, ...) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Trimming (string/trim.cpp): removes the leading or trailing run of
  // whitespace, of one element c, or of elements found in set (an empty set
  // removes nothing). Narrow whitespace is NUL, TAB, LF, VT, CR and space; wide
  // whitespace is every unit of category Mc, Zs, Zl, Zp or Cc.
  // ---------------------------------------------------------------------------

  // In place; a string from which nothing is removed is not touched (shared
  // storage stays shared). Throws std::bad_alloc, leaving the string unchanged.
  D& trim_left();
  D& trim_left(T c);
  D& trim_left(const D& set);
  D& trim_right();
  D& trim_right(T c);
  D& trim_right(const D& set);

  // A view of what follows the leading run (valid while this string is
  // unchanged); the empty string when nothing remains.
  D trim_left_view() const KL_NOTHROW;
  D trim_left_view(T c) const KL_NOTHROW;
  D trim_left_view(const D& set) const KL_NOTHROW;
  // A view of what precedes the trailing run; a zero-length view at data()
  // when nothing remains.
  D trim_right_view() const KL_NOTHROW;
  D trim_right_view(T c) const KL_NOTHROW;
  D trim_right_view(const D& set) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Fields and tokens (string/fields.cpp): the text as fields divided by the
  // whole string sep ("a,b,,c" holds "a", "b", "" and "c"). Fields counted from
  // the front are found left to right, each separator searched from the end of
  // the one before; fields counted from the end are found right to left, each
  // separator ending before the one found before starts. An index n is tested
  // as a signed 64-bit value (npos counts as negative). The _nocase twins fold
  // case (narrow: tolower of the byte as a signed char; wide: UnicodeFoldCase).
  //
  // Result forms: _view returns a view into this string (no copy; valid while
  // it is unchanged); no ending returns an owned string (the whole text is
  // shared); _assign_to gives out that text (out may be this string). Where no
  // field exists the result is the empty string (out is cleared). A result
  // that is the whole text is a shared copy in every form, unless said below.
  // The owned and _assign_to forms throw std::bad_alloc.
  // ---------------------------------------------------------------------------

  // out receives every field as (position, length); true when there is more
  // than one field. An empty sep counts as absent: one pair (0, size()).
  // Throws std::bad_alloc (out keeps the pairs appended so far).
  bool split(RangeList& out, const D& sep) const;
  bool split_nocase(RangeList& out, const D& sep) const;
  // The number of fields, at least 1 (an empty sep counts as absent).
  size_t count_fields(const D& sep) const KL_NOTHROW;
  size_t count_fields_nocase(const D& sep) const KL_NOTHROW;
  // True with the position and length of field n when it exists (both npos
  // otherwise); a negative n gives (0, size()), or (0, 0) with an empty sep.
  bool find_field(const D& sep, size_t n, size_t& pos, size_t& len) const KL_NOTHROW;
  bool find_field_nocase(const D& sep, size_t n, size_t& pos, size_t& len) const KL_NOTHROW;
  // True with the index of the field holding element pos and pos's offset in
  // it; false (index and offset npos) when pos is past the end or inside a
  // separator. An empty sep counts as absent.
  bool field_at(size_t pos, const D& sep, size_t& index, size_t& offset) const KL_NOTHROW;
  bool field_at_nocase(size_t pos, const D& sep, size_t& index, size_t& offset) const KL_NOTHROW;

  // Field n. A negative n gives the whole text (a view of it in the _view
  // form), or the empty string with an empty sep.
  D get_field_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_field_nocase_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_field(const D& sep, size_t n) const;
  D get_field_nocase(const D& sep, size_t n) const;
  void get_field_assign_to(D& out, const D& sep, size_t n) const;
  void get_field_nocase_assign_to(D& out, const D& sep, size_t n) const;

  // Field n counted from the end (0 = the last field); an empty last field and
  // a negative n give the empty string.
  D get_field_from_end_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_field_from_end_nocase_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_field_from_end(const D& sep, size_t n) const;
  D get_field_from_end_nocase(const D& sep, size_t n) const;
  void get_field_from_end_assign_to(D& out, const D& sep, size_t n) const;
  void get_field_from_end_nocase_assign_to(D& out, const D& sep, size_t n) const;

  // The text from the start of field n to the end; n = 0 gives the whole
  // text, a negative n too (a view of it in the _view form).
  D get_fields_from_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_fields_from_nocase_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_fields_from(const D& sep, size_t n) const;
  D get_fields_from_nocase(const D& sep, size_t n) const;
  void get_fields_from_assign_to(D& out, const D& sep, size_t n) const;
  void get_fields_from_nocase_assign_to(D& out, const D& sep, size_t n) const;

  // The last n + 1 fields; a negative n gives the empty string.
  D get_fields_from_end_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_fields_from_end_nocase_view(const D& sep, size_t n) const KL_NOTHROW;
  D get_fields_from_end(const D& sep, size_t n) const;
  D get_fields_from_end_nocase(const D& sep, size_t n) const;
  void get_fields_from_end_assign_to(D& out, const D& sep, size_t n) const;
  void get_fields_from_end_nocase_assign_to(D& out, const D& sep, size_t n) const;

  // ---------------------------------------------------------------------------
  // Enclosed-marker ranges (string/enclosed.cpp): the texts between an open
  // and a close marker. Pairs are found left to right, the next open marker
  // being sought from the start of the text just found, so nested and
  // overlapping pairs all count; with equal markers every stretch between two
  // markers is a pair. Pairs counted from the end are found right to left and
  // do not overlap. Empty markers yield no pair. Pair index n is tested as a
  // signed 64-bit value: a negative n gives the empty pair (0, 0) going
  // forward and nothing from the end. Result forms, the empty result and the
  // _nocase folding as for fields.
  // ---------------------------------------------------------------------------

  // out receives every pair's text as (position, length); true when there is
  // one. Throws std::bad_alloc (out keeps the pairs appended so far).
  bool list_enclosed(RangeList& out, const D& open, const D& close) const;
  bool list_enclosed_nocase(RangeList& out, const D& open, const D& close) const;
  // The number of pairs list_enclosed would list.
  size_t count_enclosed(const D& open, const D& close) const KL_NOTHROW;
  size_t count_enclosed_nocase(const D& open, const D& close) const KL_NOTHROW;
  // True with the position and length of pair n's text; both npos when there
  // is no pair n.
  bool find_enclosed(const D& open, const D& close, size_t& pos, size_t& len,
                     size_t n) const KL_NOTHROW;
  bool find_enclosed_nocase(const D& open, const D& close, size_t& pos, size_t& len,
                            size_t n) const KL_NOTHROW;

  // The text of pair n.
  D get_enclosed_view(const D& open, const D& close, size_t n) const KL_NOTHROW;
  D get_enclosed_nocase_view(const D& open, const D& close, size_t n) const KL_NOTHROW;
  D get_enclosed(const D& open, const D& close, size_t n) const;
  D get_enclosed_nocase(const D& open, const D& close, size_t n) const;
  void get_enclosed_assign_to(D& out, const D& open, const D& close, size_t n) const;
  void get_enclosed_nocase_assign_to(D& out, const D& open, const D& close, size_t n) const;

  // The text of pair n counted from the end (0 = the last pair).
  D get_enclosed_from_end_view(const D& open, const D& close, size_t n) const KL_NOTHROW;
  D get_enclosed_from_end_nocase_view(const D& open, const D& close, size_t n) const KL_NOTHROW;
  D get_enclosed_from_end(const D& open, const D& close, size_t n) const;
  D get_enclosed_from_end_nocase(const D& open, const D& close, size_t n) const;
  void get_enclosed_from_end_assign_to(D& out, const D& open, const D& close, size_t n) const;
  void get_enclosed_from_end_nocase_assign_to(D& out, const D& open, const D& close,
                                              size_t n) const;

  // ---------------------------------------------------------------------------
  // Replacement (string/replace.cpp): replaces a substring what, any single
  // element of set, or each maximal run of set elements by with, exactly or
  // (_nocase) after folding case; returns the number of replacements. Matches
  // are sought at or after pos only and never overlap. Nothing happens (0)
  // when pos >= size() or the pattern is empty. Throws std::bad_alloc (in
  // place: the string stays as it was; appending: what was appended stays).
  //
  // In place: the first match, or every match when all; the search resumes
  // behind each inserted text. with may be this string itself (the search
  // then resumes past the new end, so one match is replaced); no argument may
  // be a view of this string's storage.
  // ---------------------------------------------------------------------------

  using base::replace;
  int64_t replace(const D& what, const D& with, size_t pos, bool all);
  int64_t replace_nocase(const D& what, const D& with, size_t pos, bool all);
  int64_t replace_any_of(const D& set, const D& with, size_t pos, bool all);
  int64_t replace_any_of_nocase(const D& set, const D& with, size_t pos, bool all);
  int64_t replace_runs_of(const D& set, const D& with, size_t pos, bool all);
  int64_t replace_runs_of_nocase(const D& set, const D& with, size_t pos, bool all);

  // Appending: out receives this whole text with every match at or after pos
  // replaced (nothing at all when nothing can match, as above). Requires: out
  // is another string than this one.
  int64_t replace_append_to(D& out, const D& what, const D& with, size_t pos) const;
  int64_t replace_nocase_append_to(D& out, const D& what, const D& with, size_t pos) const;
  int64_t replace_any_of_append_to(D& out, const D& set, const D& with, size_t pos) const;
  int64_t replace_any_of_nocase_append_to(D& out, const D& set, const D& with, size_t pos) const;
  int64_t replace_runs_of_append_to(D& out, const D& set, const D& with, size_t pos) const;
  int64_t replace_runs_of_nocase_append_to(D& out, const D& set, const D& with, size_t pos) const;

  // ---------------------------------------------------------------------------
  // Escape engines and table escaping (string/escape.cpp); the contract of the
  // match command is in string/strmatchcmd.h. The _append_to forms append to
  // out (never cleared; another string than this one, not a view); the
  // in-place forms rewrite this string and give the same text. They throw
  // std::bad_alloc and whatever cmd.Match throws (appending: what was
  // appended stays; in place: the string stays as it was, or as the passes
  // of table escaping before left it).
  // ---------------------------------------------------------------------------

  // Escape-character engine: at each esc, cmd.Match is offered the text after
  // it; an answer 1 replaces esc and GetMatchLength() following elements by
  // the replacement, 0 keeps esc, anything else ends the scan. A doubled esc
  // is never offered: it stays as two with keep_doubled, else becomes one. A
  // lone esc ending the text is removed with drop_trailing, else kept.
  void substitute_escapes_append_to(D& out, T esc, IStrMatchCmd<D>& cmd, bool drop_trailing,
                                    bool keep_doubled) const;
  D& substitute_escapes(T esc, IStrMatchCmd<D>& cmd, bool drop_trailing, bool keep_doubled);

  // Open/close marker engine: for each open marker, cmd.Match is offered the
  // text up to the first close marker after it; an answer 1 replaces the
  // whole span (markers included), 0 keeps it, anything else ends the scan, as
  // does an open marker that no close marker follows. The first element of
  // open doubled is never a marker: it stays as two with keep_doubled, else
  // becomes one. Empty markers leave the text unchanged.
  void substitute_enclosed_append_to(D& out, const D& open, const D& close, IStrMatchCmd<D>& cmd,
                                     bool keep_doubled) const;
  D& substitute_enclosed(const D& open, const D& close, IStrMatchCmd<D>& cmd, bool keep_doubled);

  // Table escaping. table is an array of {text, code} rows ended by a row with
  // an empty text. With escape_esc every esc is first doubled; then, row by
  // row, every occurrence of the row's text becomes esc followed by its code
  // (each row passes over the text the rows before left).
  D& escape_by_table(T esc, const std::pair<D, D>* table, bool escape_esc);
  // The same passes, each built in scratch and exchanged with this string
  // (scratch then holds the text before the last pass).
  D& escape_by_table_buffered(T esc, const std::pair<D, D>* table, D& scratch, bool escape_esc);
  // One left-to-right pass into out: at each position the first row whose
  // text starts there wins; escape characters of the text are never matched.
  void escape_by_table_append_to(D& out, T esc, const std::pair<D, D>* table,
                                 bool escape_esc) const;
  // Table restoring (rows up to one whose text and code are both empty): esc
  // followed by a row's code becomes the row's text (the first matching row
  // wins). A doubled esc stays with keep_doubled, else becomes one; an esc
  // that no code follows stays, or is removed with drop_unmatched.
  D& restore_by_table(T esc, const std::pair<D, D>* table, bool drop_unmatched, bool keep_doubled);

  // ---------------------------------------------------------------------------
  // XML, HTML and JSON (string/markup.cpp): each member appends this text to
  // out (never cleared; another string than this one). Escaping writes the
  // format's special characters as entity references or escape sequences;
  // restoring turns them back, one level deep, and passes whatever it does not
  // recognise through unchanged. Escaping then restoring gives the text back.
  // They throw std::bad_alloc (out keeps what was appended).
  // ---------------------------------------------------------------------------

  // " & ' < > as &quot; &amp; &apos; &lt; &gt;.
  void xml_escape_append_to(D& out) const;
  // & < > " as &amp; &lt; &gt; &quot;; the apostrophe stays.
  void html_escape_append_to(D& out) const;
  // JSON string content (RFC 8259): " and \ as \" and \\, CR, LF, TAB,
  // backspace and form feed as \r \n \t \b \f, the other units below U+0020 as
  // \u00xx; everything else unchanged.
  void json_escape_append_to(D& out) const;
  // The five XML entities (names compared with case); other references stay.
  void xml_restore_append_to(D& out) const;
  // The entities of html_escape_append_to (not &apos;); other references stay.
  void html_restore_append_to(D& out) const;
  // \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate pair as one character: a
  // unit of the wide class, UTF-8 in the narrow class); any other backslash
  // sequence stays.
  void json_restore_append_to(D& out) const;

  // ---------------------------------------------------------------------------
  // Case conversion, narrow/wide casts and raw byte appends
  // (string/case_cast.cpp). Casts convert unit by unit without decoding:
  // narrowing keeps the low byte of each wide unit, widening sign-extends each
  // byte (0xE9 becomes 0xFFFFFFE9), so narrowing a widened text gives back its
  // bytes. Raw appends and as_bytes() take bytes as they lie in memory (a wide
  // unit is 4 bytes in host order).
  // ---------------------------------------------------------------------------

  // Converts the elements of [pos, pos + n) (clamped to the end) in place to
  // lower (upper) case: narrow bytes through the C library's tolower (toupper)
  // of the byte as a signed char in the current locale, wide units through
  // UnicodeToLower (UnicodeToUpper). Always leaves private, terminated
  // storage, even for an empty range. Throws std::bad_alloc.
  //   stringEx("ABCDEFG").make_lower(2, 3)  // "ABcdeFG"
  D& make_lower(size_t pos = 0, size_t n = base::npos);
  D& make_upper(size_t pos = 0, size_t n = base::npos);

  // The element type and text class of the other width.
  using cast_char = typename std::conditional<std::is_same<T, char>::value, wchar_t, char>::type;
  using cast_text =
      typename std::conditional<std::is_same<T, char>::value, wstringEx, stringEx>::type;

  using base::append;
  // Appends text cast to this width; reserves the exact room first. Throws
  // std::bad_alloc, before anything is appended.
  D& append(const cast_text& text);
  D& append(const std::basic_string<cast_char>& text);
  void append_cast(const cast_text& text) { append(text); }
  // Appends the zero-terminated text cast to this width; NULL appends nothing.
  // Throws std::bad_alloc.
  D& append(const cast_char* text);
  // Appends the bytes of bytes as elements (wide: each 4 bytes in host order
  // make a unit; 1 to 3 trailing bytes are left out). bytes may share or view
  // this string's storage. Throws std::bad_alloc.
  D& append(const byteEx& bytes);

  // This string's storage seen as bytes, shared without a copy: size and
  // capacity in bytes (wide: 4 per unit), the terminator not counted. The
  // first change to either side gives that side a private copy.
  byteEx as_bytes() const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Replacing fields and enclosed texts (string/set_fields.cpp): each member
  // puts value in place of exactly the stretch that the reader of the same
  // selector returns (get_field, get_enclosed, ...) and leaves the string
  // unchanged where the reader finds nothing. An empty last field is the end
  // of the text (value is appended there). Where the stretch is the whole
  // text, the string takes value as a copy does (sharing it). value may be this
  // string: its content before the change goes in. The _nocase twins fold case
  // as the readers do. Each returns this string; throws std::bad_alloc,
  // leaving the old content.
  //   stringEx("a,b,c").set_field(",", 1, "X")  // "a,X,c"
  // ---------------------------------------------------------------------------

  // Field n; a negative n replaces the whole text (inserts value at the start
  // with an empty sep).
  D& set_field(const D& sep, size_t n, const D& value);
  D& set_field_nocase(const D& sep, size_t n, const D& value);
  // Field n counted from the end (0 = the last field); a negative n changes
  // nothing.
  D& set_field_from_end(const D& sep, size_t n, const D& value);
  D& set_field_from_end_nocase(const D& sep, size_t n, const D& value);
  // Field n and all the text after it; n = 0 or negative: the string becomes
  // value.
  D& set_fields_from(const D& sep, size_t n, const D& value);
  D& set_fields_from_nocase(const D& sep, size_t n, const D& value);
  // The last n + 1 fields; a negative n changes nothing.
  D& set_fields_from_end(const D& sep, size_t n, const D& value);
  D& set_fields_from_end_nocase(const D& sep, size_t n, const D& value);
  // The text of pair n (the markers stay); empty markers change nothing, a
  // negative n inserts value at the start.
  D& set_enclosed(const D& open, const D& close, const D& value, size_t n);
  D& set_enclosed_nocase(const D& open, const D& close, const D& value, size_t n);
  // The text of pair n counted from the end (0 = the last pair); a negative n
  // changes nothing.
  D& set_enclosed_from_end(const D& open, const D& close, const D& value, size_t n);
  D& set_enclosed_from_end_nocase(const D& open, const D& close, const D& value, size_t n);

  // ---------------------------------------------------------------------------
  // Regular expressions (defined in regex/strregex.cpp; include
  // regex/strregex.h to use them). Patterns are the engine's syntax
  // (regex/regex.h); with expand, the backslash shorthands of REGEX_SHORTHANDS
  // are expanded first (a doubled backslash stays), except in a pattern that
  // begins with REGEX_DIRECTOR. Inside a bracket expression, found as the
  // engine reads it under the compile flags, a shorthand gives its members:
  // [\w.-] becomes [[:alnum:]_.-], [\o] [0-7], [\t] a bracket of the tab; a
  // '-' after a set is a member ([\w-~] is word characters, '-' and '~'). A
  // negated one (\D, \S, \W, \<, ...) has no members to give, and a pattern
  // with one inside a bracket does not compile: no match, nothing replaced.
  // Under RX_EXPANDED a control character (\t, \n, ...) is kept, not dropped
  // as white space; comments and literal patterns (RX_LITERAL, (?q)) are
  // left as written.
  // cflags are compile flags OR-ed in as given (every caller in the library
  // passes RX_EXTENDED); RX_NOSUB is left out, since these operations read the
  // match spans. eflags are exec flags of every search; not_eol adds
  // RX_NOTEOL. An engine error counts as no match. Ranges are (position,
  // length) pairs: the whole match, then groups 1 to 9 (at most; groups past
  // nine are not reported); a group without part in the match is (the
  // search's start - 1, 0).
  //
  // For a pattern that begins with REGEX_DIRECTOR the director's line mode
  // (on where its options, "***:(?" to ")", hold n, m or w) stands for
  // newline, in the compiled and the pattern forms alike.
  //
  // Every search reads the whole text, from where it starts on: ^ (which in
  // newline mode holds after a newline), \A and the word constraints at its
  // start see the characters before it, and only the text's start is its
  // beginning (not a line's when eflags hold RX_NOTBOL).
  //
  // The pattern forms compile through a one-entry cache per thread and class;
  // a thread frees its entries with regex_cache_clear (the library's threads
  // and ReleaseThreadCaches do it, and a thread's end does it otherwise).
  //   RangeList m;
  //   stringEx p("(\\d+)-(\\d+)");
  //   stringEx("tel 12-34").regex_find(m, p, 0, 0, false, true, RX_EXTENDED, 0, false,
  //                                    true, true);  // m: (4,5) (4,2) (7,2)
  // ---------------------------------------------------------------------------

  // The compiled pattern, or an empty handle for an empty or bad pattern.
  // pattern receives its expanded text when it is expanded. For a director
  // pattern newline is replaced by the director's line mode. Throws
  // std::bad_alloc.
  static CSharedHandle<CompiledRegex> regex_compile(D& pattern, bool nocase, bool newline,
                                                    uint8_t cflags, bool expand);
  // Releases the program of obj and deletes it; null is ignored.
  static void regex_free(CompiledRegex* obj) KL_NOTHROW;
  // The pattern matches somewhere in the whole text (also an empty one).
  bool regex_match(const CSharedHandle<CompiledRegex>& re, uint8_t eflags,
                   bool not_eol) const KL_NOTHROW;
  // As regex_match; on true start and end (an offset, not a length) of the
  // first match. On false both are left as they were.
  bool regex_search(const CSharedHandle<CompiledRegex>& re, size_t& start, size_t& end,
                    uint8_t eflags, bool not_eol) const KL_NOTHROW;
  // The match after n others at or after pos: out receives its ranges (out is
  // emptied first). Each search resumes where the previous match ended, one
  // further after an empty match (not at the end then), so that each match
  // is counted once, as the replace forms meet them. With not_bol the
  // searches read the whole text; without it the text from pos on is the
  // text searched, pos its start (a line beginning unless eflags hold
  // RX_NOTBOL). pos >= size() gives false. Throws std::bad_alloc.
  bool regex_find(RangeList& out, const CSharedHandle<CompiledRegex>& re, size_t n, size_t pos,
                  uint8_t eflags, bool not_eol, bool not_bol) const;
  // The same with pattern compiled through the calling thread's cache. pattern
  // receives its expanded text when this call compiles it with expansion. An
  // empty pattern frees the thread's entry and gives false. Throws
  // std::bad_alloc, and tlsExp or semExp when the first use in the process
  // cannot create the cache's thread-local slot.
  bool regex_find(RangeList& out, D& pattern, size_t n, size_t pos, bool nocase, bool newline,
                  uint8_t cflags, uint8_t eflags, bool not_eol, bool expand, bool not_bol) const;
  // regex_find by pattern on a copy of pattern, the ranges dropped.
  bool regex_match(const D& pattern, size_t n, size_t pos, bool nocase, bool newline,
                   uint8_t cflags, uint8_t eflags, bool not_eol, bool expand, bool not_bol) const;
  // Frees the calling thread's cache entry of this class; before any pattern
  // of the class was compiled there is none, and nothing is made.
  static void regex_cache_clear();

  // Replacing: the matches regex_find reports one after another from the
  // start, the empty one at the end after a match that reached the end
  // included ("axx" with x* and "-" gives "-a--"). In the template \0 stands
  // for the whole match, \1 to \9 for groups (a group without part or above
  // the pattern's gives nothing), a backslash before any other character for
  // that character, a lone trailing backslash for nothing (expand_backrefs).
  // With expand the template's C escapes are first restored in place
  // (C_ESCAPES; a doubled backslash and a backslash before a digit stay), on
  // the template's own copy when it shares or views storage; the caller sees
  // the restored text. The pattern forms change nothing, the template
  // included, when the pattern does not compile. Each returns the number of
  // replacements; throws std::bad_alloc (appending: what was appended stays;
  // in place: the text stays as it was).
  //
  // Both forms search the text as it was, with eflags every time: anchors and
  // word constraints read the text, not what replaced earlier matches.
  int64_t regex_replace(const D& pattern, D& replacement, bool nocase, bool newline,
                        uint8_t cflags, uint8_t eflags, bool not_eol, bool expand);
  int64_t regex_replace(const CSharedHandle<CompiledRegex>& re, D& replacement, uint8_t eflags,
                        bool not_eol, bool expand);
  // Appending: out receives the rewritten text (another string than this
  // one).
  int64_t regex_replace_append_to(D& out, const D& pattern, D& replacement, bool nocase,
                                  bool newline, uint8_t cflags, uint8_t eflags, bool not_eol,
                                  bool expand) const;
  int64_t regex_replace_append_to(D& out, const CSharedHandle<CompiledRegex>& re, D& replacement,
                                  uint8_t eflags, bool not_eol, bool expand) const;
  // The replacement text for the match whose ranges are groups in this text.
  // Throws std::bad_alloc.
  D expand_backrefs(const RangeList& groups, const D& tmpl) const;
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

  // ---------------------------------------------------------------------------
  // Narrow character classes (string/char_class.cpp).
  // ---------------------------------------------------------------------------

  // ch is -128 to 127: it fits a char.
  static bool fits_char(int ch) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Static objects (string/static_tables.cpp): views of constant text, built
  // at start-up and only read afterwards, so any thread may read them.
  // ---------------------------------------------------------------------------

  // "***", the director that keeps a regular-expression pattern literal.
  static const stringEx REGEX_DIRECTOR;
  // Backslash shorthands of regular-expression patterns, {text, code}: the
  // code after a backslash stands for the text ("d" for "[[:digit:]]"; inside
  // a bracket expression for its members, see the regular expressions above);
  // the last 8 rows are C_ESCAPES. Ends with a row of two empty strings.
  static const std::pair<stringEx, stringEx> REGEX_SHORTHANDS[28];
  // C escapes {text, code}: CR r, LF n, BS b, TAB t, VT v, '"' '"', '\'' '\''.
  // Ends with a row of two empty strings.
  static const std::pair<stringEx, stringEx> C_ESCAPES[8];
  // A view of the UTF-8 byte-order mark EF BB BF.
  static stringEx bom() KL_NOTHROW;
  // A copy of REGEX_DIRECTOR.
  static stringEx regex_director() KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Casts (string/case_cast.cpp).
  // ---------------------------------------------------------------------------

  // A new wide string of this text widened (each byte sign-extended); the
  // empty string for an empty text. Throws std::bad_alloc.
  wstringEx to_wstring() const;
};

// Wide text, one UTF-32 unit per element.
class wstringEx : public basic_text<wchar_t, wstringEx> {
 public:
  using basic_text::basic_text;
  using basic_text::operator=;
  constexpr wstringEx() KL_NOTHROW {}

  // The process-wide empty wide string.
  static const wstringEx EMPTY;

  // ---------------------------------------------------------------------------
  // Wide character classes (string/char_class.cpp), by the Unicode 3.1 tables.
  // ---------------------------------------------------------------------------

  // The general category number of ch (string/unicode.h).
  static int category(wchar_t ch) KL_NOTHROW;
  // ch is assigned (category not 0).
  static bool is_defined(wchar_t ch) KL_NOTHROW;
  // ch is an East-Asian wide character: U+2E80-A4CF, AC00-D7AF, F900-FAFF,
  // FE30-FE4F, 20000-2A6DF, 2F800-2FA1F.
  static bool is_wide_char(wchar_t ch) KL_NOTHROW;
  // Passes wide text read from or written to the binary serialisation format;
  // the serialised form is the in-memory form of the 4-byte units, so text is
  // returned unchanged.
  static wstringEx& to_serial_units(wstringEx& text) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Static objects (string/static_tables.cpp), the wide twins of stringEx's.
  // ---------------------------------------------------------------------------

  static const wstringEx REGEX_DIRECTOR;
  static const std::pair<wstringEx, wstringEx> REGEX_SHORTHANDS[28];
  static const std::pair<wstringEx, wstringEx> C_ESCAPES[8];
  // A view of the single unit U+FEFF.
  static wstringEx bom() KL_NOTHROW;
  static wstringEx regex_director() KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Casts and byte order (string/case_cast.cpp).
  // ---------------------------------------------------------------------------

  // A new narrow string of this text narrowed (the low byte of each unit); the
  // empty string for an empty text. Throws std::bad_alloc.
  stringEx to_string() const;
  // Reverses the four bytes of every unit in place (private, terminated
  // storage afterwards). Throws std::bad_alloc.
  wstringEx& swap_byte_order();
};

static_assert(sizeof(stringEx) == 32 && sizeof(wstringEx) == 32, "a string is four words");

extern template class basic_buffer<char, stringEx>;
extern template class basic_buffer<wchar_t, wstringEx>;

}  // namespace Kelu

// byteEx completes the byte members of the text classes (as_bytes, appends).
#include "string/bytex.h"  // IWYU pragma: export

#endif  // KELU_STRING_STRINGEX_H_
