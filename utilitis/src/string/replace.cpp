// Replacement of the text classes.
#include "string/internal/replace_core.h"
#include "string/internal/text_match.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

// The pattern kinds over a string class D and a matching policy M.
template <class M, class D>
using Substring = internal::substring_pattern<M, typename D::value_type>;
template <class M, class D>
using AnyOf = internal::any_of_pattern<typename M::set_type, typename D::value_type>;
template <class M, class D>
using RunsOf = internal::runs_of_pattern<typename M::set_type, typename D::value_type>;

// In place. The pattern is held by a copy of its string, since it may be the
// string being changed.
template <template <class, class> class Pattern, class M, class D>
int64_t ReplaceIn(D& s, const D& pattern_text, const D& with, size_t pos, bool all) {
  const D held(pattern_text);
  return internal::replace_in_place(s, Pattern<M, D>(held.data(), held.size()), with, pos, all);
}

template <template <class, class> class Pattern, class M, class D>
int64_t ReplaceTo(const D& s, D& out, const D& pattern_text, const D& with, size_t pos) {
  return internal::replace_append(s, out, Pattern<M, D>(pattern_text.data(), pattern_text.size()),
                                  with, pos);
}

}  // namespace

// The in-place member, its _nocase twin and their append forms.
#define KELU_REPLACE_KIND(stem, Pattern)                                                           \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem(const D& pattern, const D& with, size_t pos, bool all) {          \
    return ReplaceIn<Pattern, internal::exact_match<T>>(this->_self(), pattern, with, pos, all);   \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_nocase(const D& pattern, const D& with, size_t pos, bool all) { \
    return ReplaceIn<Pattern, internal::folded_match<T>>(this->_self(), pattern, with, pos, all);  \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_append_to(D& out, const D& pattern, const D& with, size_t pos)  \
      const {                                                                                      \
    return ReplaceTo<Pattern, internal::exact_match<T>>(this->_self(), out, pattern, with, pos);   \
  }                                                                                                \
  template <class T, class D>                                                                      \
  int64_t basic_text<T, D>::stem##_nocase_append_to(D& out, const D& pattern, const D& with,       \
                                                    size_t pos) const {                            \
    return ReplaceTo<Pattern, internal::folded_match<T>>(this->_self(), out, pattern, with, pos);  \
  }

KELU_REPLACE_KIND(replace, Substring)
KELU_REPLACE_KIND(replace_any_of, AnyOf)
KELU_REPLACE_KIND(replace_runs_of, RunsOf)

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
