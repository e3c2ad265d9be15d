// Case folding, case-insensitive comparison and search, and wildcard
// matching over raw element arrays, shared by the narrow and wide string
// classes. Folding: narrow bytes through the C library's tolower of the byte
// as a signed char (so bytes 0x80-0xFF order before ASCII), wide units through
// the Unicode tables. Nothing here allocates or throws.
#ifndef KELU_STRING_INTERNAL_CHAR_CORE_H_
#define KELU_STRING_INTERNAL_CHAR_CORE_H_

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "string/internal/search.h"
#include "string/unicode.h"

namespace Kelu {
namespace internal {


// Fold policies: fold(x) gives the value two elements are compared by.
// Narrow: the byte's tolower taken back to a signed char. The byte goes to
// tolower as unsigned: glibc maps a negative char like its unsigned twin, but
// g++ assumes tolower keeps a signed char in the signed char range and would
// drop the conversion back.
struct narrow_fold {
  static int fold(char ch) {
    return static_cast<signed char>(tolower(static_cast<unsigned char>(ch)));
  }
};

struct wide_fold {
  static int32_t fold(wchar_t ch) { return UnicodeToLower(ch); }
};

template <class T>
struct exact_fold {
  static T fold(T ch) { return ch; }
};

// Three-way comparison of folded elements, then of the lengths; -1, 0 or 1.
template <class F, class T>
int compare_folded(const T* a, size_t a_size, const T* b, size_t b_size) {
  if (a != b) {
    const size_t n = a_size < b_size ? a_size : b_size;
    for (size_t i = 0; i < n; ++i) {
      const auto x = F::fold(a[i]);
      const auto y = F::fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a_size == b_size ? 0 : (a_size < b_size ? -1 : 1);
}

template <class F, class T>
bool equal_folded(const T* a, const T* b, size_t n) {
  if (a == b) return true;
  for (size_t i = 0; i < n; ++i) {
    if (F::fold(a[i]) != F::fold(b[i])) return false;
  }
  return true;
}

// First start at or after pos of a folded match of needle; kNpos if none.
template <class F, class T>
size_t find_folded(const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  if (pos >= size) return kNpos;
  if (n == 0) return pos;
  if (size - pos < n) return kNpos;
  const auto first = F::fold(needle[0]);
  for (size_t start = pos; start <= size - n; ++start) {
    if (F::fold(text[start]) == first && equal_folded<F>(text + start + 1, needle + 1, n - 1)) {
      return start;
    }
  }
  return kNpos;
}

// Last folded match of needle that ends at or before pos; kNpos if none.
template <class F, class T>
size_t rfind_folded(const T* text, size_t size, const T* needle, size_t n, size_t pos) {
  if (size == 0) return kNpos;
  const size_t last = pos < size - 1 ? pos : size - 1;
  if (n == 0) return last;
  if (last + 1 < n) return kNpos;
  for (size_t e = last + 1; e >= n; --e) {
    size_t k = n;
    while (k > 0 && F::fold(text[e - n + k - 1]) == F::fold(needle[k - 1])) --k;
    if (k == 0) return e - n;
  }
  return kNpos;
}

// A set of elements tested after folding: narrow sets as a 256-entry table,
// wide sets by folding up to 32 units once and the rest at each test.
template <class F, class T>
class folded_set;

template <>
class folded_set<narrow_fold, char> {
 public:
  folded_set(const char* set, size_t n) : empty_(n == 0) {
    for (size_t i = 0; i < n; ++i)
      member_[static_cast<unsigned char>(narrow_fold::fold(set[i]))] = true;
  }
  bool contains(char ch) const {
    return member_[static_cast<unsigned char>(narrow_fold::fold(ch))];
  }
  bool empty() const { return empty_; }

 private:
  bool member_[256] = {};
  bool empty_;
};

template <>
class folded_set<wide_fold, wchar_t> {
 public:
  folded_set(const wchar_t* set, size_t n) : set_(set), n_(n) {
    cached_ = n < kCached ? n : kCached;
    for (size_t i = 0; i < cached_; ++i) folded_[i] = wide_fold::fold(set[i]);
  }
  bool contains(wchar_t ch) const {
    const int32_t f = wide_fold::fold(ch);
    for (size_t i = 0; i < cached_; ++i) {
      if (folded_[i] == f) return true;
    }
    for (size_t i = cached_; i < n_; ++i) {
      if (wide_fold::fold(set_[i]) == f) return true;
    }
    return false;
  }
  bool empty() const { return n_ == 0; }

 private:
  static const size_t kCached = 32;
  const wchar_t* set_;
  size_t n_;
  size_t cached_;
  int32_t folded_[kCached];
};

// First index at or after pos whose element is (member) or is not (!member)
// in the folded set.
template <class F, class T>
size_t find_first_folded(const T* text, size_t size, const T* set, size_t n, size_t pos,
                         bool member) {
  if (pos >= size || (member && n == 0)) return kNpos;
  const folded_set<F, T> folded(set, n);
  for (size_t i = pos; i < size; ++i) {
    if (folded.contains(text[i]) == member) return i;
  }
  return kNpos;
}

// Last index at or before pos whose element is (or is not) in the folded set.
template <class F, class T>
size_t find_last_folded(const T* text, size_t size, const T* set, size_t n, size_t pos,
                        bool member) {
  if (size == 0 || (member && n == 0)) return kNpos;
  const folded_set<F, T> folded(set, n);
  for (size_t i = (pos < size - 1 ? pos : size - 1) + 1; i-- > 0;) {
    if (folded.contains(text[i]) == member) return i;
  }
  return kNpos;
}

// Whether ch equals, after folding, some element of set.
template <class F, class T>
bool in_folded_set(T ch, const T* set, size_t n) {
  const auto f = F::fold(ch);
  for (size_t i = 0; i < n; ++i) {
    if (F::fold(set[i]) == f) return true;
  }
  return false;
}

// The characters of a wildcard pattern; the escape is optional.
template <class T>
struct wildcard_chars {
  T any_char;
  T any_run;
  bool has_escape;
  T escape;
};

// Greedy wildcard match of text[pos, size) (up to a NUL) against pattern
// (up to a NUL), backtracking only to the most recent run wildcard. The
// pattern's end is never taken as a wildcard. On success *out (when given)
// receives where the trailing wildcard-matched stretch begins, or the index
// of the text's last element when the pattern ended with a literal.
template <class F, class T>
bool wildcard_match_core(const T* text, size_t size, size_t pos, const T* pattern,
                         size_t pattern_size, const wildcard_chars<T>& w, size_t* out) {
  if (pos >= size) return false;
  size_t t = pos;
  size_t p = 0;
  size_t star = kNpos;  // pattern index just after the last run wildcard
  size_t mark = 0;          // text index that run has absorbed up to
  size_t held = 0;          // start of the trailing wildcard-matched text
  bool wild = false;        // the last pattern element matched was a wildcard
  for (;;) {
    const T ch = p < pattern_size ? pattern[p] : T(0);
    const size_t l = wild ? held : t;
    if (ch != T(0) && ch == w.any_run) {
      star = ++p;
      mark = t;
      held = l;
      wild = true;
      continue;
    }
    const T tc = t < size ? text[t] : T(0);
    if (tc == T(0)) {
      if (ch != T(0)) return false;
      if (out != nullptr) *out = wild ? held : t - 1;
      return true;
    }
    bool matched;
    bool by_wildcard = false;
    size_t step = 1;
    if (ch != T(0) && w.has_escape && ch == w.escape) {
      const T literal = p + 1 < pattern_size ? pattern[p + 1] : T(0);
      matched = literal != T(0) && F::fold(literal) == F::fold(tc);
      step = 2;
    } else if (ch != T(0) && ch == w.any_char) {
      matched = true;
      by_wildcard = true;
    } else {
      matched = ch != T(0) && F::fold(ch) == F::fold(tc);
    }
    if (matched) {
      held = by_wildcard ? l : held;
      wild = by_wildcard;
      t += 1;
      p += step;
      continue;
    }
    if (star == kNpos) return false;
    t = ++mark;
    p = star;
  }
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_CHAR_CORE_H_
