// Enclosed-marker ranges of the text classes.
#include "string/internal/field_core.h"
#include "string/internal/text_match.h"
#include "string/internal/text_result.h"
#include "string/stringex.h"

namespace Kelu {

// The exact member and its _nocase twin.
#define KELU_ENCLOSED_QUERY(R, name, args, call, Core, ...)  \
  template <class T, class D>                                \
  R basic_text<T, D>::name args const __VA_ARGS__ {          \
    return Core<internal::exact_match<T>> call;              \
  }                                                          \
  template <class T, class D>                                \
  R basic_text<T, D>::name##_nocase args const __VA_ARGS__ { \
    return Core<internal::folded_match<T>> call;             \
  }

// Each KELU_ENCLOSED_QUERY call defines two const members: the exact one and its _nocase twin.
// They differ only in the match policy, exact_match or folded_match, that they hand to the same
// internal core. Both wrap *this, open and close in run_of before the call. find_enclosed reorders
// its arguments: the member takes (open, close, pos, len, n), but the core receives n first and
// then the addresses of pos and len. The trailing macro argument becomes the exception
// specification, so count_enclosed and find_enclosed are KL_NOTHROW while list_enclosed, which
// fills a RangeList, is not.
KELU_ENCLOSED_QUERY(bool, list_enclosed, (RangeList & out, const D& open, const D& close),
                    (internal::run_of(*this), internal::run_of(open), internal::run_of(close), out),
                    internal::list_pairs)
KELU_ENCLOSED_QUERY(size_t, count_enclosed, (const D& open, const D& close),
                    (internal::run_of(*this), internal::run_of(open), internal::run_of(close)),
                    internal::count_pairs, KL_NOTHROW)
KELU_ENCLOSED_QUERY(bool, find_enclosed,
                    (const D& open, const D& close, size_t& pos, size_t& len, size_t n),
                    (internal::run_of(*this), internal::run_of(open), internal::run_of(close), n,
                     &pos, &len),
                    internal::find_pair, KL_NOTHROW)

// The three result forms of a pair locator, for one matching policy M.
#define KELU_ENCLOSED_FORMS(stem, M, Locate)                                                       \
  template <class T, class D>                                                                      \
  D basic_text<T, D>::stem##_view(const D& open, const D& close, size_t n) const KL_NOTHROW {      \
    return internal::result_view(                                                                  \
        this->_self(), internal::Locate<M>(internal::run_of(*this), internal::run_of(open),        \
                                           internal::run_of(close), n));                           \
  }                                                                                                \
  template <class T, class D>                                                                      \
  D basic_text<T, D>::stem(const D& open, const D& close, size_t n) const {                        \
    return internal::result_owned(                                                                 \
        this->_self(), internal::Locate<M>(internal::run_of(*this), internal::run_of(open),        \
                                           internal::run_of(close), n));                           \
  }                                                                                                \
  template <class T, class D>                                                                      \
  void basic_text<T, D>::stem##_assign_to(D& out, const D& open, const D& close, size_t n) const { \
    internal::result_assign(this->_self(), out,                                                    \
                            internal::Locate<M>(internal::run_of(*this), internal::run_of(open),   \
                                                internal::run_of(close), n));                      \
  }

KELU_ENCLOSED_FORMS(get_enclosed, internal::exact_match<T>, pair_n)
KELU_ENCLOSED_FORMS(get_enclosed_nocase, internal::folded_match<T>, pair_n)
KELU_ENCLOSED_FORMS(get_enclosed_from_end, internal::exact_match<T>, pair_from_end)
KELU_ENCLOSED_FORMS(get_enclosed_from_end_nocase, internal::folded_match<T>, pair_from_end)

#define KELU_ENCLOSED_RESULT_MEMBERS(T, D, stem)                              \
  template D basic_text<T, D>::stem##_view(const D&, const D&, size_t) const; \
  template D basic_text<T, D>::stem(const D&, const D&, size_t) const;        \
  template void basic_text<T, D>::stem##_assign_to(D&, const D&, const D&, size_t) const;

#define KELU_ENCLOSED_MEMBERS_OF(T, D, x)                                                        \
  template bool basic_text<T, D>::list_enclosed##x(RangeList&, const D&, const D&) const;        \
  template size_t basic_text<T, D>::count_enclosed##x(const D&, const D&) const;                 \
  template bool basic_text<T, D>::find_enclosed##x(const D&, const D&, size_t&, size_t&, size_t) \
      const;                                                                                     \
  KELU_ENCLOSED_RESULT_MEMBERS(T, D, get_enclosed##x)                                            \
  KELU_ENCLOSED_RESULT_MEMBERS(T, D, get_enclosed_from_end##x)

#define KELU_ENCLOSED_MEMBERS(T, D) \
  KELU_ENCLOSED_MEMBERS_OF(T, D, )  \
  KELU_ENCLOSED_MEMBERS_OF(T, D, _nocase)
KELU_INSTANTIATE_TEXT_FAMILY(KELU_ENCLOSED_MEMBERS)

}  // namespace Kelu
