// Matching policies of the text families (trimming, fields, enclosed markers,
// replacement): each policy finds a pattern or tests set membership over raw
// element arrays, exactly or after case folding. The families are written once
// over a policy, so the case-insensitive members share their scans with the
// exact ones, and the byte class reuses the exact policy for its byte forms.
// Private to the string component; stateless apart from the set objects, which
// live for one call. Nothing here allocates or throws.
#ifndef KELU_STRING_INTERNAL_TEXT_MATCH_H_
#define KELU_STRING_INTERNAL_TEXT_MATCH_H_

#include <cstddef>
#include <cstdint>

#include "string/internal/char_core.h"
#include "string/internal/elements.h"
#include "string/internal/search.h"

namespace Kelu {
namespace internal {

// Membership of elements in a set, compared exactly: a table for one-byte
// elements, a memory scan of the set for wide units.
template <class T, bool kByte = sizeof(T) == 1>
class exact_set {
 public:
  exact_set(const T* set, size_t n) : set_(set), n_(n) {}
  bool contains(T ch) const { return element_traits<T>::find(set_, n_, ch) != nullptr; }

 private:
  const T* set_;
  size_t n_;
};

template <class T>
class exact_set<T, true> {
 public:
  exact_set(const T* set, size_t n) {
    for (size_t i = 0; i < n; ++i) member_[static_cast<unsigned char>(set[i])] = true;
  }
  bool contains(T ch) const { return member_[static_cast<unsigned char>(ch)]; }

 private:
  bool member_[256] = {};
};

// Last occurrence of p[0, pn) that ends at or before element last (clipped to
// the last element); an empty pattern is found at that element, never in an
// empty text.
template <class T>
size_t rfind_ending(const T* data, size_t size, const T* p, size_t pn, size_t last) {
  if (size == 0) return kNpos;
  if (last > size - 1) last = size - 1;
  if (pn == 0) return last;
  if (last + 1 < pn) return kNpos;
  return internal::rfind(data, size, p, last + 1 - pn, pn);
}

// Exact matching, the searches of the string core.
template <class T>
struct exact_match {
  using set_type = exact_set<T>;
  static const bool kFolded = false;

  // First occurrence of p[0, pn) at or after pos (empty pattern: pos, while
  // pos <= size).
  static size_t find(const T* data, size_t size, const T* p, size_t pn, size_t pos) {
    // One-element patterns (the usual separators) are a single memory scan.
    if (pn == 1) return internal::find(data, size, p[0], pos);
    return internal::find(data, size, p, pos, pn);
  }
  static size_t find_ending(const T* data, size_t size, const T* p, size_t pn, size_t last) {
    return rfind_ending(data, size, p, pn, last);
  }
};

// Case-insensitive matching: narrow text folds each byte through tolower of
// the byte as a signed char, wide text through UnicodeFoldCase.
template <class T>
struct folded_match;

template <class T, class F>
struct folded_match_of {
  using set_type = folded_set<F, T>;
  static const bool kFolded = true;

  // First folded occurrence at or after pos (nothing when pos >= size; empty
  // pattern: pos).
  static size_t find(const T* data, size_t size, const T* p, size_t pn, size_t pos) {
    return find_folded<F>(data, size, p, pn, pos);
  }
  static size_t find_ending(const T* data, size_t size, const T* p, size_t pn, size_t last) {
    return rfind_folded<F>(data, size, p, pn, last);
  }
};

template <>
struct folded_match<char> : folded_match_of<char, narrow_fold> {};
template <>
struct folded_match<wchar_t> : folded_match_of<wchar_t, wide_fold> {};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_TEXT_MATCH_H_
