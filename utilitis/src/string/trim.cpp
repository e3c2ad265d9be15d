// Trimming of the text classes.
#include "string/internal/char_class.h"
#include "string/internal/text_match.h"
#include "string/internal/trim_core.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

// Wraps the per-element space test of char_class in a predicate object, so the whitespace forms go
// through TrimInPlace and the view helpers like the element and set forms.
template <class T>
struct IsSpace {
  bool operator()(T e) const { return internal::char_class<T>::is_space(e); }
};

// Removes the leading (left) or trailing run of elements passing in.
template <class D, class In>
D& TrimInPlace(D& s, bool left, const In& in) {
  // The run is counted from the chosen end by the predicate and erased in one call: left trims
  // erase(0, run), right trims erase the last run elements. For example, "  ab " gives a leading
  // run of 2 and becomes "ab ". A run of 0 skips erase, so an untouched string is not modified.
  if (left) {
    const size_t run = internal::leading_run(s.data(), s.size(), in);
    if (run != 0) s.erase(0, run);
  } else {
    const size_t run = internal::trailing_run(s.data(), s.size(), in);
    if (run != 0) s.erase(s.size() - run, run);
  }
  // Returns the same object so trims chain, as in s.trim_left().trim_right().
  return s;
}

// Adapts an exact_set to the predicate shape that TrimInPlace and the view helpers take.
template <class T>
using SetOf = internal::set_test<internal::exact_set<T>>;

}  // namespace

template <class T, class D>
D& basic_text<T, D>::trim_left() {
  return TrimInPlace(this->_self(), true, IsSpace<T>());
}

template <class T, class D>
D& basic_text<T, D>::trim_left(T c) {
  return TrimInPlace(this->_self(), true, internal::is_element<T>{c});
}

template <class T, class D>
D& basic_text<T, D>::trim_left(const D& set) {
  // The set argument is read as a collection of elements, not as a sequence; members is built anew
  // from its data and size on every call.
  const internal::exact_set<T> members(set.data(), set.size());
  return TrimInPlace(this->_self(), true, SetOf<T>{members});
}

template <class T, class D>
D& basic_text<T, D>::trim_right() {
  return TrimInPlace(this->_self(), false, IsSpace<T>());
}

template <class T, class D>
D& basic_text<T, D>::trim_right(T c) {
  return TrimInPlace(this->_self(), false, internal::is_element<T>{c});
}

template <class T, class D>
D& basic_text<T, D>::trim_right(const D& set) {
  const internal::exact_set<T> members(set.data(), set.size());
  return TrimInPlace(this->_self(), false, SetOf<T>{members});
}

// The view forms leave this text unchanged and return the trimmed part as a new D, built by
// internal::trim_left_view or trim_right_view with the same predicates as the in-place forms.
template <class T, class D>
D basic_text<T, D>::trim_left_view() const KL_NOTHROW {
  return internal::trim_left_view(this->_self(), IsSpace<T>());
}

template <class T, class D>
D basic_text<T, D>::trim_left_view(T c) const KL_NOTHROW {
  return internal::trim_left_view(this->_self(), internal::is_element<T>{c});
}

template <class T, class D>
D basic_text<T, D>::trim_left_view(const D& set) const KL_NOTHROW {
  const internal::exact_set<T> members(set.data(), set.size());
  return internal::trim_left_view(this->_self(), SetOf<T>{members});
}

template <class T, class D>
D basic_text<T, D>::trim_right_view() const KL_NOTHROW {
  return internal::trim_right_view(this->_self(), IsSpace<T>());
}

template <class T, class D>
D basic_text<T, D>::trim_right_view(T c) const KL_NOTHROW {
  return internal::trim_right_view(this->_self(), internal::is_element<T>{c});
}

template <class T, class D>
D basic_text<T, D>::trim_right_view(const D& set) const KL_NOTHROW {
  const internal::exact_set<T> members(set.data(), set.size());
  return internal::trim_right_view(this->_self(), SetOf<T>{members});
}

// Explicit instantiations for every text class of the family; a trim overload added above must be
// listed here too, or callers in other files fail to link.
#define KELU_TRIM_MEMBERS(T, D)                                \
  template D& basic_text<T, D>::trim_left();                   \
  template D& basic_text<T, D>::trim_left(T);                  \
  template D& basic_text<T, D>::trim_left(const D&);           \
  template D& basic_text<T, D>::trim_right();                  \
  template D& basic_text<T, D>::trim_right(T);                 \
  template D& basic_text<T, D>::trim_right(const D&);          \
  template D basic_text<T, D>::trim_left_view() const;         \
  template D basic_text<T, D>::trim_left_view(T) const;        \
  template D basic_text<T, D>::trim_left_view(const D&) const; \
  template D basic_text<T, D>::trim_right_view() const;        \
  template D basic_text<T, D>::trim_right_view(T) const;       \
  template D basic_text<T, D>::trim_right_view(const D&) const;
KELU_INSTANTIATE_TEXT_FAMILY(KELU_TRIM_MEMBERS)

}  // namespace Kelu
