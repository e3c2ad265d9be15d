// Case folding, case-insensitive comparison and search, and wildcard
// matching over raw element arrays, shared by the narrow and wide string
// classes. Folding: narrow bytes through the C library's tolower of the byte
// as a signed char (so bytes 0x80-0xFF order before ASCII), wide units through
// the Unicode simple case folding. Nothing here allocates or throws.
#ifndef KELU_STRING_INTERNAL_CHAR_CORE_H_
#define KELU_STRING_INTERNAL_CHAR_CORE_H_

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "platform/ctype_case.h"
#include "string/internal/search.h"
#include "string/unicode.h"

namespace Kelu {
namespace internal {

// Folders: f.fold(x) gives the value two elements are compared by. A folder
// is made once per operation. Narrow: the byte's tolower in the current
// locale (taken as unsigned, as glibc maps a negative char like its unsigned
// twin) brought back to a signed char.
class narrow_fold {
 public:
  int fold(char ch) const {
    return static_cast<signed char>(lower_(static_cast<unsigned char>(ch)));
  }

 private:
  CLowerCaseTable lower_;
};

struct wide_fold {
  int32_t fold(wchar_t ch) const { return UnicodeFoldCase(ch); }
};

template <class T>
struct exact_fold {
  T fold(T ch) const { return ch; }
};

// The case folder of an element type.
template <class T>
struct text_fold;
template <>
struct text_fold<char> {
  using type = narrow_fold;
};
template <>
struct text_fold<wchar_t> {
  using type = wide_fold;
};

// Three-way comparison of folded elements, then of the lengths; -1, 0 or 1.
template <class F, class T>
int compare_folded(const F& f, const T* a, size_t a_size, const T* b, size_t b_size) {
  if (a != b) {
    const size_t n = a_size < b_size ? a_size : b_size;
    for (size_t i = 0; i < n; ++i) {
      const auto x = f.fold(a[i]);
      const auto y = f.fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a_size == b_size ? 0 : (a_size < b_size ? -1 : 1);
}

template <class F, class T>
bool equal_folded(const F& f, const T* a, const T* b, size_t n) {
  if (a == b) return true;
  for (size_t i = 0; i < n; ++i) {
    if (f.fold(a[i]) != f.fold(b[i])) return false;
  }
  return true;
}

// First start at or after pos of a folded match of needle; kNpos if none.
template <class F, class T>
size_t find_folded(const F& f, const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  if (pos >= size) return kNpos;
  if (n == 0) return pos;
  if (size - pos < n) return kNpos;
  const auto first = f.fold(needle[0]);
  for (size_t start = pos; start <= size - n; ++start) {
    if (f.fold(text[start]) == first && equal_folded(f, text + start + 1, needle + 1, n - 1)) {
      return start;
    }
  }
  return kNpos;
}

// Last folded match of needle that ends at or before pos; kNpos if none.
template <class F, class T>
size_t rfind_folded(const F& f, const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  if (size == 0) return kNpos;
  const size_t last = pos < size - 1 ? pos : size - 1;
  if (n == 0) return last;
  if (last + 1 < n) return kNpos;
  for (size_t e = last + 1; e >= n; --e) {
    size_t k = n;
    while (k > 0 && f.fold(text[e - n + k - 1]) == f.fold(needle[k - 1])) --k;
    if (k == 0) return e - n;
  }
  return kNpos;
}

// The same with a folder of their own.
template <class F, class T>
size_t find_folded(const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  return find_folded(F(), text, size, needle, n, pos);
}

template <class F, class T>
size_t rfind_folded(const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  return rfind_folded(F(), text, size, needle, n, pos);
}

// A set of elements tested after folding: narrow sets as a 256-entry table,
// wide sets by folding up to 32 units once and the rest at each test.
template <class F, class T>
class folded_set;

template <>
class folded_set<narrow_fold, char> {
 public:
  folded_set(const narrow_fold& f, const char* set, size_t n) : f_(f) {
    for (size_t i = 0; i < n; ++i) member_[static_cast<unsigned char>(f_.fold(set[i]))] = true;
  }
  folded_set(const char* set, size_t n) : folded_set(narrow_fold(), set, n) {}
  bool contains(char ch) const { return member_[static_cast<unsigned char>(f_.fold(ch))]; }

 private:
  const narrow_fold f_;
  bool member_[256] = {};
};

template <>
class folded_set<wide_fold, wchar_t> {
 public:
  folded_set(const wide_fold& f, const wchar_t* set, size_t n) : f_(f), set_(set), n_(n) {
    cached_ = n < kCached ? n : kCached;
    for (size_t i = 0; i < cached_; ++i) folded_[i] = f_.fold(set[i]);
  }
  folded_set(const wchar_t* set, size_t n) : folded_set(wide_fold(), set, n) {}
  bool contains(wchar_t ch) const {
    const int32_t folded = f_.fold(ch);
    for (size_t i = 0; i < cached_; ++i) {
      if (folded_[i] == folded) return true;
    }
    for (size_t i = cached_; i < n_; ++i) {
      if (f_.fold(set_[i]) == folded) return true;
    }
    return false;
  }

 private:
  static const size_t kCached = 32;
  const wide_fold f_;
  const wchar_t* set_;
  size_t n_;
  size_t cached_;
  int32_t folded_[kCached];
};

// First index at or after pos whose element is (member) or is not (!member)
// in the folded set.
template <class F, class T>
size_t find_first_folded(const F& f, const T* text, size_t size, const T* set, size_t n, size_t pos,
                         bool member) {
  if (pos >= size || (member && n == 0)) return kNpos;
  const folded_set<F, T> folded(f, set, n);
  for (size_t i = pos; i < size; ++i) {
    if (folded.contains(text[i]) == member) return i;
  }
  return kNpos;
}

// Last index at or before pos whose element is (or is not) in the folded set.
template <class F, class T>
size_t find_last_folded(const F& f, const T* text, size_t size, const T* set, size_t n, size_t pos,
                        bool member) {
  if (size == 0 || (member && n == 0)) return kNpos;
  const folded_set<F, T> folded(f, set, n);
  for (size_t i = (pos < size - 1 ? pos : size - 1) + 1; i-- > 0;) {
    if (folded.contains(text[i]) == member) return i;
  }
  return kNpos;
}

// Whether ch equals, after folding, some element of set.
template <class F, class T>
bool in_folded_set(const F& f, T ch, const T* set, size_t n) {
  const auto folded = f.fold(ch);
  for (size_t i = 0; i < n; ++i) {
    if (f.fold(set[i]) == folded) return true;
  }
  return false;
}

// The characters of a wildcard pattern; the escape is optional. With
// utf8_chars, narrow text is read as UTF-8 where it is valid: any_char takes
// a whole character and a run wildcard gives up whole characters.
template <class T>
struct wildcard_chars {
  T any_char;
  T any_run;
  bool has_escape;
  T escape;
  bool utf8_chars;
};


// The elements of the character at text[at] (at below end) for any_char and
// a run wildcard: one, or with utf8_chars a valid UTF-8 sequence's length.
inline size_t wildcard_char_length(const char* text, size_t at, size_t end, bool utf8_chars) {
  if (!utf8_chars) return 1;
  const size_t length =
      Utf8SequenceLength(reinterpret_cast<const unsigned char*>(text) + at, end - at);
  return length == 0 ? 1 : length;
}

inline size_t wildcard_char_length(const wchar_t*, size_t, size_t, bool) { return 1; }

// Index of the first element in text[from, end) whose fold is that of ch's,
// or end.
template <class F, class T>
size_t next_folded(const F& f, const T* text, size_t from, size_t end, T ch) {
  const auto folded = f.fold(ch);
  while (from < end && f.fold(text[from]) != folded) ++from;
  return from;
}

template <class T>
size_t next_folded(const exact_fold<T>&, const T* text, size_t from, size_t end, T ch) {
  const T* hit = element_traits<T>::find(text + from, end - from, ch);
  return hit == nullptr ? end : static_cast<size_t>(hit - text);
}

// The length of s[0, n) up to its first NUL.
template <class T>
size_t length_to_nul(const T* s, size_t n) {
  const T* nul = element_traits<T>::find(s, n, T(0));
  return nul == nullptr ? n : static_cast<size_t>(nul - s);
}

// Greedy wildcard match of text[pos, size) (up to a NUL) against pattern
// (up to a NUL), backtracking only to the most recent run wildcard. On
// success *out (when given) receives where the trailing wildcard-matched
// stretch begins, or the index of the text's last element when the pattern
// ended with a literal.
template <class F, class T>
bool wildcard_match_core(const F& f, const T* text, size_t size, size_t pos, const T* pattern,
                         size_t pattern_size, const wildcard_chars<T>& w, size_t* out) {
  if (pos >= size) return false;
  const size_t text_end = pos + length_to_nul(text + pos, size - pos);
  const size_t pattern_end = length_to_nul(pattern, pattern_size);
  auto is_literal = [&w](T ch) {
    return ch != w.any_run && ch != w.any_char && !(w.has_escape && ch == w.escape);
  };
  size_t t = pos;
  size_t p = 0;
  size_t star = kNpos;  // pattern index just after the last run wildcard
  size_t mark = 0;      // text index that run has absorbed up to
  size_t held = 0;      // start of the trailing wildcard-matched text
  bool wild = false;    // the last pattern element matched was a wildcard
  for (;;) {
    const size_t l = wild ? held : t;
    if (p < pattern_end && pattern[p] == w.any_run) {
      star = ++p;
      mark = t;
      held = l;
      wild = true;
      continue;
    }
    if (t == text_end) {
      if (p < pattern_end) return false;
      if (out != nullptr) *out = wild ? held : t - 1;
      return true;
    }
    // The pattern's end mismatches any further text element.
    bool matched = false;
    bool by_wildcard = false;
    size_t step = 1;
    size_t taken = 1;  // text elements the pattern element matched
    if (p < pattern_end) {
      const T ch = pattern[p];
      if (w.has_escape && ch == w.escape) {
        matched = p + 1 < pattern_end && f.fold(pattern[p + 1]) == f.fold(text[t]);
        step = 2;
      } else if (ch == w.any_char) {
        matched = true;
        by_wildcard = true;
        taken = wildcard_char_length(text, t, text_end, w.utf8_chars);
      } else {
        matched = f.fold(ch) == f.fold(text[t]);
      }
    }
    if (matched) {
      held = by_wildcard ? l : held;
      wild = by_wildcard;
      t += taken;
      p += step;
      continue;
    }
    if (star == kNpos) return false;
    // Let the run wildcard absorb one more element, and at once every
    // further one that the literal after it could not match; a trailing run
    // wildcard absorbs the rest. A run of whole UTF-8 characters goes one
    // character at a time: the literal's byte may stand inside a character.
    if (star == pattern_end) {
      mark = text_end;
    } else if (!w.utf8_chars && is_literal(pattern[star])) {
      mark = next_folded(f, text, mark + 1, text_end, pattern[star]);
    } else {
      mark += wildcard_char_length(text, mark, text_end, w.utf8_chars);
    }
    t = mark;
    p = star;
  }
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_CHAR_CORE_H_
