// Wildcard matching of the text classes.
#include "string/internal/char_core.h"
#include "string/stringex.h"

namespace Kelu {
namespace {

// Chooses the comparison policy: text_fold<T>::type when nocase, exact_fold otherwise. Both calls
// pass the same text, start position, pattern, wildcard characters and out to wildcard_match_core.
template <class T, class D>
bool match(const D& text, const D& pattern, size_t* out, size_t pos,
           const internal::wildcard_chars<T>& w, bool nocase) {
  if (nocase) {
    return internal::wildcard_match_core(typename internal::text_fold<T>::type(), text.data(),
                                         text.size(), pos, pattern.data(), pattern.size(), w, out);
  }
  return internal::wildcard_match_core(internal::exact_fold<T>(), text.data(), text.size(), pos,
                                       pattern.data(), pattern.size(), w, out);
}

}  // namespace

template <class T, class D>
bool basic_text<T, D>::wildcard_match(const D& pattern, size_t pos, T any_char, T any_run,
                                      bool nocase) const KL_NOTHROW {
  // The wildcard_chars braces hold any_char, any_run, a flag that is true only in the forms taking
  // escape, the escape element (T() when that flag is false), and a last flag set only by
  // wildcard_match_utf8.
  return match<T>(this->_self(), pattern, nullptr, pos, {any_char, any_run, false, T(), false},
                  nocase);
}

template <class T, class D>
bool basic_text<T, D>::wildcard_match(const D& pattern, size_t pos, T any_char, T any_run, T escape,
                                      bool nocase) const KL_NOTHROW {
  return match<T>(this->_self(), pattern, nullptr, pos, {any_char, any_run, true, escape, false},
                  nocase);
}

// The out forms pass the caller's pointer through to wildcard_match_core; the other forms pass
// nullptr.
template <class T, class D>
bool basic_text<T, D>::wildcard_match(const D& pattern, size_t* out, size_t pos, T any_char,
                                      T any_run, bool nocase) const KL_NOTHROW {
  return match<T>(this->_self(), pattern, out, pos, {any_char, any_run, false, T(), false}, nocase);
}

template <class T, class D>
bool basic_text<T, D>::wildcard_match(const D& pattern, size_t* out, size_t pos, T any_char,
                                      T any_run, T escape, bool nocase) const KL_NOTHROW {
  return match<T>(this->_self(), pattern, out, pos, {any_char, any_run, true, escape, false},
                  nocase);
}

// The UTF-8 form has no escape character and no out pointer.
template <class T, class D>
bool basic_text<T, D>::wildcard_match_utf8(const D& pattern, size_t pos, T any_char, T any_run,
                                           bool nocase) const KL_NOTHROW {
  return match<T>(this->_self(), pattern, nullptr, pos, {any_char, any_run, false, T(), true},
                  nocase);
}

// Explicit instantiations for each text class; every overload defined above needs its line here,
// since the templates are defined only in this file.
#define KELU_WILDCARD_MEMBERS(T, D)                                                               \
  template bool basic_text<T, D>::wildcard_match(const D&, size_t, T, T, bool) const;             \
  template bool basic_text<T, D>::wildcard_match(const D&, size_t, T, T, T, bool) const;          \
  template bool basic_text<T, D>::wildcard_match(const D&, size_t*, size_t, T, T, bool) const;    \
  template bool basic_text<T, D>::wildcard_match(const D&, size_t*, size_t, T, T, T, bool) const; \
  template bool basic_text<T, D>::wildcard_match_utf8(const D&, size_t, T, T, bool) const;
KELU_INSTANTIATE_TEXT_FAMILY(KELU_WILDCARD_MEMBERS)

}  // namespace Kelu
