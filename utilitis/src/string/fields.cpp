// Fields and tokens of the text classes.
#include "string/internal/field_core.h"
#include "string/internal/text_match.h"
#include "string/internal/text_result.h"
#include "string/stringex.h"

namespace Kelu {

// The exact member and its _nocase twin of an operation that is not a text
// result.
#define KELU_FIELD_QUERY(R, name, args, call, Core, ...)     \
  template <class T, class D>                                \
  R basic_text<T, D>::name args const __VA_ARGS__ {          \
    return internal::Core<internal::exact_match<T>> call;    \
  }                                                          \
  template <class T, class D>                                \
  R basic_text<T, D>::name##_nocase args const __VA_ARGS__ { \
    return internal::Core<internal::folded_match<T>> call;   \
  }

// Each KELU_FIELD_QUERY call defines the exact member and its _nocase twin, which call the same
// internal core with exact_match or folded_match. The text and sep are wrapped in run_of first.
// find_field passes n and then the addresses of pos and len. field_at forwards to field_index_at
// with pos ahead of the addresses of index and offset. The trailing argument is the exception
// specification, so split, which fills a RangeList, is the only query here without KL_NOTHROW.
// Every signature must match the explicit instantiation list below, since these definitions are
// usable elsewhere only through it.
KELU_FIELD_QUERY(bool, split, (RangeList & out, const D& sep),
                 (internal::run_of(*this), internal::run_of(sep), out), split_fields)
KELU_FIELD_QUERY(size_t, count_fields, (const D& sep),
                 (internal::run_of(*this), internal::run_of(sep)), count_fields, KL_NOTHROW)
KELU_FIELD_QUERY(bool, find_field, (const D& sep, size_t n, size_t& pos, size_t& len),
                 (internal::run_of(*this), internal::run_of(sep), n, &pos, &len), find_field,
                 KL_NOTHROW)
KELU_FIELD_QUERY(bool, field_at, (size_t pos, const D& sep, size_t& index, size_t& offset),
                 (internal::run_of(*this), internal::run_of(sep), pos, &index, &offset),
                 field_index_at, KL_NOTHROW)

// The three result forms of a locator, for one matching policy M.
#define KELU_FIELD_FORMS(stem, M, Locate)                                                       \
  template <class T, class D>                                                                   \
  D basic_text<T, D>::stem##_view(const D& sep, size_t n) const KL_NOTHROW {                    \
    return internal::result_view(                                                               \
        this->_self(), internal::Locate<M>(internal::run_of(*this), internal::run_of(sep), n)); \
  }                                                                                             \
  template <class T, class D>                                                                   \
  D basic_text<T, D>::stem(const D& sep, size_t n) const {                                      \
    return internal::result_owned(                                                              \
        this->_self(), internal::Locate<M>(internal::run_of(*this), internal::run_of(sep), n)); \
  }                                                                                             \
  template <class T, class D>                                                                   \
  void basic_text<T, D>::stem##_assign_to(D& out, const D& sep, size_t n) const {               \
    internal::result_assign(                                                                    \
        this->_self(), out,                                                                     \
        internal::Locate<M>(internal::run_of(*this), internal::run_of(sep), n));                \
  }

#define KELU_FIELD_TEXT(stem, Locate)                      \
  KELU_FIELD_FORMS(stem, internal::exact_match<T>, Locate) \
  KELU_FIELD_FORMS(stem##_nocase, internal::folded_match<T>, Locate)

KELU_FIELD_TEXT(get_field, field_n)
KELU_FIELD_TEXT(get_field_from_end, field_from_end)
KELU_FIELD_TEXT(get_fields_from, fields_from)
KELU_FIELD_TEXT(get_fields_from_end, fields_from_end)

#define KELU_FIELD_RESULT_MEMBERS(T, D, stem)                       \
  template D basic_text<T, D>::stem##_view(const D&, size_t) const; \
  template D basic_text<T, D>::stem(const D&, size_t) const;        \
  template void basic_text<T, D>::stem##_assign_to(D&, const D&, size_t) const;

#define KELU_FIELD_MEMBERS_OF(T, D, x)                                                     \
  template bool basic_text<T, D>::split##x(RangeList&, const D&) const;                    \
  template size_t basic_text<T, D>::count_fields##x(const D&) const;                       \
  template bool basic_text<T, D>::find_field##x(const D&, size_t, size_t&, size_t&) const; \
  template bool basic_text<T, D>::field_at##x(size_t, const D&, size_t&, size_t&) const;   \
  KELU_FIELD_RESULT_MEMBERS(T, D, get_field##x)                                            \
  KELU_FIELD_RESULT_MEMBERS(T, D, get_field_from_end##x)                                   \
  KELU_FIELD_RESULT_MEMBERS(T, D, get_fields_from##x)                                      \
  KELU_FIELD_RESULT_MEMBERS(T, D, get_fields_from_end##x)

#define KELU_FIELD_MEMBERS(T, D) \
  KELU_FIELD_MEMBERS_OF(T, D, )  \
  KELU_FIELD_MEMBERS_OF(T, D, _nocase)
KELU_INSTANTIATE_TEXT_FAMILY(KELU_FIELD_MEMBERS)

}  // namespace Kelu
