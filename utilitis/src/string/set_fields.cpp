// Replacing fields and enclosed texts of the text classes.
#include "string/internal/field_core.h"
#include "string/internal/set_core.h"
#include "string/internal/text_match.h"
#include "string/stringex.h"

namespace Kelu {

// The exact member and its _nocase twin of a field setter.
#define KELU_SET_FIELD(name, Locate)                                                          \
  template <class T, class D>                                                                 \
  D& basic_text<T, D>::name(const D& sep, size_t n, const D& value) {                         \
    return internal::put_located(                                                             \
        this->_self(),                                                                        \
        internal::Locate<internal::exact_match<T>>(internal::run_of(*this),                   \
                                                   internal::run_of(sep), n),                 \
        value);                                                                               \
  }                                                                                           \
  template <class T, class D>                                                                 \
  D& basic_text<T, D>::name##_nocase(const D& sep, size_t n, const D& value) {                \
    return internal::put_located(                                                             \
        this->_self(),                                                                        \
        internal::Locate<internal::folded_match<T>>(internal::run_of(*this),                  \
                                                    internal::run_of(sep), n),                \
        value);                                                                               \
  }

// Each expansion defines a member and its _nocase twin, which differ only in the matcher given to
// the locator: exact_match<T> or folded_match<T>. The locator reads this string's run, sep's run
// and n. put_located then writes value over what was located in _self() and returns the string.
// The four lines pair set_field, set_field_from_end, set_fields_from and set_fields_from_end with
// their locators. KELU_SET_FIELD_MEMBERS_OF below instantiates these names for both text classes,
// with and without _nocase.
KELU_SET_FIELD(set_field, field_to_set)
KELU_SET_FIELD(set_field_from_end, field_from_end_to_set)
KELU_SET_FIELD(set_fields_from, fields_from_to_set)
KELU_SET_FIELD(set_fields_from_end, fields_from_end_to_set)

// The same for an enclosed-text setter.
#define KELU_SET_ENCLOSED(name, Locate)                                                       \
  template <class T, class D>                                                                 \
  D& basic_text<T, D>::name(const D& open, const D& close, const D& value, size_t n) {        \
    return internal::put_located(                                                             \
        this->_self(),                                                                        \
        internal::Locate<internal::exact_match<T>>(                                           \
            internal::run_of(*this), internal::run_of(open), internal::run_of(close), n),     \
        value);                                                                               \
  }                                                                                           \
  template <class T, class D>                                                                 \
  D& basic_text<T, D>::name##_nocase(const D& open, const D& close, const D& value,           \
                                     size_t n) {                                              \
    return internal::put_located(                                                             \
        this->_self(),                                                                        \
        internal::Locate<internal::folded_match<T>>(                                          \
            internal::run_of(*this), internal::run_of(open), internal::run_of(close), n),     \
        value);                                                                               \
  }

KELU_SET_ENCLOSED(set_enclosed, enclosed_to_set)
KELU_SET_ENCLOSED(set_enclosed_from_end, pair_from_end)

#define KELU_SET_FIELD_MEMBERS_OF(T, D, x)                                                 \
  template D& basic_text<T, D>::set_field##x(const D&, size_t, const D&);                  \
  template D& basic_text<T, D>::set_field_from_end##x(const D&, size_t, const D&);         \
  template D& basic_text<T, D>::set_fields_from##x(const D&, size_t, const D&);            \
  template D& basic_text<T, D>::set_fields_from_end##x(const D&, size_t, const D&);        \
  template D& basic_text<T, D>::set_enclosed##x(const D&, const D&, const D&, size_t);     \
  template D& basic_text<T, D>::set_enclosed_from_end##x(const D&, const D&, const D&, size_t);

#define KELU_SET_FIELD_MEMBERS(T, D) \
  KELU_SET_FIELD_MEMBERS_OF(T, D, )  \
  KELU_SET_FIELD_MEMBERS_OF(T, D, _nocase)
KELU_INSTANTIATE_TEXT_FAMILY(KELU_SET_FIELD_MEMBERS)

}  // namespace Kelu
