// Trimming over raw element arrays: the length of the leading or trailing run
// of elements that pass a test (whitespace, one element, a set), and the views
// without them. Shared by the text classes and the byte class. Private to the
// string component.
#ifndef KELU_STRING_INTERNAL_TRIM_CORE_H_
#define KELU_STRING_INTERNAL_TRIM_CORE_H_

#include <cstddef>

namespace Kelu {
namespace internal {

// Number of leading elements of data[0, size) for which in(element) holds.
template <class T, class In>
size_t leading_run(const T* data, size_t size, const In& in) {
  size_t i = 0;
  while (i < size && in(data[i])) ++i;
  return i;
}

// Number of trailing elements for which in(element) holds.
template <class T, class In>
size_t trailing_run(const T* data, size_t size, const In& in) {
  size_t i = size;
  while (i > 0 && in(data[i - 1])) --i;
  return size - i;
}

// A view of the string s without its leading run; the empty string when
// nothing remains.
template <class D, class In>
D trim_left_view(const D& s, const In& in) {
  const size_t run = leading_run(s.data(), s.size(), in);
  if (run == s.size()) return D::EMPTY;
  return D(D::ATTACH, s.data() + run, s.size() - run);
}

// A view of s without its trailing run; a zero-length view at s's data when
// nothing remains.
template <class D, class In>
D trim_right_view(const D& s, const In& in) {
  return D(D::ATTACH, s.data(), s.size() - trailing_run(s.data(), s.size(), in));
}

// Test of one element value.
template <class T>
struct is_element {
  T c;
  bool operator()(T e) const { return e == c; }
};

// Test of membership in a set object (exact_set, folded_set).
template <class Set>
struct set_test {
  const Set& set;
  template <class T>
  bool operator()(T e) const {
    return set.contains(e);
  }
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_TRIM_CORE_H_
