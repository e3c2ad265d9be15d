// Replacement of the text classes.
#include "string/internal/replace_core.h"
#include "string/internal/text_match.h"
#include "string/stringex.h"

namespace Kelu {

// The in-place member, its _nocase twin and their append forms.
#define KELU_REPLACE_KIND(stem, Pattern)                                                           \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem(const D& pattern, const D& with, size_t pos, bool all) {          \
    return internal::replace_kind_in_place<Pattern, internal::exact_match<T>>(                     \
        this->_self(), pattern, with, pos, all);                                                   \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_nocase(const D& pattern, const D& with, size_t pos, bool all) { \
    return internal::replace_kind_in_place<Pattern, internal::folded_match<T>>(                    \
        this->_self(), pattern, with, pos, all);                                                   \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_append_to(D& out, const D& pattern, const D& with, size_t pos)  \
      const {                                                                                      \
    return internal::replace_kind_append<Pattern, internal::exact_match<T>>(this->_self(), out,    \
                                                                            pattern, with, pos);   \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_nocase_append_to(D& out, const D& pattern, const D& with,       \
                                                    size_t pos) const {                            \
    return internal::replace_kind_append<Pattern, internal::folded_match<T>>(this->_self(), out,   \
                                                                             pattern, with, pos);  \
  }

// Each expansion defines four members for one stem. The in-place member and its _nocase twin
// change this string and forward pos and all. The two const append forms write to out and take no
// all flag. All four hand the Pattern class and a comparison class to the shared cores, which do
// the work; the _nocase members differ only in passing folded_match instead of exact_match. A new
// stem needs a line here and one in KELU_REPLACE_MEMBERS below. These templates are defined only
// in this file, so other files reach them only through those explicit instantiations for each pair
// that KELU_INSTANTIATE_TEXT_FAMILY supplies.
KELU_REPLACE_KIND(replace, internal::substring_of)
KELU_REPLACE_KIND(replace_any_of, internal::any_of)
KELU_REPLACE_KIND(replace_runs_of, internal::runs_of)

#define KELU_REPLACE_KIND_MEMBERS(T, D, stem)                                                \
  template int64_t basic_text<T, D>::stem(const D&, const D&, size_t, bool);                 \
  template int64_t basic_text<T, D>::stem##_nocase(const D&, const D&, size_t, bool);        \
  template int64_t basic_text<T, D>::stem##_append_to(D&, const D&, const D&, size_t) const; \
  template int64_t basic_text<T, D>::stem##_nocase_append_to(D&, const D&, const D&, size_t) const;

#define KELU_REPLACE_MEMBERS(T, D)                \
  KELU_REPLACE_KIND_MEMBERS(T, D, replace)        \
  KELU_REPLACE_KIND_MEMBERS(T, D, replace_any_of) \
  KELU_REPLACE_KIND_MEMBERS(T, D, replace_runs_of)
KELU_INSTANTIATE_TEXT_FAMILY(KELU_REPLACE_MEMBERS)

}  // namespace Kelu
